#include "update/manifest.h"

#include <gtest/gtest.h>

#include "support/check.h"
#include "update/publisher_test.h"

namespace korvanta::update {
namespace {

using testing::ErrorOf;

std::string envelope(const std::string& manifest) {
  return "{\"manifest\":" + manifest + ",\"signature\":\"AAAA\"}";
}

TEST(Canonical, BytesAsThePublisherSigns) {
  struct Case {
    const char* name;
    std::string manifest;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"order, white space, zero fraction, false and empty members left out",
       R"({ "files" : [ ], "min_version":"", "critical" : false, "notes":"",
            "released_at" : "2026-03-01T10:00:00.000Z", "version" : "2.1.0" })",
       R"({"version":"2.1.0","released_at":"2026-03-01T10:00:00Z","files":[]})"},
      {"no files member is null",
       R"({"version":"2.1.0","released_at":"2026-03-01T10:00:00Z"})",
       R"({"version":"2.1.0","released_at":"2026-03-01T10:00:00Z","files":null})"},
      {"files null stays null", R"({"version":"2.1.0","released_at":"2026-03-01T10:00:00Z","files":null})",
       R"({"version":"2.1.0","released_at":"2026-03-01T10:00:00Z","files":null})"},
      {"escapes of texts",
       "{\"version\":\"2.1.0\",\"released_at\":\"2026-03-01T10:00:00Z\",\"notes\":"
       "\"a<b>&c \\\"q\\\" \\\\ / \\u0001\\t\\n\\r\\b\\f \xe2\x80\xa8\xe2\x80\xa9 \xd0\xaf\"}",
       "{\"version\":\"2.1.0\",\"released_at\":\"2026-03-01T10:00:00Z\",\"notes\":"
       "\"a\\u003cb\\u003e\\u0026c \\\"q\\\" \\\\ / \\u0001\\t\\n\\r\\b\\f \\u2028\\u2029 "
       "\xd0\xaf\",\"files\":null}"},
      {"time in its own offset, fraction trimmed",
       R"({"version":"3","released_at":"2026-03-01T10:00:00.120000+03:00","files":null})",
       R"({"version":"3","released_at":"2026-03-01T10:00:00.12+03:00","files":null})"},
      {"zero offset written Z", R"({"version":"3","released_at":"2026-03-01T10:00:00.5-00:00"})",
       R"({"version":"3","released_at":"2026-03-01T10:00:00.5Z","files":null})"},
      {"no time is the zero time", R"({"version":"3"})",
       R"({"version":"3","released_at":"0001-01-01T00:00:00Z","files":null})"},
      {"every member, names in any case, unknown ones dropped",
       R"({"VERSION":"2.2","Released_At":"2026-03-01T10:00:00Z","Notes":"n","CRITICAL":true,
           "min_Version":"2.0","extra":{"x":1},
           "Files":[{"SHA256":"AB","size":-5,"url":"http://h/p?a=1&b=2","Arch":"amd64","format":"deb","more":1},
                    null]})",
       R"({"version":"2.2","released_at":"2026-03-01T10:00:00Z","notes":"n","critical":true,)"
       R"("min_version":"2.0","files":[{"format":"deb","arch":"amd64","url":"http://h/p?a=1\u0026b=2",)"
       R"("size":-5,"sha256":"AB"},{"format":"","arch":"","url":"","size":0,"sha256":""}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Signed s = Parse(envelope(c.manifest));
    EXPECT_EQ(canonical(s.manifest), c.want);
  }
}

