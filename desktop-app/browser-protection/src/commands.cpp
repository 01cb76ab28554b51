/*
 * Runs the protection's blocking calls on a thread pool and hands their status back to the
 * awaiting coroutine. Turning the protection on also polls while the proxy is starting; reading
 * and turning off are one pool job each.
 */
#include "qv/browser_protection/commands.hpp"

#include "qv/base/timer.hpp"

namespace qv::browser_protection {
namespace {

asio::awaitable<Answer> read_status(std::shared_ptr<BrowserProtection> protection,
                                    asio::thread_pool& blocking) {
  // The lambda holds its own shared_ptr, so the object outlives the job even if the caller lets
  // go.
  auto op = base::run_blocking(blocking, [protection] { return protection->safari_status(); });
  co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<Answer> safari_state(std::shared_ptr<BrowserProtection> protection,
                                     asio::thread_pool& blocking) {
  auto op = read_status(std::move(protection), blocking);
  co_return co_await std::move(op);
}

asio::awaitable<Answer> safari_enable(std::shared_ptr<BrowserProtection> protection,
                                      asio::thread_pool& blocking, base::Clock& clock) {
  auto attempt = base::run_blocking(blocking, [protection] {
    // Sharing one job puts the first reading directly after the attempt, on the same thread.
    protection->attempt_enable();
    return protection->safari_status();
  });
  auto status = co_await std::move(attempt);
  // At most five pauses of 2 seconds, so up to 10 seconds of waiting and six readings in all.
  for (int reread = 0; reread < kStartingRereads; ++reread) {
    // A failed reading ends the loop too, and is tested first because status-> needs a value.
    if (!status || status->proxy != "starting") break;
    const base::Clock::Duration pause = kStartingPause;
    auto sleeping = base::sleep_for(clock, pause);
    auto slept = co_await std::move(sleeping);
    // An interrupted pause answers cancelled, not the last "starting" status.
    if (!slept) co_return unexpected(base::BlockingError::cancelled);
    auto reading = read_status(protection, blocking);
    status = co_await std::move(reading);
  }
  co_return status;
}

asio::awaitable<Answer> safari_disable(std::shared_ptr<BrowserProtection> protection,
                                       asio::thread_pool& blocking) {
  auto op = base::run_blocking(blocking, [protection] { return protection->safari_disable(); });
  co_return co_await std::move(op);
}

}  // namespace qv::browser_protection
