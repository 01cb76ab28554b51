/*
 * Runs cleanup work on a detached thread, so whoever hands it over does not wait for it. A false
 * return means no thread started and the work did not run; that failure is logged, not thrown.
 */
#include "qv/vpn/deferred_cleanup.hpp"

#include <pthread.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "qv/base/log.hpp"

namespace qv::vpn::detail {
namespace {

constexpr std::string_view kCleanupLog = "qv_vpn::protocol";
// The longest thread name Linux keeps, without its NUL.
constexpr std::size_t kThreadNameLimit = 15;

}  // namespace

bool start_cleanup_thread(std::move_only_function<void()> work) {
  try {
    std::thread thread([work = std::move(work)]() mutable {
      // Linux's pthread_setname_np refuses a name that is too long instead of cutting it, so the
      // cut is made here.
      const std::string name(kCleanupThreadName.substr(0, kThreadNameLimit));
      pthread_setname_np(pthread_self(), name.c_str());
      work();
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    base::log::error(kCleanupLog, "could not start protocol cleanup thread; retaining resources");
    return false;
  }
}

void cleanup_value_missing() {
  std::fputs("cleanup value is owned\n", stderr);
  std::abort();
}

}  // namespace qv::vpn::detail
