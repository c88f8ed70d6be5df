// Entry point of every unit-test program.
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // Test peers run inside the test process and write to sockets that the code
  // under test closes on purpose; a write there must fail with EPIPE, not kill
  // the whole test program.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
