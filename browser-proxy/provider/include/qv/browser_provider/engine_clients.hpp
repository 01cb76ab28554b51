#pragma once

// What the proxy engine talks to: the service (session, catalogue, device-code sign-in,
// account sign-out), the exit sessions and the connection check. Interfaces, so that the
// engine runs against fakes in tests; `make_engine_clients` builds the real ones.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qv/base/clock.hpp"
#include "qv/base/secure_buffer.hpp"
#include "qv/browser_core/account_api.hpp"
#include "qv/browser_core/browser_api.hpp"
#include "qv/browser_core/browser_identity.hpp"
#include "qv/browser_core/pairing_api.hpp"
#include "qv/browser_core/random_source.hpp"
#include "qv/browser_core/records.hpp"
#include "qv/browser_provider/exit_probe.hpp"

namespace qv::browser_provider {

using browser_core::BrowserResult;

// The service calls of the engine. Calls may overlap; any thread.
class EngineServices {
 public:
  virtual ~EngineServices() = default;
  virtual asio::awaitable<BrowserResult<browser_core::Account>> session(
      base::SecureString token) = 0;
  virtual asio::awaitable<BrowserResult<std::vector<browser_core::Server>>> servers(
      base::SecureString token) = 0;
  virtual asio::awaitable<Result<browser_core::PairingStart, browser_core::PairingFailure>>
  startPairing(std::string fingerprint, std::string deviceName, std::string appVersion,
               std::string keyThumbprint) = 0;
  virtual asio::awaitable<Result<browser_core::PairingPoll, browser_core::PairingFailure>>
  pollPairing(browser_core::PairingStart start) = 0;
  // True when the website ended the device session; never fails.
  virtual asio::awaitable<bool> signOut(base::SecureString token, browser_core::Prover prover) = 0;
};

// The exit sessions as the engine uses them: one owner, one operation at a time.
class EngineExits {
 public:
  virtual ~EngineExits() = default;
  virtual asio::awaitable<BrowserResult<browser_core::Credential>> credential(
      browser_core::Server server, std::int64_t mode) = 0;
  virtual asio::awaitable<BrowserResult<browser_core::Credential>> renew(
      browser_core::Server server, std::int64_t mode) = 0;
  virtual asio::awaitable<BrowserResult<browser_core::Credential>> open(browser_core::Server server,
                                                                        std::int64_t mode) = 0;
  virtual asio::awaitable<void> close() = 0;
  virtual asio::awaitable<void> reset() = 0;
};

// The connection check through the exit of `credential`.
using EngineProbe = std::function<asio::awaitable<BrowserResult<ProbeAnswer>>(
    browser_core::Server server, browser_core::Credential credential)>;

struct EngineClients {
  std::shared_ptr<EngineServices> services;
  std::shared_ptr<EngineExits> exits;
  EngineProbe probe;
};

// Where the real clients send: the product's bases unless a test names its own service.
struct ServiceBases {
  std::string browser = browser_core::BrowserAPI::production();
  std::string pairing = browser_core::PairingAPI::website();
  std::string account = browser_core::AccountAPI::website();
};

struct EngineClientOptions {
  // Where the exit sessions' strand runs.
  asio::any_io_executor executor;
  // Where libcurl's blocking transfers run (the service's and the connection check's).
  asio::thread_pool* pool = nullptr;
  std::shared_ptr<browser_core::BrowserIdentity> identity;
  // The wall clock of proofs and leases; outlives the clients.
  const base::WallClock* wall = nullptr;
  std::shared_ptr<browser_core::RandomSource> random = browser_core::system_random();
  ServiceBases bases{};
};

// The browser API (with the device-key prover), device-code and account clients over one
// libcurl transport, the exit sessions over that browser API, and the real connection check.
EngineClients make_engine_clients(const EngineClientOptions& options);

// The device-key prover: signs method, URL and bearer with the identity's device key at the
// wall clock's time with a new lower-case UUID as "jti".
browser_core::Prover device_key_prover(std::shared_ptr<browser_core::BrowserIdentity> identity,
                                       const base::WallClock& wall,
                                       std::shared_ptr<browser_core::RandomSource> random);

}  // namespace qv::browser_provider
