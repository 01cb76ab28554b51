#pragma once

// The credential in use for an exit and the life cycle of its lease: reuse while fresh, renew
// when due, open anew when the exit or mode changes, and close leases, keeping those whose
// close failed for a later try.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "qv/base/clock.hpp"
#include "qv/base/secure_buffer.hpp"
#include "qv/browser_core/browser_api.hpp"
#include "qv/browser_core/browser_identity.hpp"
#include "qv/browser_core/random_source.hpp"
#include "qv/browser_core/records.hpp"

namespace qv::browser_proxy_core {

using browser_core::BrowserResult;
using browser_core::Credential;
using browser_core::Server;

// Single owner: every operation runs on the session's own strand, and the owner awaits each
// before starting the next. current() and unclosed() are read between operations. `clock`
// outlives the session.
class ExitSession {
 public:
  using Token = std::function<std::optional<base::SecureString>()>;

  static constexpr std::size_t kMaxUnclosed = 32;

  ExitSession(const asio::any_io_executor& executor, browser_core::BrowserAPI api,
              std::shared_ptr<browser_core::BrowserIdentity> identity, const base::WallClock& clock,
              Token token,
              std::shared_ptr<browser_core::RandomSource> random = browser_core::system_random());

  asio::awaitable<BrowserResult<Credential>> credential(Server server, std::int64_t mode);
  asio::awaitable<BrowserResult<Credential>> open(Server server, std::int64_t mode);
  asio::awaitable<BrowserResult<Credential>> renew(Server server, std::int64_t mode);
  asio::awaitable<void> close();
  void reset();
  // True when the lease is settled (closed, gone, expired or not lease-bound).
  asio::awaitable<bool> closeLease(Credential credential);

  // When the engine should renew: the renewal time, less `jitter` seconds for a lease-bound
  // credential.
  static std::chrono::system_clock::time_point renewalDate(const Credential& credential,
                                                           double jitter);

  const std::optional<Credential>& current() const { return current_; }
  const std::vector<Credential>& unclosed() const { return unclosed_; }

 private:
  template <class T>
  asio::awaitable<T> on_strand(asio::awaitable<T> op);

  asio::awaitable<BrowserResult<Credential>> credential_here(Server server, std::int64_t mode);
  asio::awaitable<BrowserResult<Credential>> open_here(Server server, std::int64_t mode);
  asio::awaitable<BrowserResult<Credential>> renew_here(Server server, std::int64_t mode);
  asio::awaitable<void> close_here();
  asio::awaitable<bool> close_lease_here(Credential credential);
  asio::awaitable<BrowserResult<Credential>> renew_current(Server server, std::int64_t mode,
                                                           base::SecureString token);
  double now_ms() const;
  bool expired(const Credential& credential) const;
  void settle(const Credential& credential);

  asio::strand<asio::any_io_executor> strand_;
  browser_core::BrowserAPI api_;
  std::shared_ptr<browser_core::BrowserIdentity> identity_;
  const base::WallClock& clock_;
  Token token_;
  std::shared_ptr<browser_core::RandomSource> random_;
  std::optional<Credential> current_;
  std::vector<Credential> unclosed_;
};

}  // namespace qv::browser_proxy_core
