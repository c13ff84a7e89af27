// Reaction rule routes against the database, with the real engine behind
// the rule test: a loopback HTTP receiver and aiosmtpd take its actions.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api/accounts_test_support.h"
#include "base/process.h"
#include "react/engine.h"
#include "react/peer_test_support.h"
#include "support/check.h"
#include "support/tempdir.h"

namespace korvanta::api {
namespace {

using namespace apitest;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class Reactions : public ::testing::Test {
 protected:
  Reactions() : acc(db) {
    admin = acc.Session(acc.User("admin", acc.Role("admins", {{"system.admin", true}})));
    RouterDeps d;
    d.reactions = std::make_shared<react::Engine>(db.Shared(), nullptr);
    h.emplace(db.Shared(), std::move(d));
  }
  Reply call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return Do(h->Port(), method, "/api/v1/" + path, Cookie(admin),
              body.is_null() ? std::string() : body.dump());
  }
  Reply callText(const std::string& method, const std::string& path, const std::string& body) {
    return Do(h->Port(), method, "/api/v1/" + path, Cookie(admin), body);
  }
  // The rule as listed.
  Json listed(const std::string& id) {
    Reply r = call("GET", "reactions");
    EXPECT_EQ(r.status, 200) << r.body;
    const Json all = r.JSON();
    for (const auto& rule : all["reactions"]) {
      if (rule["id"] == id) return rule;
    }
    return nullptr;
  }
  std::string value(const std::string& sql, const testing::Params& args = {}) {
    return db.SQL().Value(sql, args).value_or("NULL");
  }

