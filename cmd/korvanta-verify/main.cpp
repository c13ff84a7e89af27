// korvanta-verify: checks an export without the server — the manifest's
// signature, the recorded file's size and digest, and optionally that the
// expected server signed it. It only reads.
#include <cstdio>
#include <string>
#include <vector>

#include "base/flags.h"
#include "exports/verify.h"

using namespace korvanta;


int main(int argc, char** argv) {
  std::string manifest, file, key;
  base::FlagSet flags("korvanta-verify");
  flags.String("manifest", &manifest, "файл описания (.mp4.json)");
  flags.String("file", &file, "файл записи; по умолчанию берётся из описания");
  flags.String("key", &key, "ожидаемый открытый ключ сервера, необязательно");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = flags.TryParse(args);
  if (parsed.outcome != base::FlagSet::Outcome::Parsed) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.ExitCode();
  }
  if (manifest.empty()) {
    std::fputs("не задан -manifest\n", stderr);
    std::fputs(flags.Usage().c_str(), stderr);
    return 2;
  }
  std::string report;
  try {
    report = exports::verifyExport(manifest, file, key);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "\nПРОВЕРКА НЕ ПРОЙДЕНА: %s\n", e.what());
    return 1;
  }
  std::fputs(report.c_str(), stdout);
  return 0;
}
