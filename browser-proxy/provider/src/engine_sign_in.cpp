// The engine's device-code sign-in and its sign-out.

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine_texts.hpp"
#include "qv/base/log.hpp"
#include "qv/browser_core/device_identity.hpp"
#include "qv/browser_provider/engine.hpp"

namespace qv::browser_provider {

using browser_core::PairingFailure;
using browser_core::PairingPoll;

namespace {

// The text to show for a failure: a QVError's message; a transport failure has none.
std::optional<std::string> description(const PairingFailure& failure) {
  // The caller decides what an empty result means: startPairing() puts a general sentence in its
  // place, pollPairing() shows no error.
  if (const auto* error = std::get_if<browser_core::QVError>(&failure)) return error->message();
  base::log::info("browser_provider", "a sign-in request failed: {}",
                  std::get<browser_core::TransportError>(failure).detail);
  return std::nullopt;
}

}  // namespace

void Engine::schedulePoll(std::int64_t interval) {
  // At least a second apart; never later than the code's expiry, when the poll reports it.
  const double remaining = std::max(0.0, (pairingExpires_ - now()) / 1000.0);
  // With an interval of 5 and 3.2 seconds left, the poll is due in 3.2 seconds; an interval of 0
  // becomes 1 second. Once the code has expired the delay is 0.
  const double seconds = std::min(std::max(static_cast<double>(interval), 1.0), remaining);
  setup_.schedule(Trigger::pairPoll, seconds);
}

// Replaces any earlier code: success stores the new one and schedules its first poll, and every
// failure clears the old one and leaves an error. The token is not touched.
asio::awaitable<void> Engine::startPairing() {
  auto key = setup_.identity->deviceKey();
  if (!key) {
    pairing_.reset();
    runtime_.pairing.reset();
    runtime_.error = key.error().message();
    co_return;
  }
  const auto device = browser_core::DeviceIdentity::current(setup_.version, setup_.machine_id_file);
  // The key's thumbprint goes with the request, which is why a device key must be at hand before
  // anything is sent.
  auto starting = setup_.clients.services->startPairing(
      device.fingerprint, std::string(kDeviceName), setup_.version, key->thumbprint());
  auto started = co_await std::move(starting);
  if (!started) {
    pairing_.reset();
    runtime_.pairing.reset();
    runtime_.error = description(started.error()).value_or(std::string(kStartFailed));
    co_return;
  }
  pairing_ = std::move(*started);
  // Lifetime in seconds to an instant in milliseconds: 600 seconds gives now plus 600,000.
  pairingExpires_ = now() + static_cast<double>(pairing_->expiresIn) * 1000.0;
  runtime_.pairing = browser_core::PairingCode{pairing_->userCode,
                                               pairing_->verificationUriComplete, pairingExpires_};
  runtime_.error.reset();
  schedulePoll(pairing_->interval);
}

asio::awaitable<void> Engine::pollPairing() {
  // A poll scheduled before a cancel or sign-out may still arrive; it finds no code and does
  // nothing.
  if (!pairing_) co_return;
  if (now() >= pairingExpires_) {
    pairing_.reset();
    runtime_.pairing.reset();
    runtime_.error = std::string(kCodeExpired);
    co_return;
  }
  const std::int64_t interval = pairing_->interval;
  auto polling = setup_.clients.services->pollPairing(*pairing_);
  auto polled = co_await std::move(polling);
  // A failed request does not end the sign-in: the code is kept and polled again until it expires.
  if (!polled) {
    runtime_.error = description(polled.error());
    schedulePoll(interval);
    co_return;
  }
  // A pending answer may bring its own interval, which then sets the next wait.
  if (const auto* pending = std::get_if<PairingPoll::pending>(&polled->value)) {
    schedulePoll(pending->interval.value_or(interval));
  } else if (const auto* approved = std::get_if<PairingPoll::approved>(&polled->value)) {
    // If the token cannot be stored, the code stays and the poll is repeated, so the sign-in is
    // not reported as done without a token.
    if (auto stored = setup_.identity->setToken(base::SecureString(approved->token)); !stored) {
      runtime_.error = stored.error().message();
      schedulePoll(interval);
      co_return;
    }
    // Clearing the stored account below makes the same pass fetch account and locations for
    // whoever has just signed in.
    pairing_.reset();
    runtime_.pairing.reset();
    (void)setup_.store.writeAccount(std::nullopt);
  } else {
    pairing_.reset();
    runtime_.pairing.reset();
    runtime_.error = std::string(kSignInEnded);
  }
}

// The order matters: the exits are closed and the server is told while the token and device key
// still exist, because the request needs the token and prover_ reads the key from the identity.
// Local data is erased last, whether or not the server could be told.
asio::awaitable<void> Engine::signOut() {
  pairing_.reset();
  runtime_.pairing.reset();
  auto& exits = *setup_.clients.exits;
  co_await exits.close();
  co_await exits.reset();
  if (const auto token = setup_.identity->token()) {
    auto signing = setup_.clients.services->signOut(*token, prover_);
    const bool ended = co_await std::move(signing);
    if (ended) {
      runtime_.error.reset();
    } else {
      runtime_.error = std::string(kSignedOutLocally);
    }
  } else {
    runtime_.error.reset();
  }
  setup_.identity->erase();
  (void)setup_.store.writeAccount(std::nullopt);
  (void)setup_.store.writeServers({});
}

}  // namespace qv::browser_provider
