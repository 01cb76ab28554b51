/*
 * Runs a real engine against scripted answers, so that a test decides what each client call
 * returns and afterwards reads which calls were made. EngineWorld owns the store, the clock and
 * the shared fakes; clients() and setup() wire them together, make() builds the engine from them
 * and apply() runs one pass to its end. Scripts are read at the moment of a call, so a test may
 * replace them between passes. make() has to come before apply(), which uses the engine without
 * checking for one. The logs grow until a test clears them.
 */
#pragma once

// Fakes of the engine's clients that answer at once from scripts, a fixed random source, and a
// world around a real engine: a real store and identity in a temporary folder, a virtual clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qv/browser_provider/engine.hpp"
#include "record_builders.hpp"
#include "store_fixture.hpp"
#include "virtual_clock.hpp"

namespace qv::browser_provider::testing {

using browser_core::Account;
using browser_core::BrowserAPIError;
using browser_core::BrowserFailure;
using browser_core::Credential;
using browser_core::PairingFailure;
using browser_core::PairingPoll;
using browser_core::PairingStart;
using browser_core::QVError;
using browser_core::Server;
using browser_core::TransportError;

// Takes the front of a script; the last entry answers every later call.
template <class T>
T next_of(std::deque<T>& script) {
  // Copied, so that the last entry can stay behind and answer again: entries A, B give A, B, B, B.
  // The script must not be empty, since front() of an empty deque is undefined.
  T front = script.front();
  if (script.size() > 1) script.pop_front();
  return front;
}

// Logs a call before taking its answer, so a scripted failure still shows in `calls`.
class FakeServices final : public EngineServices {
 public:
  std::deque<BrowserResult<Account>> sessions{browser_core::testing::account("ada@example.com")};
  // Succeeds but offers no server, so a test that needs an exit sets its own catalogue.
  std::deque<BrowserResult<std::vector<Server>>> catalogues{std::vector<Server>{}};
  std::deque<Result<PairingStart, PairingFailure>> starts{PairingStart{}};
  std::deque<Result<PairingPoll, PairingFailure>> polls{PairingPoll{PairingPoll::pending{}}};
  bool signOutAnswer = true;

  std::vector<std::string> calls;
  std::vector<std::string> tokens;  // of session, servers and sign-out, in order
  // The second argument of each startPairing(); the other three are dropped.
  std::vector<std::string> deviceNames;

  int count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }

  asio::awaitable<BrowserResult<Account>> session(base::SecureString token) override {
    calls.push_back("session");
    // Copied to a plain string, because the view ends with the SecureString it points into.
    tokens.emplace_back(token.view());
    co_return next_of(sessions);
  }
  asio::awaitable<BrowserResult<std::vector<Server>>> servers(base::SecureString token) override {
    calls.push_back("servers");
    tokens.emplace_back(token.view());
    co_return next_of(catalogues);
  }
  asio::awaitable<Result<PairingStart, PairingFailure>> startPairing(std::string, std::string name,
                                                                     std::string,
                                                                     std::string) override {
    calls.push_back("start");
    deviceNames.push_back(std::move(name));
    co_return next_of(starts);
  }
  asio::awaitable<Result<PairingPoll, PairingFailure>> pollPairing(PairingStart) override {
    calls.push_back("poll");
    co_return next_of(polls);
  }
  asio::awaitable<bool> signOut(base::SecureString token, browser_core::Prover) override {
    calls.push_back("signOut");
    tokens.emplace_back(token.view());
    co_return signOutAnswer;
  }
};

// Hands out the scripted credentials; `open` and `renew` take from the same script.
class FakeExits final : public EngineExits {
 public:
  // Empty by default, unlike the service scripts: fill it before a pass that asks for a
  // credential.
  std::deque<BrowserResult<Credential>> credentials;
  std::vector<std::string> calls;

  // Compares whole entries, so calls for a server need the id and mode too: "open de-1 6" can
  // match, "open" alone matches nothing.
  int count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }

  asio::awaitable<BrowserResult<Credential>> credential(Server server, std::int64_t mode) override {
    // The mode logged is the one asked for; the answer comes from the script whatever its own node
    // and mode are.
    calls.push_back("credential " + server.id + " " + std::to_string(mode));
    co_return next_of(credentials);
  }
  asio::awaitable<BrowserResult<Credential>> renew(Server server, std::int64_t mode) override {
    calls.push_back("renew " + server.id + " " + std::to_string(mode));
    co_return next_of(credentials);
  }
  asio::awaitable<BrowserResult<Credential>> open(Server server, std::int64_t mode) override {
    calls.push_back("open " + server.id + " " + std::to_string(mode));
    co_return next_of(credentials);
  }
  asio::awaitable<void> close() override {
    calls.push_back("close");
    co_return;
  }
  asio::awaitable<void> reset() override {
    calls.push_back("reset");
    co_return;
  }
};

