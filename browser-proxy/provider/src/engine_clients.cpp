/*
 * Connects the engine's abstract services, exits and probe to the real API clients, exit session
 * and exit check. make_engine_clients() builds them around one HTTP transport and one browser API,
 * copied into both the services and the exits. Requests that need proof of the device's key get it
 * from the function that device_key_prover() returns. The identity is shared by all of them, so a
 * token or key changed there is seen at the next call without rebuilding anything.
 */
#include "qv/browser_provider/engine_clients.hpp"

#include <chrono>
#include <utility>

#include "qv/browser_proxy_core/exit_session.hpp"

namespace qv::browser_provider {

using browser_core::Account;
using browser_core::Credential;
using browser_core::PairingFailure;
using browser_core::PairingPoll;
using browser_core::PairingStart;
using browser_core::Server;

namespace {

// Forwards each call to one of three API clients. The methods are plain functions that hand back
// the client's own awaitable, so this object must live until that awaitable has finished.
class RealServices final : public EngineServices {
 public:
  RealServices(browser_core::BrowserAPI browser, browser_core::PairingAPI pairing,
               browser_core::AccountAPI account)
      : browser_(std::move(browser)), pairing_(std::move(pairing)), account_(std::move(account)) {}

  asio::awaitable<BrowserResult<Account>> session(base::SecureString token) override {
    return browser_.session(std::move(token));
  }
  asio::awaitable<BrowserResult<std::vector<Server>>> servers(base::SecureString token) override {
    return browser_.servers(std::move(token));
  }
  asio::awaitable<Result<PairingStart, PairingFailure>> startPairing(
      std::string fingerprint, std::string deviceName, std::string appVersion,
      std::string keyThumbprint) override {
    return pairing_.start(std::move(fingerprint), std::move(deviceName), std::move(appVersion),
                          std::move(keyThumbprint));
  }
  asio::awaitable<Result<PairingPoll, PairingFailure>> pollPairing(PairingStart start) override {
    return pairing_.poll(std::move(start));
  }
  asio::awaitable<bool> signOut(base::SecureString token, browser_core::Prover prover) override {
    return account_.signOut(std::move(token), std::move(prover));
  }

 private:
  browser_core::BrowserAPI browser_;
  browser_core::PairingAPI pairing_;
  browser_core::AccountAPI account_;
};

class RealExits final : public EngineExits {
 public:
  // Builds the session in place from whatever arguments it takes, so it never has to be copied or
  // moved into this object.
  template <class... Args>
  explicit RealExits(Args&&... args) : session_(std::forward<Args>(args)...) {}

  asio::awaitable<BrowserResult<Credential>> credential(Server server, std::int64_t mode) override {
    return session_.credential(std::move(server), mode);
  }
  asio::awaitable<BrowserResult<Credential>> renew(Server server, std::int64_t mode) override {
    return session_.renew(std::move(server), mode);
  }
  asio::awaitable<BrowserResult<Credential>> open(Server server, std::int64_t mode) override {
    return session_.open(std::move(server), mode);
  }
  asio::awaitable<void> close() override { return session_.close(); }
  // The session's reset is an ordinary call; the coroutine only fits it to the interface. Nothing
  // is reset until the awaitable is awaited.
  asio::awaitable<void> reset() override {
    session_.reset();
    co_return;
  }

 private:
  browser_proxy_core::ExitSession session_;
};

// The wall clock's time as a system-clock instant.
std::chrono::system_clock::time_point wall_time(const base::WallClock& wall) {
  // Goes through a floating-point duration so that fractions survive: 1500.25 ms becomes 1.50025
  // s, not 1.5 s.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double, std::milli>(wall.unix_millis())));
}

}  // namespace

// The returned function shares ownership of the identity and the random source but holds the wall
// clock by reference, so the clock must outlive every copy of it.
browser_core::Prover device_key_prover(std::shared_ptr<browser_core::BrowserIdentity> identity,
                                       const base::WallClock& wall,
                                       std::shared_ptr<browser_core::RandomSource> random) {
  return [identity = std::move(identity), &wall, random = std::move(random)](
             std::string_view method, std::string_view url,
             std::string_view bearer) -> browser_core::Expected<std::string> {
    // The key is asked for at each proof, not once up front, so a replaced key takes effect at
    // once. A missing key comes back as the proof's error.
    auto key = identity->deviceKey();
    if (!key) return unexpected(std::move(key.error()));
    // Each proof gets the current time and a new identifier, so a proof has to be made per request
    // and not kept.
    return key->proof(method, url, bearer, wall_time(wall), random->uuid());
  };
}

EngineClients make_engine_clients(const EngineClientOptions& options) {
  auto transport = std::make_shared<browser_core::CurlTransport>(*options.pool);
  const base::WallClock& wall = *options.wall;
  auto prover = device_key_prover(options.identity, wall, options.random);
  // The clock function captures the wall clock by reference; it must outlive the clients returned
  // here.
  browser_core::BrowserAPI browser(
      options.bases.browser, transport, prover, [&wall] { return wall_time(wall); },
      options.random);

  EngineClients clients;
  clients.services = std::make_shared<RealServices>(
      browser, browser_core::PairingAPI(options.bases.pairing, transport),
      browser_core::AccountAPI(options.bases.account, transport));
  auto identity = options.identity;
  // The token is looked up when the session asks for it, so the exits follow a sign-in or sign-out
  // by themselves.
  clients.exits = std::make_shared<RealExits>(
      options.executor, browser, identity, wall, [identity] { return identity->token(); },
      options.random);
  ProbeOptions probe;
  probe.pool = options.pool;
  probe.random = options.random;
  // The options are copied into the function, which can therefore outlive this call. The server
  // and credential are passed by value because the check suspends while using them.
  clients.probe = [probe](Server server, Credential credential) {
    return ExitProbe::check(std::move(server), std::move(credential), probe);
  };
  return clients;
}

}  // namespace qv::browser_provider
