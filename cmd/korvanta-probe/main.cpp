// korvanta-probe: connects to one RTSP source, receives it for a while and
// reports what recording would meet there.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "ingest/rtsp.h"
#include "probe/probe.h"

namespace {

using korvanta::base::Duration;

// Go-style durations: "10s", "1m30s", "1.5h", "-2ms", "0".
bool parseDuration(std::string_view s, Duration& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    out = Duration(0);
    return true;
  }
  if (s.empty()) return false;
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i++] - '0');
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    if (!digits) return false;
    std::size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    const std::string_view unit = s.substr(i, u - i);
    long double mult = 0;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return false;
    total += v * mult;
    s.remove_prefix(u);
  }
  if (total > 9.2e18L) return false;
  out = Duration(static_cast<std::int64_t>(neg ? -total : total));
  return true;
}

std::string quirkList(const std::vector<std::string>& q) {
  std::string out = "[";
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (i) out += " ";
    out += q[i];
  }
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  namespace base = korvanta::base;
  const base::Context root = base::SignalContext();

  std::string url, duration_text = "10s", transport = "tcp";
  bool json = false;
  base::FlagSet flags("korvanta-probe");
  flags.String("url", &url, "адрес RTSP-потока (обязательно)");
  flags.String("duration", &duration_text, "длительность пробы");
  flags.String("transport", &transport, "транспорт: tcp, udp или auto");
  flags.Bool("json", &json, "вывести отчёт в JSON");
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto parsed = flags.TryParse(args);
  if (parsed.outcome != base::FlagSet::Outcome::Parsed) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.ExitCode();
  }
  // Only the RTSP client's warnings and errors belong on standard error.
  base::log::SetMinLevel(base::log::Level::Warn);
  Duration duration{0};
  if (!parseDuration(duration_text, duration)) {
    std::fputs(base::sprintf("invalid value %q for flag -duration: parse error\n", duration_text)
                   .c_str(),
               stderr);
    std::fputs(flags.Usage().c_str(), stderr);
    return 2;
  }
  if (url.empty()) {
    std::fputs("не задан -url\n", stderr);
    std::fputs(flags.Usage().c_str(), stderr);
    return 2;
  }

  korvanta::probe::Result r = korvanta::probe::Run(root, url, transport, duration);
  r.URL = korvanta::ingest::RedactUrl(url);
  if (!r.OK) {
    std::fputs(base::sprintf("проба не удалась: %s\n", r.Error).c_str(), stderr);
    return 1;
  }
  if (json) {
    std::fputs((r.JSON(true) + "\n").c_str(), stdout);
    return 0;
  }
  std::string out;
  out += base::sprintf("Поток      %s\n", r.URL);
  out += base::sprintf("Кодек      %s %dx%d\n", r.Codec, r.Width, r.Height);
  out += base::sprintf("Частота    %.2f к/с измерено", r.MeasuredFPS);
  if (r.DeclaredFPS > 0) out += base::sprintf(", %.2f к/с заявлено в SPS", r.DeclaredFPS);
  out += "\n";
  out += base::sprintf("Битрейт    %d кбит/с\n", r.BitrateKbps);
  out += base::sprintf("Кадров     %d, опорных %d\n", r.Frames, r.Keyframes);
  if (r.GOPFrames > 0) {
    out += base::sprintf("Группа     %.0f кадров, %.1f с\n", r.GOPFrames, r.GOPSeconds);
  }
  out += base::sprintf("Первый кадр через %d мс\n", r.TimeToFirstMs);
  if (!r.Quirks.empty()) {
    out += "Поправки   " + quirkList(r.Quirks) + "\n";
  } else {
    out += "Поправки   не требуются\n";
  }
  if (r.PTSJumps > 0) {
    out += base::sprintf("           скачков меток времени: %d (восстановлены)\n", r.PTSJumps);
  }
  if (r.ParamsInjected > 0) {
    out += base::sprintf("           параметры подставлены из SDP: %d раз\n", r.ParamsInjected);
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}
