// The main of every test binary (a binary that defines its own main keeps it:
// this member of the library is then never linked).
#include <gmock/gmock.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
