/*
 * Covers what a pass does once a token is stored: it fetches account and servers, picks an exit,
 * takes a credential, checks the connection, publishes the runtime record and returns policy,
 * credential and renewal time. A test changes one or two inputs, such as settings, trigger, script
 * or clock, and compares both the record and the returned result. Tests with independent cases
 * build a world for each; the others run their cases through one engine, so the order of those
 * cases matters.
 */
#include "qv/browser_provider/engine.hpp"

#include <gtest/gtest.h>

#include "engine_fakes.hpp"

namespace qv::browser_provider {
namespace {

using browser_core::BrowserAPIError;
using browser_core::BrowserFailure;
using browser_core::ConnectionStatus;
using browser_core::PairingStart;
using browser_core::QVError;
using browser_core::SharedSettings;
using browser_core::TransportError;
using testing::credential;
using testing::exit_server;

// What the engine publishes as its error when the catalogue has no available exit.
constexpr const char* kNoExit = "No available proxy exit. Refresh locations and try again.";

// A signed-in engine whose service answers one catalogue and whose exits hand out one
// credential for "de-1".
struct ProxyEngine : ::testing::Test {
  testing::EngineWorld world;

  // Stops before the first pass, so that a test can still prepare files and counters for the
  // engine to find.
  void SetUp() override {
    world.signIn();
    world.services->catalogues = {
        std::vector<browser_core::Server>{exit_server("de-1"), exit_server("fr-1")}};
    // Mode 3 differs from the 6 that the default preferences ask for, so a mode of 6 in the record
    // can't have come from the credential.
    world.exits->credentials = {credential("de-1", 3, "pw-1", world.now() + 3'600'000)};
    world.edit([](SharedSettings& s) { s.desired = true; });
    world.make();
  }

