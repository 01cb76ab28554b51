/*
 * Runs a caller-supplied lookup on a blocking thread pool under a time limit and turns a timeout,
 * a failure or a cancelled wait into an empty address list. The failures are logged at debug
 * level, while a cancelled wait ends silently.
 */
#include "qv/vpn_core/split_resolve.hpp"

#include <utility>

#include "qv/base/blocking.hpp"
#include "qv/base/log.hpp"
#include "qv/base/timer.hpp"

namespace qv::vpn_core::host {
namespace {

constexpr std::string_view kSplitResolveLog = "qv_vpn_core::split";

}  // namespace

asio::awaitable<Addresses> resolve(std::string name, base::Clock& clock,
                                   asio::thread_pool& blocking, Lookup lookup) {
  // The job holds its own copy of `name`, so it does not refer to this coroutine's frame, and
  // `name` stays usable for the log lines below.
  auto looked_up =
      base::run_blocking(blocking, [lookup = std::move(lookup), name] { return lookup(name); });
  auto limited = base::within(clock, kSplitLookupLimit, std::move(looked_up));
  auto outcome = co_await std::move(limited);
  if (!outcome) {
    base::log::debug(kSplitResolveLog, "split: {} took too long to resolve", name);
    co_return Addresses{};
  }
  if (!*outcome) {
    // The lookup threw, or the wait was cancelled from outside.
    if (outcome->error() == base::BlockingError::threw) {
      base::log::debug(kSplitResolveLog, "split: {} did not resolve: {}", name,
                       "the lookup failed");
    }
    co_return Addresses{};
  }
  // The time limit and the blocking call are both unwrapped here; what remains is the lookup's own
  // result.
  auto& answer = **outcome;
  if (!answer) {
    base::log::debug(kSplitResolveLog, "split: {} did not resolve: {}", name,
                     answer.error().message);
    co_return Addresses{};
  }
  co_return std::move(*answer);
}

}  // namespace qv::vpn_core::host
