/*
 * Drives the device-code sign-in and the sign-out through single passes of an engine with scripted
 * clients. Raising a counter in the settings and running a settings pass starts a code, cancels it
 * or signs out; a pairPoll pass asks the website about the pending code. The fixture begins
 * without a token and has its first pass behind it. Tests then read the runtime record, the
 * scheduled polls and the call logs, clearing a log where an earlier step would blur the result.
 */
#include <gtest/gtest.h>

#include "engine_fakes.hpp"
#include "qv/browser_provider/engine.hpp"

namespace qv::browser_provider {
namespace {

using browser_core::ConnectionStatus;
using browser_core::PairingFailure;
using browser_core::PairingPoll;
using browser_core::PairingStart;
using browser_core::QVError;
using browser_core::SharedSettings;
using browser_core::TransportError;
using testing::credential;
using testing::exit_server;

// Both times are in seconds, while the runtime record keeps the expiry in milliseconds.
PairingStart code(std::int64_t expiresIn, std::int64_t interval) {
  return PairingStart{"device-code-1", "WXYZ-1234", expiresIn, interval,
                      "https://quorvel.com/activate?code=WXYZ-1234"};
}

// A signed-out engine past its first pass, so that its counters act.
struct EngineSignIn : ::testing::Test {
  testing::EngineWorld world;

  void SetUp() override {
    // Catalogue and credential are scripted up front, so that an approval can go on to connect
    // without further setup.
    world.services->catalogues = {std::vector<browser_core::Server>{exit_server("de-1")}};
    world.exits->credentials = {credential("de-1", 3, "pw-1", world.now() + 3'600'000)};
    world.edit([](SharedSettings& s) { s.desired = true; });
    world.make();
    // Adopts pairSeq at its present value; otherwise the first rise in askForCode() would be taken
    // as already there and start nothing.
    world.apply(Trigger::settings);
  }

  void askForCode(PairingStart start) {
    world.services->starts = {start};
    // A rise is what starts a code, so the counter goes up by one rather than to a fixed value. A
    // code still pending is replaced.
    world.edit([](SharedSettings& s) { ++s.pairSeq; });
    world.apply(Trigger::settings);
  }

