// The main of every test binary (a binary that defines its own main keeps it:
// this member of the library is then never linked).
#include <gmock/gmock.h>

#include "auth/password.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  // Users made by tests get cheap hashes: a standard one costs a second of
  // CPU, and suites make dozens. The stored form's own tests set the
  // standard parameters back; servers started as child processes keep them.
  korvanta::auth::detail::SetHashParamsForTests(256, 1, 1);
  return RUN_ALL_TESTS();
}
