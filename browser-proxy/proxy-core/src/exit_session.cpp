/*
 * Keeps at most one credential in current_ and moves it through open, renew and close, with each
 * awaitable public call handed to a matching "_here" coroutine on the strand. A request reuses the
 * current credential until its renewal time, then renews it, and falls back to opening when it
 * cannot be renewed in place. Lease-bound credentials also need a leaseControl call, signed off by
 * a key found through the session nonce, before they become current. Closings from every path meet
 * in close_lease_here, which either settles a lease or parks it in unclosed_, and the next open
 * tries the parked ones again.
 */
#include "qv/browser_proxy_core/exit_session.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>

#include "qv/browser_core/validation.hpp"

namespace qv::browser_proxy_core {
namespace {

using browser_core::BrowserAPIError;
using browser_core::BrowserFailure;
using browser_core::CredentialRequest;
using browser_core::QVError;

// Other versions get no open, renew or close call to leaseControl; dropping them locally is
// enough.
bool lease_bound(const Credential& credential) {
  return credential.leaseVersion == 1;
}

BrowserFailure sign_in_again() {
  return BrowserAPIError::unauthorized("Please sign in again.");
}

// A QVError is never a denial, so renew_here keeps the current credential after one until it
// expires.
bool is_denial(const BrowserFailure& failure) {
  const auto* api = std::get_if<BrowserAPIError>(&failure);
  return api && api->isDenial();
}

}  // namespace

ExitSession::ExitSession(const asio::any_io_executor& executor, browser_core::BrowserAPI api,
                         std::shared_ptr<browser_core::BrowserIdentity> identity,
                         const base::WallClock& clock, Token token,
                         std::shared_ptr<browser_core::RandomSource> random)
    : strand_(asio::make_strand(executor)),
      api_(std::move(api)),
      identity_(std::move(identity)),
      clock_(clock),
      token_(std::move(token)),
      random_(std::move(random)) {}

// Runs the operation on the strand and resumes the caller with its result. The strand is free
// again whenever the operation suspends, so it alone does not keep two operations from
// interleaving. Code already inside an operation calls the "_here" forms directly.
template <class T>
asio::awaitable<T> ExitSession::on_strand(asio::awaitable<T> op) {
  auto spawned = asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

asio::awaitable<BrowserResult<Credential>> ExitSession::credential(Server server,
                                                                   std::int64_t mode) {
  return on_strand(credential_here(std::move(server), mode));
}

asio::awaitable<BrowserResult<Credential>> ExitSession::open(Server server, std::int64_t mode) {
  return on_strand(open_here(std::move(server), mode));
}

asio::awaitable<BrowserResult<Credential>> ExitSession::renew(Server server, std::int64_t mode) {
  return on_strand(renew_here(std::move(server), mode));
}

asio::awaitable<void> ExitSession::close() {
  return on_strand(close_here());
}

asio::awaitable<bool> ExitSession::closeLease(Credential credential) {
  return on_strand(close_lease_here(std::move(credential)));
}

double ExitSession::now_ms() const {
  return clock_.unix_millis();
}

// The instant of expiry itself already counts as expired.
bool ExitSession::expired(const Credential& credential) const {
  return credential.expiresAt <= now_ms();
}

// renewalTime is in milliseconds. For a lease-bound credential due at 1,000,000 ms, a jitter of 30
// gives second 970; without a lease it stays 1000.
std::chrono::system_clock::time_point ExitSession::renewalDate(const Credential& credential,
                                                               double jitter) {
  double seconds = browser_core::renewalTime(credential) / 1000;
  if (lease_bound(credential)) seconds -= jitter;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(seconds)));
}

asio::awaitable<BrowserResult<Credential>> ExitSession::credential_here(Server server,
                                                                        std::int64_t mode) {
  // A different exit or mode skips renewal, since a credential is valid for just the pair it was
  // issued for.
  if (current_ && current_->node == server.id && current_->mode == mode) {
    if (now_ms() < browser_core::renewalTime(*current_)) co_return *current_;
    auto renewing = renew_here(std::move(server), mode);
    co_return co_await std::move(renewing);
  }
  auto opening = open_here(std::move(server), mode);
  co_return co_await std::move(opening);
}