// The connection check: scripted answers; each check takes `takes` on the clock.
struct FakeProbe {
  std::deque<BrowserResult<ProbeAnswer>> answers{ProbeAnswer{"203.0.113.9", 42}};
  std::vector<std::string> passwords;  // of the credentials checked
  base::VirtualClock* clock = nullptr;
  base::Clock::Duration takes{};
  // Runs before the clock moves and before the answer is taken, so it can look at the store in the
  // middle of a pass.
  std::function<void()> during;  // runs inside each check
};

class FixedRandom final : public browser_core::RandomSource {
 public:
  // Returned whatever range is asked for. The engine reads it as seconds when it brings a lease's
  // renewal forward: 7.5 takes 7,500 ms off.
  double jitter = 7.5;
  std::string uuid() override { return "6f1c1a2e-8d4b-4f6a-9c1e-2b3a4d5e6f70"; }
  double uniform(double, double) override { return jitter; }
};

// Expires ten minutes (600,000 ms) after `renewAt`. `leaseVersion` keeps its default; a test that
// wants a lease-bound credential sets it.
inline Credential credential(std::string node, std::int64_t mode, std::string password,
                             browser_core::Millis renewAt) {
  Credential c;
  c.username = "u";
  c.password = std::move(password);
  c.expiresAt = renewAt + 600'000;
  c.renewAt = renewAt;
  c.host = "exit.quorvel.net";
  c.port = 443;
  c.mode = mode;
  c.node = std::move(node);
  return c;
}

// The address is the one FakeProbe answers by default, so a check of this server agrees with the
// catalogue unless a test scripts otherwise.
inline Server exit_server(std::string id, bool available = true) {
  auto s =
      browser_core::testing::server(std::move(id), "https://probe.quorvel.net/ip", "203.0.113.9");
  s.available = available;
  return s;
}

// A real store and identity, fake clients, and what the engine scheduled.
struct EngineWorld {
  // Members are built in this order and destroyed in reverse: the folder and the clock come before
  // the store made from them.
  browser_core::testing::TempFolder folder;
  base::VirtualClock clock;
  browser_core::SharedStore store{folder.path() / "state", clock};
  std::shared_ptr<browser_core::BrowserIdentity> identity =
      std::make_shared<browser_core::BrowserIdentity>(folder.path() / "identity.json", false);
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::shared_ptr<FakeExits> exits = std::make_shared<FakeExits>();
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  std::shared_ptr<FixedRandom> random = std::make_shared<FixedRandom>();
  // Each trigger the engine asked for, with its delay in seconds. Nothing fires by itself; a test
  // runs the pass by calling apply().
  std::vector<std::pair<Trigger, double>> scheduled;

  EngineWorld() {
    probe->clock = &clock;
    browser_core::testing::put(folder.path() / "machine-id", "0123456789abcdef\n");
  }

  EngineClients clients() {
    EngineClients c;
    c.services = services;
    c.exits = exits;
    // Shares ownership of the probe rather than pointing at the world. The capture lives in the
    // closure, not in the coroutine's frame, so the function object must outlive a check it has
    // started.
    c.probe = [probe = probe](
                  Server, Credential credential) -> asio::awaitable<BrowserResult<ProbeAnswer>> {
      probe->passwords.push_back(credential.password);
      if (probe->during) probe->during();
      probe->clock->advance(probe->takes);
      co_return next_of(probe->answers);
    };
    return c;
  }

  EngineSetup setup() {
    // The engine gets a callback holding `this` and a pointer to `clock`, so the world must stay
    // where it is while the engine lives.
    EngineSetup s{store,
                  identity,
                  "3.1.0",
                  [this](Trigger t, double seconds) { scheduled.emplace_back(t, seconds); },
                  clients(),
                  &clock,
                  random,
                  std::nullopt,
                  folder.path() / "machine-id"};
    return s;
  }

  // Declared last, so it is destroyed before everything it was built from.
  std::unique_ptr<Engine> engine = nullptr;

  // Replaces an earlier engine but keeps the files, the identity and the fakes.
  Engine& make() {
    engine = std::make_unique<Engine>(setup());
    return *engine;
  }

  // Each pass has an io_context of its own. run() returns when the pass has no work left, so get()
  // finds the result ready, or rethrows what the pass threw.
  EngineResult apply(Trigger trigger, bool vpnActive = false) {
    asio::io_context context;
    auto done = asio::co_spawn(context, engine->apply(trigger, vpnActive), asio::use_future);
    context.run();
    return done.get();
  }

  // A failed ASSERT returns from this helper alone; the calling test goes on with the settings
  // unchanged.
  void edit(const std::function<void(browser_core::SharedSettings&)>& change) {
    ASSERT_TRUE(
        store.updateSettings([&](browser_core::SharedSettings& s) -> browser_core::Expected<void> {
          change(s);
          return {};
        }));
  }

  void signIn(const std::string& token = "tok-1") {
    ASSERT_TRUE(identity->setToken(base::SecureString(token)));
  }

  browser_core::RuntimeState runtime() const { return store.runtime().value(); }
  double now() const { return clock.unix_millis(); }
};

}  // namespace qv::browser_provider::testing
