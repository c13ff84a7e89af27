// korvanta-verify: the options are defined with the tool's own work.
#include <cstdio>

#include "base/flags.h"

int main(int argc, char** argv) {
  korvanta::base::FlagSet flags("korvanta-verify");
  flags.Parse(argc, argv);
  std::fputs("korvanta-verify: в этой сборке не поддерживается\n", stderr);
  return 2;
}
