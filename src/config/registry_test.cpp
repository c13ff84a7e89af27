#include "config/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "config/json.h"

namespace korvanta::config {
namespace {

// Matches the text literally inside a death test's regular expression.
std::string literal(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

struct NormalizeCase {
  std::string key;
  Value in;
  std::optional<Value> want;  // canonical result, or
  std::string err;            // the whole message
};

TEST(Normalize, CanonicalFormsAndMessages) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<NormalizeCase> cases = {
      // whole numbers
      {"recording.retention_days", 30.0, Value(30), ""},
      {"recording.retention_days", 30u, Value(30), ""},
      {"recording.retention_days", 30.5, std::nullopt,
       "recording.retention_days: ожидалось целое число, получено 30.5"},
      {"recording.retention_days", "30", std::nullopt,
       "recording.retention_days: ожидалось целое число: получен string"},
      {"recording.retention_days", nullptr, std::nullopt,
       "recording.retention_days: ожидалось целое число: получен <nil>"},
      {"recording.retention_days", true, std::nullopt,
       "recording.retention_days: ожидалось целое число: получен bool"},
      {"recording.retention_days", Value::Array("[30]"), std::nullopt,
       "recording.retention_days: ожидалось целое число: получен []interface {}"},
      {"recording.retention_days", nan, std::nullopt,
       "recording.retention_days: ожидалось целое число, получено NaN"},
      // inclusive bounds, minimum first
      {"storage.segment_duration_sec", 60, Value(60), ""},
      {"storage.segment_duration_sec", 900.0, Value(900), ""},
      {"storage.segment_duration_sec", 59, std::nullopt,
       "storage.segment_duration_sec: значение 59 меньше минимума 60"},
      {"storage.segment_duration_sec", 901, std::nullopt,
       "storage.segment_duration_sec: значение 901 больше максимума 900"},
      {"recording.audio_threshold_db", -35, Value(-35), ""},
      {"recording.audio_threshold_db", -91.0, std::nullopt,
       "recording.audio_threshold_db: значение -91 меньше минимума -90"},
      {"recording.ring_buffer_sec", 0, Value(0), ""},
      {"export.quota_mb", 2000000, std::nullopt,
       "export.quota_mb: значение 2e+06 больше максимума 1.048576e+06"},
      // real numbers
      {"detect.analysis_fps", 5, Value(5.0), ""},
      {"detect.analysis_fps", 7.5f, Value(7.5), ""},
      {"detect.analysis_fps", 0.5, std::nullopt,
       "detect.analysis_fps: значение 0.5 меньше минимума 1"},
      {"detect.analysis_fps", nan, std::nullopt,
       "detect.analysis_fps: значение NaN меньше минимума 1"},
      {"detect.analysis_fps", "5", std::nullopt,
       "detect.analysis_fps: ожидалось число: получен string"},
      {"detect.min_object_percent", 0.1, Value(0.1), ""},
      {"detect.min_object_percent", 0.09, std::nullopt,
       "detect.min_object_percent: значение 0.09 меньше минимума 0.1"},
      // truth values
      {"detect.enabled", false, Value(false), ""},
      {"detect.enabled", "true", std::nullopt,
       "detect.enabled: ожидалось true или false, получено true"},
      {"detect.enabled", 1, std::nullopt, "detect.enabled: ожидалось true или false, получено 1"},
      // texts
      {"web.tls_domain", "", Value(""), ""},
      {"web.tls_domain", " cam.example ", Value(" cam.example "), ""},
      {"web.tls_domain", 5, std::nullopt, "web.tls_domain: ожидалась строка, получено 5"},
      {"web.tls_domain", nullptr, std::nullopt, "web.tls_domain: ожидалась строка, получено <nil>"},
      // enumerations
      {"stream.transport", "udp", Value("udp"), ""},
      {"stream.transport", "TCP", std::nullopt,
       "stream.transport: недопустимое значение \"TCP\", разрешены: tcp, udp, auto"},
      {"recording.mode", true, std::nullopt, "recording.mode: ожидалась строка, получено true"},
      {"web.tls_mode", "let\"s", std::nullopt,
       "web.tls_mode: недопустимое значение \"let\\\"s\", разрешены: off, self, own, letsencrypt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " <- " + c.in.V());
    const Param& p = MustLookup(c.key);
    if (c.want) {
      Value got = p.Normalize(c.in);
      EXPECT_EQ(got, *c.want) << got.V() << " (" << got.TypeName() << ")";
    } else {
      try {
        Value got = p.Normalize(c.in);
        ADD_FAILURE() << "accepted as " << got.V();
      } catch (const base::Error& e) {
        EXPECT_EQ(e.message(), c.err);
      }
    }
  }
}

TEST(Normalize, UnknownKind) {
  Param p{.Key = "x.y", .Kind = "text", .Default = Value("")};
  try {
    p.Normalize(Value("a"));
    ADD_FAILURE() << "accepted";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "x.y: неизвестный тип параметра \"text\"");
  }
}

TEST(Registry, Defaults) {
  EXPECT_EQ(Default("detect.analysis_fps"), Value(5.0));  // held as an integer
  EXPECT_EQ(Default("recording.mode"), Value("continuous"));
  EXPECT_EQ(Default("recording.audio_threshold_db"), Value(-35));
  EXPECT_EQ(Default("web.acme_email"), Value(""));
  const std::string url = Default("update.url").String();
  EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
  EXPECT_TRUE(url.ends_with("/api/v1/products/vms/manifest.json")) << url;
}

TEST(Registry, OrderAndShape) {
  auto all = All();
  ASSERT_EQ(all.size(), 61u);
  EXPECT_EQ(all.front().Key, "recording.audio_enabled");
  EXPECT_EQ(all.back().Key, "update.url");

  const std::set<std::string> numeric = {"int", "duration", "float"};
  const std::set<std::string> groups = {"audio",    "client",  "detect", "events", "ptz",
                                        "recording", "security", "storage", "stream", "system"};
  std::set<std::string> reconnect, seenGroups;
  int helpRU = 0, helpEN = 0, enums = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Param& p = all[i];
    SCOPED_TRACE(p.Key);
    if (i > 0) {
      const Param& q = all[i - 1];
      EXPECT_TRUE(q.Group < p.Group || (q.Group == p.Group && q.Key < p.Key));
    }
    EXPECT_EQ(Lookup(p.Key), &p);
    EXPECT_TRUE(groups.count(p.Group));
    seenGroups.insert(p.Group);
    EXPECT_TRUE(p.Apply == "hot" || p.Apply == "reconnect");
    if (p.Apply == "reconnect") reconnect.insert(p.Key);
    EXPECT_TRUE(p.Impact == "storage" || p.Impact == "none");
    EXPECT_TRUE(p.Audience == "basic" || p.Audience == "advanced");
    EXPECT_FALSE(p.TitleRU.empty());
    EXPECT_FALSE(p.TitleEN.empty());
    EXPECT_EQ(numeric.count(p.Kind) == 1, p.Min.has_value());
    EXPECT_EQ(numeric.count(p.Kind) == 1, p.Max.has_value());
    if (p.Min && p.Max) {
      EXPECT_LE(*p.Min, *p.Max);
    }
    EXPECT_EQ(p.Kind == "enum", !p.Enum.empty());
    enums += p.Kind == "enum";
    helpRU += !p.HelpRU.empty();
    helpEN += !p.HelpEN.empty();
    if (!p.HelpEN.empty()) {
      EXPECT_FALSE(p.HelpRU.empty());
    }
  }
  EXPECT_EQ(seenGroups, groups);
  EXPECT_EQ(helpRU, 41);
  EXPECT_EQ(helpEN, 29);
  EXPECT_EQ(enums, 6);
  EXPECT_EQ(reconnect, (std::set<std::string>{"events.camera_alarms", "recording.audio_enabled",
                                              "stream.audio_timeout_sec", "stream.transport"}));
  EXPECT_EQ(MustLookup("camera.priority").Group, "recording");
  EXPECT_EQ(Lookup("no.such.key"), nullptr);
}

TEST(Registry, HelpTexts) {
  struct Case {
    std::string key, ru, en;
  };
  const std::vector<Case> cases = {
      {"recording.prerecord_sec",
       "Сколько секунд до события попадает в архив. Берётся из кольцевого буфера и не может "
       "превышать его размер.",
       "Seconds before the event included in the archive. Taken from the ring buffer and capped "
       "by its size."},
      {"events.signal_lost_after_sec",
       "Сколько секунд от камеры не должно быть кадров, чтобы система записала событие о пропаже "
       "сигнала. Меньше пяти секунд ловит обычное переподключение.",
       "How long a camera must stay silent before a signal-lost event is recorded. Below five "
       "seconds an ordinary reconnect trips it."},
      {"api.auth_concurrency",
       "Каждая проверка использует около 64 МБ памяти. Лишние запросы получают предложение "
       "повторить вход.",
       ""},
      {"export.max_queued",
       "Число ожидающих заданий. Очередь сохраняется; общий срок ожидания и сборки — 40 минут.",
       ""},
      {"update.auto_critical",
       "Выпуски, помеченные важными (потеря записи, уязвимость), сервер скачивает и ставит сам в "
       "тихое окно ночью (3:00–5:00), когда прерывание записи менее заметно. Обычные выпуски "
       "по-прежнему ставятся вручную. Работает только на установке пакетом с systemd.",
       "Releases marked critical (data loss, security) are downloaded and installed automatically "
       "in a quiet window at night (03:00–05:00), when the recording gap matters least. Ordinary "
       "releases stay manual. Works only on a systemd package install."},
      {"recording.audio_hold_sec", "", ""},
  };
  for (const auto& c : cases) {
    const Param& p = MustLookup(c.key);
    EXPECT_EQ(p.HelpRU, c.ru) << c.key;
    EXPECT_EQ(p.HelpEN, c.en) << c.key;
  }
}

// The list the HTTP API publishes: member order, bounds of 0, omitted members.
TEST(Registry, JSONDump) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Param& p : All()) list.push_back(ToJSON(p));
  ASSERT_EQ(list.size(), 61u);
  for (const auto& j : list) {
    SCOPED_TRACE(j.value("key", ""));
    const std::string kind = j.at("kind");
    bool numeric = kind == "int" || kind == "duration" || kind == "float";
    EXPECT_EQ(j.contains("min"), numeric);
    EXPECT_EQ(j.contains("max"), numeric);
    EXPECT_EQ(j.contains("enum"), kind == "enum");
  }
  const std::vector<std::pair<std::string, std::string>> golden = {
      {"recording.ring_buffer_sec",
       R"j({"key":"recording.ring_buffer_sec","kind":"duration","level":"camera","apply":"hot",)j"
       R"j("default":10,"min":0,"max":60,"unit":"с","group":"recording",)j"
       R"j("title_ru":"Кольцевой буфер","title_en":"Ring buffer",)j"
       R"j("help_ru":"Сколько секунд последних кадров камера держит в памяти. Из этого буфера )j"
       R"j(берётся преролл, поэтому буфер не должен быть короче преролла.",)j"
       R"j("help_en":"How many seconds of the latest frames the camera keeps in memory. The )j"
       R"j(pre-record is taken from this buffer, so the buffer must not be shorter than the )j"
       R"j(pre-record.","impact":"none","audience":"advanced"})j"},
      {"detect.min_object_percent",
       R"j({"key":"detect.min_object_percent","kind":"float","level":"zone","apply":"hot",)j"
       R"j("default":1,"min":0.1,"max":50,"unit":"% кадра","group":"detect",)j"
       R"j("title_ru":"Минимальный размер объекта","title_en":"Minimum object size",)j"
       R"j("impact":"storage","audience":"basic"})j"},
      {"stream.transport",
       R"j({"key":"stream.transport","kind":"enum","level":"camera","apply":"reconnect",)j"
       R"j("default":"tcp","enum":[{"value":"tcp","title_ru":"TCP (interleaved)",)j"
       R"j("title_en":"TCP (interleaved)"},{"value":"udp","title_ru":"UDP","title_en":"UDP"},)j"
       R"j({"value":"auto","title_ru":"Автоматически","title_en":"Automatic"}],"group":"stream",)j"
       R"j("title_ru":"Транспорт RTSP","title_en":"RTSP transport",)j"
       R"j("help_ru":"Как получать видео по RTSP. TCP надёжнее в сетях с потерями и через )j"
       R"j(межсетевые экраны; UDP даёт меньшую задержку, но теряет кадры при потере пакетов. )j"
       R"j(Изменение переподключает камеру.","help_en":"How video is received over RTSP. TCP is )j"
       R"j(more reliable on lossy networks and through firewalls; UDP has less delay but loses )j"
       R"j(frames when packets are lost. Changing it reconnects the camera.",)j"
       R"j("impact":"none","audience":"advanced"})j"},
      {"resources.ring_mb",
       R"j({"key":"resources.ring_mb","kind":"int","level":"system","apply":"hot",)j"
       R"j("default":512,"min":16,"max":32768,"group":"system",)j"
       R"j("title_ru":"Общая память буферов камер","title_en":"ring_mb",)j"
       R"j("impact":"none","audience":"advanced"})j"},
      {"detect.analysis_fps",
       R"j({"key":"detect.analysis_fps","kind":"float","level":"camera","apply":"hot",)j"
       R"j("default":5,"min":1,"max":15,"unit":"к/с","group":"detect",)j"
       R"j("title_ru":"Частота анализа","title_en":"Analysis frame rate",)j"
       R"j("help_ru":"Сколько кадров в секунду сервер декодирует для поиска движения. Больше — )j"
       R"j(точнее на быстрых объектах, но каждая камера сильнее нагружает процессор.",)j"
       R"j("help_en":"How many frames per second the server decodes to look for motion. More )j"
       R"j(catches fast objects better, but every camera costs more CPU.",)j"
       R"j("impact":"none","audience":"advanced"})j"},
  };
  for (const auto& [key, want] : golden) {
    EXPECT_EQ(base::json_encode(ToJSON(MustLookup(key))), want) << key;
  }
}

using RegistryDeathTest = ::testing::Test;

TEST(RegistryDeathTest, ProgrammingErrorsFault) {
  auto param = [](std::string key, std::string apply, Value def) {
    return Param{.Key = std::move(key), .Kind = "int", .Level = "system", .Apply = std::move(apply),
                 .Default = std::move(def), .Min = 0.0, .Max = 10.0, .Group = "system"};
  };
  EXPECT_DEATH(detail::build({param("a.b", "hot", 1), param("a.b", "hot", 2)}),
               literal("config: дублирующийся ключ \"a.b\""));
  EXPECT_DEATH(detail::build({param("a.b", "restart", 1)}),
               literal("config: параметр \"a.b\" требует перезапуска службы"));
  EXPECT_DEATH(detail::build({param("a.b", "hot", 11)}),
               literal("config: a.b: значение 11 больше максимума 10"));
  EXPECT_DEATH(MustLookup("no.such"),
               literal("config: параметр \"no.such\" отсутствует в реестре"));
  EXPECT_DEATH(Default("no.such"), literal("config: параметр \"no.such\" отсутствует в реестре"));
}

}  // namespace
}  // namespace korvanta::config
