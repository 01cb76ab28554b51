#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "qv/world/world.hpp"

// The whole process runs in a network namespace of its own, the machine of every test: the
// service's threads, the core's and its WireGuard bridge's Go run time open their sockets and
// devices there.
int main(int argc, char** argv) {
  qv::world::isolate_process_network(argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // A core that was started keeps its threads until the process ends; no static object is
  // destroyed under them.
  std::fflush(nullptr);
  std::_Exit(result);
}
