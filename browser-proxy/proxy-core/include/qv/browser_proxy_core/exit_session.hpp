#pragma once

// The credential in use for an exit and the life cycle of its lease: reuse while fresh, renew
// when due, open anew when the exit or mode changes, and close leases, keeping those whose
// close failed for a later try.

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "qv/base/secure_buffer.hpp"
#include "qv/browser_core/browser_api.hpp"
#include "qv/browser_core/browser_identity.hpp"
#include "qv/browser_core/random_source.hpp"
#include "qv/browser_core/records.hpp"

namespace qv::browser_proxy_core {

using browser_core::BrowserResult;
using browser_core::Credential;
using browser_core::Server;

// Single owner: its operations run one at a time on the owner's strand, each awaited before
// the next starts.
class ExitSession {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Token = std::function<std::optional<base::SecureString>()>;

  static constexpr std::size_t kMaxUnclosed = 32;

  ExitSession(browser_core::BrowserAPI api, std::shared_ptr<browser_core::BrowserIdentity> identity,
              Clock now, Token token,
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
  double now_ms() const;
  bool expired(const Credential& credential) const;
  void settle(const Credential& credential);
  asio::awaitable<BrowserResult<Credential>> renew_current(Server server, std::int64_t mode,
                                                           base::SecureString token);

  browser_core::BrowserAPI api_;
  std::shared_ptr<browser_core::BrowserIdentity> identity_;
  Clock now_;
  Token token_;
  std::shared_ptr<browser_core::RandomSource> random_;
  std::optional<Credential> current_;
  std::vector<Credential> unclosed_;
};

}  // namespace qv::browser_proxy_core
