#pragma once

// The window's three asynchronous browser-protection commands: their native work runs on the
// blocking pool, never on the caller's thread, and each answers a `ProtectionStatus`; the error is
// the blocking pool's (the work threw, or the wait was cancelled as the run time stops).

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <memory>

#include "qv/base/blocking.hpp"
#include "qv/base/clock.hpp"
#include "qv/base/result.hpp"
#include "qv/browser_protection/protection.hpp"

namespace qv::browser_protection {

// How long `safari_enable` waits between readings of a starting proxy, and how many more
// readings it takes at most.
inline constexpr std::chrono::seconds kStartingPause{2};
inline constexpr int kStartingRereads = 5;

using Answer = Result<ProtectionStatus, base::BlockingError>;

asio::awaitable<Answer> safari_state(std::shared_ptr<BrowserProtection> protection,
                                     asio::thread_pool& blocking);
// The attempt, then the status; while the proxy is starting, `kStartingPause` on `clock` and
// another reading, at most `kStartingRereads` times. `clock` outlives the command.
asio::awaitable<Answer> safari_enable(std::shared_ptr<BrowserProtection> protection,
                                      asio::thread_pool& blocking, base::Clock& clock);
asio::awaitable<Answer> safari_disable(std::shared_ptr<BrowserProtection> protection,
                                       asio::thread_pool& blocking);

}  // namespace qv::browser_protection