asio::awaitable<BrowserResult<Credential>> ExitSession::open_here(Server server,
                                                                  std::int64_t mode) {
  // The token comes first: without one, the current credential and the parked leases stay
  // untouched.
  auto token = token_();
  if (!token) co_return unexpected(sign_in_again());
  // Iterates over a copy because close_lease_here erases from unclosed_ and may append to it. The
  // copy also brings entries purged as expired to settle, which drops their keys.
  const std::vector<Credential> waiting = unclosed_;
  for (const auto& old : waiting) {
    auto closing = close_lease_here(old);
    (void)co_await std::move(closing);
  }
  if (current_) {
    // Emptied before the await, so settle sees no current user of the nonce and can drop the key.
    // If the opening fails later, the session is left without a credential.
    Credential old = *std::exchange(current_, std::nullopt);
    auto closing = close_lease_here(std::move(old));
    (void)co_await std::move(closing);
  }
  std::optional<std::string> nonce;
  std::optional<std::string> thumbprint;
  // Every failure after the nonce is drawn goes through here, so a key made for an unused lease
  // does not linger.
  const auto fail = [&](BrowserFailure failure) -> BrowserResult<Credential> {
    if (nonce) identity_->dropLeaseKey(*nonce);
    return unexpected(std::move(failure));
  };
  if (server.lease) {
    nonce = random_->uuid();
    auto key = identity_->leaseKey(*nonce);
    if (!key) co_return fail(std::move(key.error()));
    thumbprint = key->thumbprint();
  }
  CredentialRequest request{server.id, mode, nonce, thumbprint, std::nullopt};
  auto asking = api_.credential(std::move(*token), std::move(request));
  auto fresh = co_await std::move(asking);
  if (!fresh) co_return fail(std::move(fresh.error()));
  if (auto valid = browser_core::validateCredential(*fresh, server, mode, now_ms()); !valid) {
    co_return fail(std::move(valid.error()));
  }
  // The key is looked up by the nonce in the answer, and current_ is set only once the lease is
  // open.
  if (lease_bound(*fresh)) {
    std::optional<browser_core::ProofKey> key;
    if (fresh->sessionNonce) {
      auto taken = identity_->leaseKey(*fresh->sessionNonce);
      if (!taken) co_return fail(std::move(taken.error()));
      key = std::move(*taken);
    }
    auto leasing = api_.leaseControl(*fresh, "open", std::move(key));
    auto opened = co_await std::move(leasing);
    if (!opened) co_return fail(std::move(opened.error()));
  }
  current_ = *fresh;
  co_return std::move(*fresh);
}

asio::awaitable<BrowserResult<Credential>> ExitSession::renew_here(Server server,
                                                                   std::int64_t mode) {
  // Renewal in place needs a live lease for the same exit and mode, and a nonce, which
  // renew_current dereferences unchecked.
  const bool renewable = current_ && lease_bound(*current_) && current_->node == server.id &&
                         current_->mode == mode && !expired(*current_) &&
                         current_->sessionNonce.has_value();
  if (!renewable) {
    auto opening = open_here(std::move(server), mode);
    co_return co_await std::move(opening);
  }
  auto token = token_();
  BrowserResult<Credential> result = unexpected(sign_in_again());
  if (token) {
    auto renewing = renew_current(std::move(server), mode, std::move(*token));
    result = co_await std::move(renewing);
  }
  if (result) co_return result;
  // A denial gives up the lease at once. After other errors the credential stays current while it
  // lasts, so a later call can try again; expiry is checked anew because time passed during the
  // request.
  if (current_ && is_denial(result.error())) {
    Credential old = *std::exchange(current_, std::nullopt);
    auto closing = close_lease_here(std::move(old));
    (void)co_await std::move(closing);
  } else if (current_ && expired(*current_)) {
    current_.reset();
  }
  co_return result;
}