TEST(Parse, Refusals) {
  const std::string prefix = "ответ сервера обновлений не разобран: ";
  struct Case {
    std::string body;
    std::string want;  // whole text, or the prefix alone for decoding failures
  };
  const std::vector<Case> cases = {
      {R"({"manifest":{"version":"2.1"}})", "это не описание выпуска"},
      {R"({"manifest":{"version":""},"signature":"AAAA"})", "это не описание выпуска"},
      {R"({"signature":"AAAA"})", "это не описание выпуска"},
      {"null", "это не описание выпуска"},
      {R"({"manifest":{"version":"2","released_at":"2026-03-01"},"signature":"AAAA"})", prefix},
      {R"({"manifest":{"version":"2","released_at":"2026-03-01 10:00:00Z"},"signature":"AAAA"})", prefix},
      {R"({"manifest":{"version":"2","files":[{"size":1.5}]},"signature":"AAAA"})", prefix},
      {R"({"manifest":{"version":"2","files":[{"size":"10"}]},"signature":"AAAA"})", prefix},
      {R"({"manifest":{"version":"2","files":[{"size":1e3}]},"signature":"AAAA"})", prefix},
      {R"({"manifest":{"version":2},"signature":"AAAA"})", prefix},
      {R"({"manifest":{"version":"2","critical":"yes"},"signature":"AAAA"})", prefix},
      {R"({"manifest":{"version":"2"},"signature":"AAAA"} x)", prefix},
      {R"([1])", prefix},
      {"", prefix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string got = ErrorOf([&] { Parse(c.body); });
    if (c.want == prefix) {
      EXPECT_EQ(got.rfind(prefix, 0), 0u) << got;
      EXPECT_GT(got.size(), prefix.size());
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(Verify, KeysSignaturesAndWhatTheyCover) {
  TestPublisher signer, other;
  const std::string canon =
      R"({"version":"2.1.0","released_at":"2026-03-01T10:00:00Z","notes":"a\u003cb","files":[]})";
  const std::string sig = signer.Sign(canon);
  auto env = [&](const std::string& manifest, const std::string& signature) {
    return Parse("{\"manifest\":" + manifest + ",\"signature\":\"" + signature + "\"}");
  };
  // Served in another order, with blanks and a zero fraction: still the signed bytes.
  const std::string reordered =
      R"({ "files": [], "notes": "a<b", "released_at": "2026-03-01T10:00:00.000000Z", "version": "2.1.0", "x": 1 })";
  EXPECT_NO_THROW(Verify(env(canon, sig), {signer.Key()}));
  EXPECT_NO_THROW(Verify(env(reordered, sig), {signer.Key()}));
  EXPECT_NO_THROW(Verify(env(canon, sig), {other.Key(), signer.Key()})) << "keys tried in order";

  struct Case {
    std::string name, manifest, signature;
    PublisherKeys keys;
    std::string want;
  };
  const std::string noFiles = R"({"version":"2.1.0","released_at":"2026-03-01T10:00:00Z","notes":"a<b"})";
  const std::string changed = R"({"version":"2.1.0","released_at":"2026-03-01T10:00:00Z","notes":"a<c","files":[]})";
  const std::string shortSig = base::Base64Encode(std::string(63, 'x'));
  const std::vector<Case> cases = {
      {"no keys", canon, sig, {}, "в сборке нет ключей издателя"},
      {"another publisher", canon, sig, {other.Key()}, "выпуск подписан неизвестным ключом"},
      {"notes changed", changed, sig, {signer.Key()}, "выпуск подписан неизвестным ключом"},
      {"files null is not []", noFiles, sig, {signer.Key()}, "выпуск подписан неизвестным ключом"},
      {"unpadded base64", canon, sig.substr(0, sig.size() - 2), {signer.Key()}, "подпись выпуска повреждена"},
      {"not base64", canon, "!!!!", {signer.Key()}, "подпись выпуска повреждена"},
      {"63 bytes", canon, shortSig, {signer.Key()}, "выпуск подписан неизвестным ключом"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] { Verify(env(c.manifest, c.signature), c.keys); }), c.want);
  }
}

TEST(Versions, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const std::vector<Case> cases = {
      {"2.0.10", "2.0.9", 1}, {"2.1", "2.1.0", 0},     {"v2.1.0", "2.1.0", 0},
      {"2.1.0-rc1", "2.1.0", 0}, {"2.x", "2", 0},      {"", "0", 0},
      {"abc", "0.0", 0},       {" 2.0.5 ", "2.0.4", 1}, {"2.0.4+build7", "2.0.4", 0},
      {"2.0.4 beta", "2.0.5", -1}, {"2..5", "2", 0},  {"1.99", "2.0", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare(c.a, c.b), c.want);
    EXPECT_EQ(compare(c.b, c.a), -c.want);
    EXPECT_EQ(Newer(c.a, c.b), c.want > 0);
  }
  EXPECT_EQ(parts("v2.10.x.4"), (std::vector<std::int64_t>{2, 10}));
}

TEST(Manifest, FileForThisHost) {
  Manifest m;
  auto file = [](std::string format, std::string arch, std::string url) {
    return update::File{std::move(format), std::move(arch), std::move(url), 1, "00"};
  };
  struct Case {
    std::vector<update::File> files;
    std::string format;
    std::string wantURL;  // empty: none
  };
  const std::vector<Case> cases = {
      {{file("rpm", "amd64", "r"), file("deb", "arm64", "a")}, "deb", ""},
      {{file("rpm", "amd64", "r"), file("deb", "arm64", "a")}, "rpm", "r"},
      {{file("deb", "amd64", "1"), file("deb", "amd64", "2")}, "deb", "1"},
      {{file("DEB", "amd64", "u"), file("deb", "AMD64", "l")}, "deb", ""},
      {{}, "deb", ""},
  };
  for (const Case& c : cases) {
    m.files = c.files;
    const update::File* f = m.File(c.format);
    EXPECT_EQ(f ? f->url : "", c.wantURL);
  }
  m.files.reset();
  EXPECT_EQ(m.File("deb"), nullptr);
}

TEST(PublisherKeys, ListFromTheBuild) {
  TestPublisher a, b;
  PublisherKeys keys = ParseKeys(" " + a.KeyBase64() + " ;;" + b.KeyBase64() + ";");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], a.Key());
  EXPECT_EQ(keys[1], b.Key());
  EXPECT_TRUE(ParseKeys("").empty());
  EXPECT_NE(ErrorOf([] { ParseKeys("AAAA"); }), "(no error)");
}

}  // namespace
}  // namespace korvanta::update
