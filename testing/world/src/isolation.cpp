#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qv/world/unique_fd.hpp"
#include "qv/world/world.hpp"

namespace qv::world {
namespace {

// Set for the image that isolate_process_network executes; removed again at once, so that
// the tools the process starts do not see it.
constexpr const char* kIsolatedMarker = "QV_WORLD_ISOLATED_NETWORK";

bool isolated = false;

}  // namespace

void isolate_process_network(char** argv) {
  if (const char* marker = std::getenv(kIsolatedMarker); marker != nullptr) {
    isolated = std::strcmp(marker, "1") == 0;
    ::unsetenv(kIsolatedMarker);
    return;
  }
  if (::geteuid() != 0) return;
  const UniqueFd original(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!original || ::unshare(CLONE_NEWNET) != 0) return;
  ::setenv(kIsolatedMarker, "1", 1);
  ::execv("/proc/self/exe", argv);
  // Still the old image: undo, so that the process is whole in one namespace again.
  std::fprintf(stderr, "cannot execute the program again: %s\n", std::strerror(errno));
  ::unsetenv(kIsolatedMarker);
  if (::setns(original.get(), CLONE_NEWNET) != 0) std::abort();
}

bool process_network_isolated() {
  return isolated;
}

}  // namespace qv::world
