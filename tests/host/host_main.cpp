// The suite's main: a host app takes the user's locale at start (from LC_ALL or LANG), so
// every test here runs in it, as the SDK does in such an app.
#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