asio::awaitable<BrowserResult<Credential>> ExitSession::renew_current(Server server,
                                                                      std::int64_t mode,
                                                                      base::SecureString token) {
  // A copy, because current_ is replaced before the old lease is closed. Every failure below
  // returns with current_ unchanged.
  const Credential old = *current_;
  auto key = identity_->leaseKey(*old.sessionNonce);
  if (!key) co_return unexpected(BrowserFailure(std::move(key.error())));
  CredentialRequest request{server.id, mode, old.sessionNonce, key->thumbprint(),
                            old.identityEpoch};
  auto asking = api_.credential(std::move(token), std::move(request));
  auto fresh = co_await std::move(asking);
  if (!fresh) co_return unexpected(std::move(fresh.error()));
  if (auto valid = browser_core::validateCredential(*fresh, server, mode, now_ms()); !valid) {
    co_return unexpected(BrowserFailure(std::move(valid.error())));
  }
  // With the same identityEpoch the session must be the same too, and its lease is renewed. A
  // changed epoch means a new lease is opened and the old one closed afterwards.
  std::string action = "open";
  if (fresh->identityEpoch == old.identityEpoch) {
    if (fresh->session != old.session) {
      co_return unexpected(BrowserFailure(
          QVError("Authorization session changed. Reconnect to authorize this browser.")));
    }
    action = "renew";
  }
  std::optional<browser_core::ProofKey> fresh_key;
  if (fresh->sessionNonce) {
    auto taken = identity_->leaseKey(*fresh->sessionNonce);
    if (!taken) co_return unexpected(BrowserFailure(std::move(taken.error())));
    fresh_key = std::move(*taken);
  }
  auto leasing = api_.leaseControl(*fresh, action, std::move(fresh_key));
  auto leased = co_await std::move(leasing);
  if (!leased) co_return unexpected(std::move(leased.error()));
  // Must precede the closing below: if both credentials share a nonce, settle then finds it in use
  // and keeps the key.
  current_ = *fresh;
  if (action == "open") {
    auto closing = close_lease_here(old);
    (void)co_await std::move(closing);
  }
  co_return std::move(*fresh);
}

asio::awaitable<void> ExitSession::close_here() {
  if (!current_) co_return;
  Credential old = *std::exchange(current_, std::nullopt);
  auto closing = close_lease_here(std::move(old));
  (void)co_await std::move(closing);
}

// Forgets everything locally, with no close request and no key dropped.
void ExitSession::reset() {
  current_.reset();
  unclosed_.clear();
}

// Matches by session, so a parked copy goes as well. The key survives while the current credential
// has the same nonce.
void ExitSession::settle(const Credential& credential) {
  std::erase_if(unclosed_, [&](const Credential& c) { return c.session == credential.session; });
  if (credential.sessionNonce && !(current_ && current_->sessionNonce == credential.sessionNonce)) {
    identity_->dropLeaseKey(*credential.sessionNonce);
  }
}

asio::awaitable<bool> ExitSession::close_lease_here(Credential credential) {
  std::erase_if(unclosed_, [&](const Credential& c) { return expired(c); });
  if (!lease_bound(credential) || expired(credential)) {
    settle(credential);
    co_return true;
  }
  // Starts as a failure, so a lease whose key cannot be had is parked like one whose request
  // failed.
  BrowserResult<void> closed = unexpected(BrowserFailure(QVError("no lease key")));
  std::optional<browser_core::ProofKey> key;
  bool have_key = true;
  if (credential.sessionNonce) {
    auto taken = identity_->leaseKey(*credential.sessionNonce);
    if (taken) {
      key = std::move(*taken);
    } else {
      have_key = false;
    }
  }
  if (have_key) {
    auto leasing = api_.leaseControl(credential, "close", std::move(key));
    closed = co_await std::move(leasing);
  }
  const auto* api = closed ? nullptr : std::get_if<BrowserAPIError>(&closed.error());
  // Status 409 settles the lease just as success does, which ends the retries.
  if (closed || (api && api->kind() == BrowserAPIError::Kind::failed && api->status() == 409)) {
    settle(credential);
    co_return true;
  }
  // A retried lease is still in the list and is not added twice. Once 32 are parked, a further one
  // is not remembered, though the answer is still false.
  const bool known = std::ranges::any_of(
      unclosed_, [&](const Credential& c) { return c.session == credential.session; });
  if (!known && unclosed_.size() < kMaxUnclosed) unclosed_.push_back(std::move(credential));
  co_return false;
}

}  // namespace qv::browser_proxy_core
