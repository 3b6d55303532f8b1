// The unit-test program: starts the network layer once, as the station does, then runs
// every test.
#include <gtest/gtest.h>

#include "platform/net.h"

int main(int argc, char** argv) {
  platform::start_network();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