  testing::StoreDatabase db;
  Accounts acc;
  std::string admin;
  std::optional<Harness> h;
};

TEST_F(Reactions, SaveFillsDefaultsAndRefusesIncompleteRules) {
  Reply made = call("POST", "reactions",
                    {{"name", "Движение у входа"},
                     {"event_type", "motion"},
                     {"action", "webhook"},
                     {"cooldown_sec", 0},
                     {"from_minute", 30},
                     {"to_minute", 0},
                     {"params", {{"url", "http://127.0.0.1:1/"}}}});
  ASSERT_EQ(made.status, 200) << made.body;
  const Json rule = made.JSON();
  const std::string id = rule["id"];
  EXPECT_EQ(rule["cooldown_sec"], 60);
  EXPECT_EQ(rule["from_minute"], 30);
  EXPECT_EQ(rule["to_minute"], 1440);
  EXPECT_EQ(rule["cameras"], Json::array());
  EXPECT_EQ(rule["days"], Json::array());
  EXPECT_EQ(rule["enabled"], false);
  EXPECT_EQ(rule["fired_count"], 0);
  EXPECT_FALSE(rule.contains("last_fired_at"));
  EXPECT_FALSE(rule.contains("last_error"));
  EXPECT_EQ(value("SELECT details->>'имя' || '/' || (details->>'событие') || '/' || "
                  "(details->>'действие') FROM audit_log WHERE action = 'reaction.save' AND "
                  "object_type = 'reaction' AND object_id = $1",
                  {id}),
            "Движение у входа/motion/webhook");

  // The firing figures are the server's: a save does not take them.
  const std::string cam = acc.Camera("Вход");
  Reply changed = call("PUT", "reactions/" + id,
                       {{"name", "Движение"},
                        {"enabled", true},
                        {"event_type", "motion"},
                        {"cameras", {cam}},
                        {"days", {1, 7}},
                        {"action", "webhook"},
                        {"cooldown_sec", 5},
                        {"to_minute", 600},
                        {"fired_count", 99},
                        {"last_error", "чужая"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  const Json c = changed.JSON();
  EXPECT_EQ(c["id"], id);
  EXPECT_EQ(c["cooldown_sec"], 5);
  EXPECT_EQ(c["from_minute"], 0);
  EXPECT_EQ(c["to_minute"], 600);
  EXPECT_EQ(c["cameras"], Json::array({cam}));
  EXPECT_EQ(c["days"], Json::array({1, 7}));
  EXPECT_EQ(c["fired_count"], 0);
  EXPECT_FALSE(c.contains("last_error"));
  EXPECT_EQ(listed(id), c);

  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "reactions", R"({"event_type": "motion", "action": "email"})", 400,
       "нужны имя, событие и действие"},
      {"POST", "reactions", R"({"name": "a", "action": "email"})", 400,
       "нужны имя, событие и действие"},
      {"PUT", "reactions/" + id, R"({"name": "a", "event_type": "motion", "action": ""})", 400,
       "нужны имя, событие и действие"},
      {"POST", "reactions", R"({"name": "a", "event_type": "m", "action": "email", "days": [70000]})",
       400, "json: cannot unmarshal number 70000 into field days of type int16"},
      {"POST", "reactions",
       R"({"name": "a", "event_type": "m", "action": "email", "cooldown_sec": "60"})", 400,
       "json: cannot unmarshal string into field cooldown_sec of type int"},
      {"POST", "reactions", "[]", 400, "json: cannot unmarshal array into an object"},
      {"PUT", "reactions/0b7a2f60-1111-4222-8333-944455556666",
       R"({"name": "a", "event_type": "motion", "action": "email"})", 500,
       "no rows in result set"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.body);
    Reply r = callText(k.method, k.path, k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(r.Error(), k.error);
  }
  EXPECT_EQ(value("SELECT count(*) FROM reactions"), "1");
  EXPECT_EQ(listed(id), c);

  // Listed by name; a delete of nothing is no failure and still audited.
  ASSERT_EQ(call("POST", "reactions", {{"name", "Авария"}, {"event_type", "e"}, {"action", "x"}}).status,
            200);
  Reply all = call("GET", "reactions");
  ASSERT_EQ(all.JSON()["reactions"].size(), 2u);
  EXPECT_EQ(all.JSON()["reactions"][0]["name"], "Авария");
  const std::string none = "0b7a2f60-1111-4222-8333-944455556666";
  for (const std::string& gone : {id, none}) {
    Reply del = call("DELETE", "reactions/" + gone);
    EXPECT_EQ(del.status, 200) << del.body;
    EXPECT_EQ(del.JSON(), Json({{"ok", true}}));
    EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE action = 'reaction.delete' AND "
                    "object_id = $1",
                    {gone}),
              "1");
  }
  EXPECT_EQ(listed(id), nullptr);
}

TEST_F(Reactions, SecretParametersAreAnsweredMaskedAndKeptOnSave) {
  auto mail = [](Json params) {
    return Json{{"name", "Письмо"}, {"event_type", "motion"}, {"action", "email"},
                {"params", std::move(params)}};
  };
  auto hook = [](Json params) {
    return Json{{"name", "Вызов"}, {"event_type", "motion"}, {"action", "webhook"},
                {"params", std::move(params)}};
  };
  Reply m = call("POST", "reactions",
                 mail({{"host", "127.0.0.1"}, {"to", "a@b.test"}, {"user", "u"}, {"pass", "s3cret"}}));
  ASSERT_EQ(m.status, 200) << m.body;
  Reply w = call("POST", "reactions", hook({{"url", "http://127.0.0.1:1/"}, {"token", "tok-1"}}));
  ASSERT_EQ(w.status, 200) << w.body;
  const std::string mailID = m.JSON()["id"], hookID = w.JSON()["id"];
  EXPECT_EQ(m.JSON()["params"]["pass"], "•••");
  EXPECT_EQ(m.JSON()["params"]["user"], "u");
  EXPECT_EQ(w.JSON()["params"]["token"], "•••");
  auto stored = [&](const std::string& id, const std::string& key) {
    return value("SELECT coalesce(params->>'" + key + "', 'absent') FROM reactions WHERE id = $1",
                 {id});
  };
  EXPECT_EQ(stored(mailID, "pass"), "s3cret");
  EXPECT_EQ(stored(hookID, "token"), "tok-1");
  EXPECT_EQ(listed(mailID)["params"]["pass"], "•••");
  EXPECT_EQ(listed(hookID)["params"]["token"], "•••");
  EXPECT_EQ(call("GET", "reactions").body.find("s3cret"), std::string::npos);

  // What the settings page sends back, "•••" and all, keeps the secret.
  Json back = listed(mailID);
  back["name"] = "Письмо охране";
  Reply kept = call("PUT", "reactions/" + mailID, back);
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.JSON()["params"]["pass"], "•••");
  EXPECT_EQ(stored(mailID, "pass"), "s3cret");
  EXPECT_EQ(value("SELECT name FROM reactions WHERE id = $1", {mailID}), "Письмо охране");
  // A new value replaces it.
  ASSERT_EQ(call("PUT", "reactions/" + hookID, hook({{"url", "http://127.0.0.1:1/"}, {"token", "tok-2"}}))
                .status,
            200);
  EXPECT_EQ(stored(hookID, "token"), "tok-2");

  // A backup carries the real values.
  Reply b = call("GET", "system/backup");
  ASSERT_EQ(b.status, 200) << b.body;
  std::map<std::string, Json> params;
  const Json doc = b.JSON();
  for (const auto& r : doc["reactions"]) params[r["id"]] = r["params"];
  EXPECT_EQ(params[mailID]["pass"], "s3cret");
  EXPECT_EQ(params[hookID]["token"], "tok-2");

  // An empty value clears; "•••" without a stored secret stands for nothing.
  Reply cleared = call("PUT", "reactions/" + hookID, hook({{"url", "http://127.0.0.1:1/"}, {"token", ""}}));
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.JSON()["params"]["token"], "");
  EXPECT_EQ(stored(hookID, "token"), "");
  Reply fresh = call("POST", "reactions", mail({{"host", "127.0.0.1"}, {"to", "a@b.test"}, {"pass", "•••"}}));
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(stored(fresh.JSON()["id"], "pass"), "absent");
}