  // Connected once, then the fakes' call logs cleared.
  void connect() {
    // A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_TRUE(world.apply(Trigger::settings).credential);
    world.services->calls.clear();
    world.exits->calls.clear();
    world.probe->passwords.clear();
  }
};

TEST_F(ProxyEngine, FirstApplyFetchesChecksAndIgnoresTheCountersItFinds) {
  // Files from an earlier run, and counters that a later pass would act on.
  ASSERT_TRUE(world.store.writeServers({exit_server("old")}));
  ASSERT_TRUE(world.store.writeAccount(browser_core::testing::account("old@example.com")));
  // A pass that acted on these would sign out and ask for a code; the token and the missing
  // `pairing` checked below show that it did neither.
  world.edit([](SharedSettings& s) {
    s.logoutSeq = 4;
    s.pairSeq = 2;
    s.checkSeq = 9;
  });
  // The check is the one thing that takes time here, so `connectMs` must be 120 and `connectedAt`
  // 120 ms after `before`.
  world.probe->takes = std::chrono::milliseconds(120);
  const double before = world.now();

  const auto result = world.apply(Trigger::settings);

  // A stored account and catalogue don't spare the first pass its fetches.
  EXPECT_EQ(world.services->calls, (std::vector<std::string>{"session", "servers"}));
  EXPECT_EQ(world.services->tokens.front(), "tok-1");
  EXPECT_EQ(world.exits->calls, (std::vector<std::string>{"credential de-1 6"}));
  EXPECT_EQ(world.probe->passwords.size(), 1u);
  EXPECT_TRUE(world.identity->token()) << "no sign-out on the first pass";
  // The stored "old" server is replaced by the fetched catalogue.
  EXPECT_EQ(world.store.servers().front().id, "de-1");

  const auto runtime = world.runtime();
  EXPECT_EQ(runtime.status, ConnectionStatus::connected);
  // The record names the settings revision that the pass has taken into account.
  EXPECT_EQ(runtime.appliedRev, world.store.settings().rev);
  EXPECT_EQ(runtime.ip, "203.0.113.9");
  EXPECT_EQ(runtime.latencyMs, 42);
  EXPECT_EQ(runtime.mode, 6);
  EXPECT_NEAR(*runtime.connectMs, 120, 0.01);
  EXPECT_NEAR(*runtime.connectedAt, before + 120, 0.01);
  EXPECT_FALSE(runtime.pairing);
  // `healthy` follows the passed check. The kill switch is on although the settings never set it.
  EXPECT_TRUE(result.policy.active && result.policy.healthy && !result.policy.paused);
  EXPECT_TRUE(result.policy.killSwitch);
  ASSERT_TRUE(result.credential);
  EXPECT_EQ(result.credential->password, "pw-1");
}

// Settings and network passes reuse a check up to a minute old; health, verify and a raised
// checkSeq demand a new one.
TEST_F(ProxyEngine, ASteadyConnectionIsCheckedOnlyWhenAskedOrAfterAMinute) {
  connect();
  const auto first = world.runtime();
  struct Case {
    const char* name;
    Trigger trigger;
    bool raiseCheckSeq;
    std::chrono::seconds later;
    bool checks;
  };
  // The cases share one connection, each starting from a check made just before it: after 30 s
  // that check still holds, after 61 s it doesn't.
  const Case cases[] = {
      {"settings within a minute", Trigger::settings, false, std::chrono::seconds(30), false},
      {"network within a minute", Trigger::network, false, std::chrono::seconds(0), false},
      {"health", Trigger::health, false, std::chrono::seconds(0), true},
      {"verify", Trigger::verify, false, std::chrono::seconds(0), true},
      {"raised checkSeq", Trigger::settings, true, std::chrono::seconds(0), true},
      {"settings after a minute", Trigger::settings, false, std::chrono::seconds(61), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.raiseCheckSeq) world.edit([](SharedSettings& s) { ++s.checkSeq; });
    world.clock.advance(c.later);
    world.probe->passwords.clear();
    // A fresh check resets the minute.
    const auto result = world.apply(c.trigger);
    // An exact count, so a second check within one pass would fail too.
    EXPECT_EQ(world.probe->passwords.size(), c.checks ? 1u : 0u);
    // Counted from connect() on, so it covers the earlier cases and the health passes between
    // them.
    EXPECT_EQ(world.services->count("session"), 0) << "no session fetch while steady";
    const auto runtime = world.runtime();
    EXPECT_EQ(runtime.status, ConnectionStatus::connected);
    // A repeated check must not restart the connection's time or replace the figure measured when
    // it was made.
    EXPECT_EQ(runtime.connectedAt, first.connectedAt);
    EXPECT_EQ(runtime.connectMs, first.connectMs);
    EXPECT_TRUE(result.credential);
    world.clock.advance(std::chrono::seconds(61));
    world.apply(Trigger::health);  // starts the next case with a fresh check
  }
}

TEST_F(ProxyEngine, AChangedFilterModeAnnouncesConnectingThenConnectsAnew) {
  connect();
  const auto first = world.runtime();
  std::optional<ConnectionStatus> seenDuringCheck;
  // Read from inside the check, because by the time apply() returns the record says connected
  // again.
  world.probe->during = [&] { seenDuringCheck = world.store.runtime()->status; };
  world.probe->takes = std::chrono::milliseconds(80);
  // Moves the clock on, so that the new `connectedAt` can't be mistaken for the first one.
  world.clock.advance(std::chrono::seconds(5));
  world.edit([](SharedSettings& s) {
    s.preferences.ads = false;
    s.preferences.malware = false;
  });
  // Taken from the edited preferences, so the test names no mode number of its own.
  const auto mode = world.store.settings().preferences.mode();
  // Were the modes equal, the pass would be a steady one and the rest would prove nothing.
  ASSERT_NE(mode, first.mode);
  world.exits->credentials = {credential("de-1", mode, "pw-2", world.now() + 3'600'000)};
  const double before = world.now();

  world.apply(Trigger::settings);

  EXPECT_EQ(seenDuringCheck, ConnectionStatus::connecting);
  const auto runtime = world.runtime();
  EXPECT_EQ(runtime.status, ConnectionStatus::connected);
  // Counted from this pass, including the 80 ms of the check, not from the first connection.
  EXPECT_NEAR(*runtime.connectedAt, before + 80, 0.01);
  EXPECT_NEAR(*runtime.connectMs, 80, 0.01);
  EXPECT_EQ(runtime.mode, mode);
  EXPECT_EQ(world.exits->calls.back(), "credential de-1 " + std::to_string(mode));
}

// An unavailable or unknown selection falls back to the first available server in catalogue order:
// with de-1 and fr-1 down and fr-1 selected, nl-1 is used.
TEST_F(ProxyEngine, TheExitIsTheSelectedAvailableOneElseTheFirstAvailable) {
  struct Case {
    const char* name;
    std::vector<browser_core::Server> catalogue;
    std::optional<std::string> selected;
    std::optional<std::string> used;  // none: no exit
  };
  const Case cases[] = {
      {"selected", {exit_server("de-1"), exit_server("fr-1")}, "fr-1", "fr-1"},
      {"selected unavailable",
       {exit_server("de-1", false), exit_server("fr-1", false), exit_server("nl-1")},
       "fr-1",
       "nl-1"},
      {"none selected", {exit_server("de-1", false), exit_server("fr-1")}, std::nullopt, "fr-1"},
      {"unknown selection", {exit_server("de-1")}, "xx-9", "de-1"},
      {"none available", {exit_server("de-1", false)}, "de-1", std::nullopt},
      {"empty catalogue", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EngineWorld w;
    w.signIn();
    w.services->catalogues = {c.catalogue};
    // The "?" is a filler for the cases without an exit, where no credential is asked for.
    w.exits->credentials = {credential(c.used.value_or("?"), 6, "pw", w.now() + 3'600'000)};
    w.edit([&](SharedSettings& s) {
      s.desired = true;
      s.selected = c.selected;
    });
    w.make();
    // The second pass shows that the choice is stable and that a fallback was not saved as the
    // user's selection.
    for (int pass = 0; pass < 2; ++pass) {
      const auto result = w.apply(Trigger::settings);
      EXPECT_EQ(w.store.settings().selected, c.selected) << "the selection is left alone";
      if (c.used) {
        EXPECT_EQ(w.exits->calls.back(), "credential " + *c.used + " 6");
        EXPECT_TRUE(result.credential);
      } else {
        EXPECT_TRUE(w.exits->calls.empty());
        EXPECT_EQ(w.runtime().status, ConnectionStatus::blocked);
        EXPECT_EQ(w.runtime().error, kNoExit);
        // Protection stays wanted though nothing can carry it: active but not healthy, which the
        // kill switch, on by default, turns into blocked.
        EXPECT_TRUE(result.policy.active);
        // No renewal time either: a missing exit is not retried on a timer, unlike a failed fetch.
        EXPECT_FALSE(result.policy.healthy || result.credential || result.renewAt);
      }
    }
  }
}

// An unset kill switch counts as on, both in the status and in the returned policy.
TEST_F(ProxyEngine, WithoutAnExitTheKillSwitchDecidesBetweenBlockedAndUnprotected) {
  world.services->catalogues = {std::vector<browser_core::Server>{exit_server("de-1", false)}};
  const std::pair<std::optional<bool>, ConnectionStatus> cases[] = {
      {std::nullopt, ConnectionStatus::blocked},
      {true, ConnectionStatus::blocked},
      {false, ConnectionStatus::unprotected},
  };
  for (const auto& [killSwitch, status] : cases) {
    world.edit([&](SharedSettings& s) { s.preferences.killSwitch = killSwitch; });
    const auto result = world.apply(Trigger::settings);
    EXPECT_EQ(world.runtime().status, status);
    EXPECT_EQ(result.policy.killSwitch, killSwitch.value_or(true));
  }
}

TEST_F(ProxyEngine, TheSystemVpnPausesUnlessOverridden) {
  connect();
  world.probe->answers = {unexpected(BrowserFailure(QVError("Exit IP verification failed.")))};
  // Checks at once in spite of the recent check, since the trigger is health.
  world.apply(Trigger::health);  // leaves an error behind
  ASSERT_TRUE(world.runtime().error);
  // Working answers again, so that the paused state below comes from the VPN and not from the
  // failing check.
  world.exits->credentials = {credential("de-1", 3, "pw-1", world.now() + 3'600'000)};
  world.probe->answers = {ProbeAnswer{"203.0.113.9", 40}};

  // Unset and an explicit false are different settings, but both leave the VPN in charge.
  for (const std::optional<bool> override : {std::optional<bool>{}, std::optional<bool>{false}}) {
    world.edit([&](SharedSettings& s) { s.preferences.vpnOverride = override; });
    world.exits->calls.clear();
    const auto result = world.apply(Trigger::network, true);
    EXPECT_TRUE(world.exits->calls.empty()) << "no credential while paused";
    EXPECT_EQ(world.runtime().status, ConnectionStatus::paused);
    // Pausing also clears the error that the failed check had left.
    EXPECT_FALSE(world.runtime().error);
    EXPECT_TRUE(result.policy.active && result.policy.paused);
    EXPECT_FALSE(result.credential);
  }
  // The VPN is still reported as active; the override alone lets the engine connect beside it.
  world.edit([](SharedSettings& s) { s.preferences.vpnOverride = true; });
  const auto result = world.apply(Trigger::network, true);
  EXPECT_EQ(world.runtime().status, ConnectionStatus::connected);
  EXPECT_TRUE(result.credential);
}

TEST_F(ProxyEngine, TurningProtectionOffClosesTheLeaseAndKeepsTheLastFigures) {
  connect();
  const auto connected = world.runtime();
  world.edit([](SharedSettings& s) { s.desired = false; });
  const auto result = world.apply(Trigger::settings);
  // A close without a reset: the token stays, unlike at sign-out.
  EXPECT_EQ(world.exits->calls, (std::vector<std::string>{"close"}));
  const auto runtime = world.runtime();
  EXPECT_EQ(runtime.status, ConnectionStatus::disconnected);
  // What describes a live connection is cleared, while the figures of the last one remain below.
  EXPECT_FALSE(runtime.ip || runtime.connectedAt || runtime.error);
  EXPECT_EQ(runtime.latencyMs, connected.latencyMs);
  EXPECT_EQ(runtime.connectMs, connected.connectMs);
  EXPECT_EQ(runtime.mode, connected.mode);
  EXPECT_FALSE(result.policy.active || result.credential || result.renewAt);
}

TEST_F(ProxyEngine, VerifyOpensAFreshCredentialWhenTheCheckFails) {
  connect();
  const auto broken = BrowserResult<ProbeAnswer>(
      unexpected(BrowserFailure(QVError("Exit IP verification failed."))));
  // One credential for each step of the pass: credential() takes pw-1, and open() takes pw-2 after
  // the check of pw-1 has failed.
  world.exits->credentials = {credential("de-1", 3, "pw-1", world.now() + 3'600'000),
                              credential("de-1", 3, "pw-2", world.now() + 3'600'000)};
  world.probe->answers = {broken, ProbeAnswer{"203.0.113.9", 30}};
  auto result = world.apply(Trigger::verify);
  EXPECT_EQ(world.exits->calls, (std::vector<std::string>{"credential de-1 6", "open de-1 6"}));
  EXPECT_EQ(world.probe->passwords, (std::vector<std::string>{"pw-1", "pw-2"}));
  ASSERT_TRUE(result.credential);
  EXPECT_EQ(result.credential->password, "pw-2");
  EXPECT_EQ(world.runtime().status, ConnectionStatus::connected);

  // One entry, so each check from here on fails. The credential script is down to pw-2, which
  // answers both requests.
  world.probe->answers = {broken};
  result = world.apply(Trigger::verify);
  // The log was not cleared: two checks from the first verify and two from this one. After the
  // fresh credential fails there is no third try.
  EXPECT_EQ(world.probe->passwords.size(), 4u);
  EXPECT_FALSE(result.credential);
  EXPECT_EQ(world.runtime().status, ConnectionStatus::blocked);
  EXPECT_EQ(world.runtime().error, "Exit IP verification failed.");
}

TEST_F(ProxyEngine, WithoutATokenTheRecordGoesBackToItsDefaultsButKeepsErrorAndCode) {
  connect();
  world.probe->answers = {unexpected(BrowserFailure(QVError("Exit IP verification failed.")))};
  world.apply(Trigger::health);
  world.services->starts = {
      PairingStart{"dev", "ABCD-EFGH", 600, 5, "https://quorvel.com/d?c=ABCD"}};
  world.edit([](SharedSettings& s) { ++s.pairSeq; });
  world.apply(Trigger::settings);  // a code is pending now
  // Taken straight from the identity, not through logoutSeq, so the pass finds the token missing
  // without a sign-out having run.
  ASSERT_TRUE(world.identity->setToken(std::nullopt));
  world.exits->calls.clear();

  const auto result = world.apply(Trigger::network);
  // A reset without a close, where turning protection off closes without a reset.
  EXPECT_EQ(world.exits->calls, (std::vector<std::string>{"reset"}));
  const auto runtime = world.runtime();
  EXPECT_EQ(runtime.status, ConnectionStatus::disconnected);
  // The last figures go too, while turning protection off keeps latency, connect time and mode.
  EXPECT_FALSE(runtime.ip || runtime.latencyMs || runtime.connectMs || runtime.connectedAt ||
               runtime.mode);
  EXPECT_EQ(runtime.appRequired, browser_core::AppRoute::signin);
  // The code outlives the lost token, so the user can still finish signing in with it.
  ASSERT_TRUE(runtime.pairing);
  EXPECT_EQ(runtime.pairing->userCode, "ABCD-EFGH");
  EXPECT_EQ(runtime.error, "Exit IP verification failed.");
  EXPECT_EQ(runtime.appliedRev, world.store.settings().rev);
  EXPECT_FALSE(result.policy.active || result.credential || result.renewAt);
}

// A refused token is dropped and ends the retries; any other failure here keeps it and asks for
// another pass. Transport details are replaced by a fixed sentence, while the other three failures
// show their own message.
TEST_F(ProxyEngine, FailuresShowTheirMessageAndRetryUnlessTheTokenWasRefused) {
  struct Case {
    const char* name;
    BrowserFailure failure;
    std::string message;
    bool retry;
  };
  const Case cases[] = {
      {"refused token", BrowserAPIError::unauthorized("Your session has ended."),
       "Your session has ended.", false},
      {"service failure", BrowserAPIError::failed("Service unavailable.", 503),
       "Service unavailable.", true},
      {"record check", QVError("Invalid server catalog."), "Invalid server catalog.", true},
      {"transport", TransportError{"Could not resolve host"},
       "The protected connection check failed.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EngineWorld w;
    w.signIn();
    // The session is the first thing fetched, so the pass fails before the catalogue, a credential
    // or a check.
    w.services->sessions = {unexpected(c.failure)};
    w.edit([](SharedSettings& s) {
      // Protection wanted with the kill switch off: a failure then shows as unprotected rather
      // than blocked.
      s.desired = true;
      s.preferences.killSwitch = false;
    });
    // Put there so that its removal after a refused token can be seen.
    ASSERT_TRUE(w.store.writeAccount(browser_core::testing::account("ada@example.com")));
    w.make();
    const auto result = w.apply(Trigger::settings);
    const auto runtime = w.runtime();
    EXPECT_EQ(runtime.error, c.message);
    EXPECT_EQ(runtime.status, ConnectionStatus::unprotected);
    // The settings count as applied even though the pass failed.
    EXPECT_EQ(runtime.appliedRev, w.store.settings().rev);
    EXPECT_TRUE(result.policy.active);
    EXPECT_FALSE(result.policy.healthy || result.credential);
    if (c.retry) {
      // Thirty seconds from now in milliseconds. It compares exactly because no check ran to move
      // the clock.
      EXPECT_EQ(result.renewAt, w.now() + 30'000);
      EXPECT_TRUE(w.identity->token());
      EXPECT_FALSE(runtime.appRequired);
    } else {
      // Trying again with the same token can't help, so the app is sent to the sign-in.
      EXPECT_FALSE(result.renewAt);
      EXPECT_FALSE(w.identity->token());
      EXPECT_FALSE(w.store.account());
      EXPECT_EQ(runtime.appRequired, browser_core::AppRoute::signin);
    }
  }
}

// The catalogue is fetched even with protection off, so its failure is still shown. With nothing
// to restore there is no 30-second retry, and the kill switch does not block.
TEST_F(ProxyEngine, AFailureWithProtectionOffIsDisconnectedWithoutRetry) {
  world.edit([](SharedSettings& s) { s.desired = false; });
  world.services->catalogues = {unexpected(BrowserFailure(BrowserAPIError::failed("Busy.", 503)))};
  const auto result = world.apply(Trigger::settings);
  EXPECT_EQ(world.runtime().status, ConnectionStatus::disconnected);
  EXPECT_EQ(world.runtime().error, "Busy.");
  EXPECT_FALSE(result.renewAt || result.policy.active);
}

TEST_F(ProxyEngine, ALeaseBoundCredentialIsRenewedUpToFifteenSecondsEarly) {
  const double renewAt = world.now() + 3'600'000;
  auto leased = credential("de-1", 3, "pw-1", renewAt);
  // This marks the credential as bound to a lease, which is what makes the engine bring its
  // renewal forward.
  leased.leaseVersion = 1;
  // Both ends of the range: 0 leaves `renewAt` as it is, 14.999 moves it 14,999 ms earlier.
  for (const double jitter : {0.0, 14.999}) {
    world.random->jitter = jitter;
    world.exits->credentials = {leased};
    EXPECT_NEAR(*world.apply(Trigger::renew).renewAt, renewAt - jitter * 1000, 0.01);
  }
  // No lease version this time. The random source would still give 14.999, yet the renewal time
  // stays unshifted.
  world.exits->credentials = {credential("de-1", 3, "pw-1", renewAt)};
  EXPECT_NEAR(*world.apply(Trigger::renew).renewAt, renewAt, 0.01);
  // A renew pass asks the exits through renew(), where settings passes use credential().
  EXPECT_EQ(world.exits->calls.back(), "renew de-1 6");
}

TEST_F(ProxyEngine, LoweredCountersSignNobodyOutAndStartNothing) {
  // Set before the first pass, which adopts them without acting.
  world.edit([](SharedSettings& s) {
    s.logoutSeq = 5;
    s.pairSeq = 5;
    s.pairCancelSeq = 5;
    s.refreshSeq = 5;
  });
  connect();
  // The settings file lost: read as the defaults, then rewritten by the app.
  std::filesystem::remove(world.store.directory() / "settings.json");
  // The edit starts from the defaults, so the counters drop from 5 to 0. Protection has to be
  // asked for again, as that setting was lost with the file.
  world.edit([](SharedSettings& s) { s.desired = true; });
  world.apply(Trigger::settings);
  // A test for "changed" instead of "raised" would have signed the user out here.
  EXPECT_TRUE(world.identity->token());
  EXPECT_EQ(world.services->count("signOut"), 0);
  EXPECT_EQ(world.services->count("start"), 0);
  EXPECT_EQ(world.runtime().status, ConnectionStatus::connected);

  // The lowered values are adopted: a later rise by one acts.
  world.edit([](SharedSettings& s) { s.logoutSeq = 1; });
  // 1 is still below the old 5, so it counts as a rise only because the engine took over the 0.
  world.apply(Trigger::settings);
  EXPECT_EQ(world.services->count("signOut"), 1);
  EXPECT_FALSE(world.identity->token());
}

}  // namespace
}  // namespace qv::browser_provider