  // Asks at once without moving the clock: the engine polls when triggered, whether or not the
  // interval has passed.
  void poll() { world.apply(Trigger::pairPoll); }
};

TEST_F(EngineSignIn, AStartedCodeIsPublishedAndPolledAtItsInterval) {
  // The virtual clock stands still during the pass, so the expiry compares exactly: 600 s after
  // this moment.
  const double asked = world.now();
  askForCode(code(600, 5));
  const auto runtime = world.runtime();
  ASSERT_TRUE(runtime.pairing);
  EXPECT_EQ(runtime.pairing->userCode, "WXYZ-1234");
  EXPECT_EQ(runtime.pairing->verificationURL, "https://quorvel.com/activate?code=WXYZ-1234");
  EXPECT_DOUBLE_EQ(runtime.pairing->expiresAt, asked + 600'000);
  EXPECT_FALSE(runtime.error);
  // A pending code does not count as signed in.
  EXPECT_EQ(runtime.appRequired, browser_core::AppRoute::signin);
  EXPECT_EQ(world.scheduled, (std::vector<std::pair<Trigger, double>>{{Trigger::pairPoll, 5}}));
  EXPECT_EQ(world.services->deviceNames,
            std::vector<std::string>{"Quorvel VPN \u2014 Safari on macOS"});
}

// The answered interval wins over the code's, and the result is kept between one second and the
// time the code has left. With a code of 5 s, an answer of 10 gives 10, 0 gives 1, and 900 is cut
// to the 600 s of life.
TEST_F(EngineSignIn, PollsFollowTheWebsitesIntervalElseTheCodesAtLeastASecondApart) {
  struct Case {
    const char* name;
    std::int64_t codeInterval;
    std::optional<std::int64_t> answered;
    double next;
  };
  const Case cases[] = {
      {"no interval answered", 5, std::nullopt, 5}, {"interval answered", 5, 10, 10},
      {"a code interval of 0", 0, std::nullopt, 1}, {"an answered interval of 0", 5, 0, 1},
      {"beyond the code's life", 5, 900, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new code for each case, so all 600 s are left when it is polled.
    askForCode(code(600, c.codeInterval));
    world.services->polls = {PairingPoll{PairingPoll::pending{c.answered}}};
    // Drops the poll that the start itself scheduled, leaving the one under test.
    world.scheduled.clear();
    poll();
    EXPECT_EQ(world.scheduled,
              (std::vector<std::pair<Trigger, double>>{{Trigger::pairPoll, c.next}}));
    EXPECT_TRUE(world.runtime().pairing);
  }
}

TEST_F(EngineSignIn, APollEndsTheCodeWhenExpiredEndedOrWithoutOne) {
  poll();  // no code: nothing is asked
  EXPECT_EQ(world.services->count("poll"), 0);
  EXPECT_TRUE(world.scheduled.empty());

  askForCode(code(600, 5));
  // Exactly the code's lifetime: it counts as expired on reaching the limit, not just beyond it.
  world.clock.advance(std::chrono::seconds(600));
  poll();
  EXPECT_EQ(world.services->count("poll"), 0) << "an expired code asks nobody";
  EXPECT_FALSE(world.runtime().pairing);
  EXPECT_EQ(world.runtime().error, "Sign-in code expired. Please try again.");

  askForCode(code(600, 5));
  world.services->polls = {PairingPoll{PairingPoll::ended{}}};
  world.scheduled.clear();
  poll();
  EXPECT_FALSE(world.runtime().pairing);
  EXPECT_EQ(world.runtime().error, "Sign-in was cancelled or expired.");
  EXPECT_TRUE(world.scheduled.empty());

  askForCode(code(600, 5));
  world.edit([](SharedSettings& s) { ++s.pairCancelSeq; });
  world.apply(Trigger::settings);
  EXPECT_FALSE(world.runtime().pairing);
  poll();
  // The one poll counted is the one answered with `ended` above; the expired and the cancelled
  // code added none.
  EXPECT_EQ(world.services->count("poll"), 1) << "a cancelled code is not polled";
}

// The website's own message is shown, while a transport failure shows none and also clears the
// message left by the case before it.
TEST_F(EngineSignIn, AFailedPollKeepsTheCodeAndTriesAgain) {
  askForCode(code(600, 5));
  const std::pair<PairingFailure, std::optional<std::string>> cases[] = {
      {QVError("Unexpected response from Quorvel."), "Unexpected response from Quorvel."},
      {TransportError{"Connection refused"}, std::nullopt},
  };
  for (const auto& [failure, shown] : cases) {
    world.services->polls = {unexpected(failure)};
    world.scheduled.clear();
    poll();
    EXPECT_EQ(world.runtime().error, shown);
    EXPECT_TRUE(world.runtime().pairing);
    // A failed poll brings no interval, so the code's own 5 s apply.
    EXPECT_EQ(world.scheduled, (std::vector<std::pair<Trigger, double>>{{Trigger::pairPoll, 5}}));
  }
}

// A QVError is shown in its own words, a transport failure as a fixed sentence without the network
// detail. The second case starts with no code, since the first has dropped it.
TEST_F(EngineSignIn, AFailedStartShowsWhyAndSchedulesNothing) {
  askForCode(code(600, 5));  // a pending code that the failed start drops
  const std::pair<PairingFailure, std::string> cases[] = {
      {QVError("Invalid sign-in destination."), "Invalid sign-in destination."},
      {TransportError{"Could not resolve host"}, "Unable to start sign-in. Try again."},
  };
  for (const auto& [failure, shown] : cases) {
    world.services->starts = {unexpected(failure)};
    world.scheduled.clear();
    world.edit([](SharedSettings& s) { ++s.pairSeq; });
    world.apply(Trigger::settings);
    EXPECT_EQ(world.runtime().error, shown);
    EXPECT_FALSE(world.runtime().pairing);
    EXPECT_TRUE(world.scheduled.empty());
  }
}

TEST_F(EngineSignIn, AnApprovalStoresTheTokenAndConnectsInTheSamePass) {
  // Left by another sign-in. Were it kept, the pass could take the new token's account as known
  // and skip the session.
  ASSERT_TRUE(world.store.writeAccount(browser_core::testing::account("stale@example.com")));
  askForCode(code(600, 5));
  world.services->polls = {PairingPoll{PairingPoll::approved{"tok-new"}}};
  world.services->calls.clear();
  world.services->tokens.clear();
  // The first fetch fails and later ones succeed, which splits the approval from the connection
  // into two passes.
  world.services->sessions = {
      unexpected(browser_core::BrowserFailure(browser_core::BrowserAPIError::failed("Busy.", 503))),
      browser_core::testing::account("ada@example.com")};

  poll();  // the account file goes, so the session is fetched, fails here
  EXPECT_FALSE(world.store.account());
  EXPECT_EQ(world.services->calls, (std::vector<std::string>{"poll", "session"}));
  EXPECT_EQ(world.services->tokens, std::vector<std::string>{"tok-new"});
  // The code is used up although the pass failed, because the token is already stored.
  EXPECT_FALSE(world.runtime().pairing);

  world.services->calls.clear();
  poll();  // nothing pending any more; the retry fetches and connects
  // No "poll" in the list, even though the trigger was pairPoll.
  EXPECT_EQ(world.services->calls, (std::vector<std::string>{"session", "servers"}));
  EXPECT_EQ(world.runtime().status, ConnectionStatus::connected);
  EXPECT_FALSE(world.runtime().appRequired);
}

TEST_F(EngineSignIn, SignOutClosesTheLeaseTellsTheWebsiteAndForgetsEverything) {
  struct Case {
    const char* name;
    bool token;
    bool websiteAccepts;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"accepted", true, true, std::nullopt},
      {"refused by the website", true, false,
       "Signed out locally. The device session could not be updated; manage it on the Quorvel "
       "website."},
      {"no token", false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a world of its own, as the sign-out deletes the identity file the next one
    // would start from.
    testing::EngineWorld w;
    w.signIn("tok-9");
    w.services->catalogues = {std::vector<browser_core::Server>{exit_server("de-1")}};
    w.exits->credentials = {credential("de-1", 3, "pw-1", w.now() + 3'600'000)};
    w.services->starts = {code(600, 5)};
    w.edit([](SharedSettings& s) { s.desired = true; });
    w.make();
    w.apply(Trigger::settings);
    // Shows that there is an identity to delete, so the missing file checked below means
    // something.
    ASSERT_TRUE(w.identity->deviceKey());
    // Removed after connecting, so there is still a lease to close but no token to tell the
    // website with.
    if (!c.token) {
      ASSERT_TRUE(w.identity->setToken(std::nullopt));
    }
    w.services->signOutAnswer = c.websiteAccepts;
    w.services->calls.clear();
    w.services->tokens.clear();
    w.exits->calls.clear();

    w.edit([](SharedSettings& s) { ++s.logoutSeq; });
    const auto result = w.apply(Trigger::settings);

    // The close has to come before the resets. The exact list also pins their number, which is the
    // same with and without a token.
    EXPECT_EQ(w.exits->calls, (std::vector<std::string>{"close", "reset", "reset"}));
    EXPECT_EQ(w.services->count("signOut"), c.token ? 1 : 0);
    EXPECT_EQ(w.services->tokens,
              c.token ? std::vector<std::string>{"tok-9"} : std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(w.identity->file()));
    EXPECT_FALSE(w.store.account());
    // The catalogue is written as an empty list; its file is not removed.
    EXPECT_EQ(browser_core::testing::slurp(w.store.directory() / "servers.json"), "[]");
    const auto runtime = w.runtime();
    // A refusal by the website adds this message but holds nothing back: everything local is gone
    // in all three cases.
    EXPECT_EQ(runtime.error, c.error);
    EXPECT_EQ(runtime.appRequired, browser_core::AppRoute::signin);
    EXPECT_EQ(runtime.status, ConnectionStatus::disconnected);
    EXPECT_FALSE(result.credential);
  }
}

}  // namespace
}  // namespace qv::browser_provider