TEST_F(Reactions, TestRunsTheActionOnceWithoutMatchingAndRecordsIt) {
  react::testpeer::Peer receiver({react::testpeer::Script("http_peer.py")});
  const std::string cam = acc.Camera("Ворота");
  // Disabled and with a long cooldown: a test runs it all the same, twice.
  Reply made = call("POST", "reactions",
                    {{"name", "Вызов"},
                     {"enabled", false},
                     {"event_type", "motion"},
                     {"cameras", {cam}},
                     {"action", "webhook"},
                     {"cooldown_sec", 3600},
                     {"params",
                      {{"url", "http://127.0.0.1:" + std::to_string(receiver.Port()) + "/ok"},
                       {"token", "tok-1"}}}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = made.JSON()["id"];
  for (int i = 0; i < 2; ++i) {
    Reply t = call("POST", "reactions/" + id + "/test");
    ASSERT_EQ(t.status, 200) << t.body;
    EXPECT_EQ(t.JSON(), Json({{"ok", true}}));
  }
  ASSERT_TRUE(receiver.WaitFor("path", "/ok", 2));
  for (const auto& rec : receiver.With("path", "/ok")) {
    EXPECT_EQ(rec["method"], "POST");
    EXPECT_EQ(rec["authorization"], "Bearer tok-1");
    const auto doc = nlohmann::json::parse(rec["body"].get<std::string>());
    EXPECT_EQ(doc["событие"], "motion");
    EXPECT_EQ(doc["камера"], cam);
    EXPECT_EQ(doc["важность"], "info");
    EXPECT_EQ(doc["подробности"], nlohmann::json({{"проверка", true}}));
    EXPECT_EQ(doc["правило"], "Вызов");
  }
  Json after = listed(id);
  EXPECT_EQ(after["fired_count"], 2);
  EXPECT_TRUE(after.contains("last_fired_at"));
  EXPECT_FALSE(after.contains("last_error"));
  // Neither journalled nor put on the bus.
  EXPECT_EQ(value("SELECT count(*) FROM events"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE action = 'reaction.test' AND "
                  "object_type = 'reaction' AND object_id = $1 AND details->>'имя' = 'Вызов'",
                  {id}),
            "2");

  // A misspelled action fails at the test, and the rule shows it.
  Reply typo = call("POST", "reactions", {{"name", "Опечатка"}, {"event_type", "motion"}, {"action", "emial"}});
  ASSERT_EQ(typo.status, 200) << typo.body;
  const std::string typoID = typo.JSON()["id"];
  Reply failed = call("POST", "reactions/" + typoID + "/test");
  ASSERT_EQ(failed.status, 200) << failed.body;
  EXPECT_EQ(failed.JSON(), Json({{"ok", false}, {"error", "неизвестное действие \"emial\""}}));
  EXPECT_EQ(listed(typoID)["last_error"], "неизвестное действие \"emial\"");
  EXPECT_EQ(listed(typoID)["fired_count"], 1);

  Reply missing = call("POST", "reactions/0b7a2f60-1111-4222-8333-944455556666/test");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Error(), "правило не найдено");
}

// A free loopback port a moment ago.
int freePort() {
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

TEST_F(Reactions, TestMailReachesTheSMTPServer) {
  testing::TempDir dir;
  const std::string out = dir / "smtp.out";
  const int port = freePort();
  base::ChildOptions o;
  o.argv = {"/bin/sh", "-c",
            "PYTHONUNBUFFERED=1 exec /usr/bin/python3 -m aiosmtpd -n -l 127.0.0.1:" +
                std::to_string(port) + " >" + out + " 2>&1"};
  o.in = base::Stdio::Null;
  o.out = base::Stdio::Null;
  std::unique_ptr<base::Child> smtp = base::Child::Start(o);
  ASSERT_TRUE(testing::Eventually(
      [&] {
        try {
          boost::asio::io_context io;
          tcp::socket s(io);
          s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                  static_cast<unsigned short>(port)));
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      20s));
  Reply made = call("POST", "reactions",
                    {{"name", "Письмо"},
                     {"event_type", "motion"},
                     {"action", "email"},
                     {"params",
                      {{"host", "127.0.0.1"},
                       {"port", port},
                       {"from", "korvanta@example.test"},
                       {"to", "guard@example.test"}}}});
  ASSERT_EQ(made.status, 200) << made.body;
  Reply t = call("POST", "reactions/" + made.JSON()["id"].get<std::string>() + "/test");
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.JSON(), Json({{"ok", true}}));
  auto text = [&] {
    std::ifstream f(out);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  ASSERT_TRUE(testing::Eventually([&] { return text().find("END MESSAGE") != std::string::npos; },
                                  20s))
      << text();
  EXPECT_NE(text().find("To: guard@example.test"), std::string::npos) << text();
  EXPECT_NE(text().find("Событие: motion"), std::string::npos) << text();
  EXPECT_NE(text().find("Правило: Письмо"), std::string::npos) << text();
}

}  // namespace
}  // namespace korvanta::api
