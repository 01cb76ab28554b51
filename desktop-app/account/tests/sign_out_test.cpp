// Sign-out, the session check and the device watch against the local service's account side,
// with the real user keychain (sealed files) and the recording host.

#include "qv/account/sign_out.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "account_fixture.hpp"
#include "log_capture.hpp"
#include "qv/account/account_check.hpp"
#include "qv/account/device_watch.hpp"
#include "qv/account/session.hpp"
#include "qv/base/log.hpp"
#include "qv/native_vpn/keychain_token.hpp"
#include "virtual_clock.hpp"

namespace qv::account::testing {
namespace {

using namespace std::chrono_literals;
using Call = RecordingHost::Call;

const std::string kBeaEmail = "bea@example.com";
const std::string kBeaPassword = "battery staple";

std::unique_ptr<AccountWorld> seeded_world(AccountWorld::Options options = {},
                                           const std::string& name = "Bea Example") {
  auto world = std::make_unique<AccountWorld>(options);
  // The name given here comes back as the profile's full name, which the session check tests read.
  world->service().seed_user({.email = kBeaEmail, .password = kBeaPassword, .name = name});
  return world;
}

// Signs in, then forgets what the sign-in recorded.
void sign_in(AccountWorld& world) {
  // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // as well.
  ASSERT_TRUE(world.password_sign_in(kBeaEmail, kBeaPassword));
  world.host.clear();
  // Request counts and wait_for_requests(1) in the tests below start from zero because of this.
  world.service().clear_requests();
}

// Counts the requests to one exact path since the last clear_requests, whatever their method.
std::size_t requests_to(AccountWorld& world, const std::string& path) {
  const auto all = world.service().requests();
  return static_cast<std::size_t>(
      std::ranges::count(all, path, &qv::local_service::RecordedRequest::path));
}

// ---- sign-out ----

TEST(SignOutTest, EndsTheSessionEverywhereInOrder) {
  const struct {
    const char* name;
    bool signed_in;
    std::optional<SignOutReason> reason;
  } cases[] = {
      {"signed out, no reason", false, std::nullopt},
      {"signed out, device removed", false, SignOutReason::DeviceRemoved},
      {"no reason", true, std::nullopt},
      {"device removed", true, SignOutReason::DeviceRemoved},
      {"session ended", true, SignOutReason::SessionEnded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto world = seeded_world();
    if (c.signed_in) {
      ASSERT_NO_FATAL_FAILURE(sign_in(*world));
    }
    // Empty in the cases that start signed out; the comparisons with it still hold there, as
    // nothing is kept at any time.
    const std::string token = world->kept_token();
    // A used code, an open website sign-in and details are planted first, so that the checks below
    // can show which of them the sign-out clears.
    world->account().claim_code("used-code");
    (void)world->account().begin_website_sign_in();
    world->account().set_details(Details{"Bea", "Plus"});
    bool kept_while_vpn_stopped = false;
    // Runs inside the host's vpn_sign_out call, the one moment when the order can be seen: the
    // keychain must still hold the token and the website must not have been told. The flag starts
    // as false, so the test also fails if the hook never runs.
    world->host.during_vpn_sign_out = [&] {
      kept_while_vpn_stopped =
          world->kept_token() == token && requests_to(*world, "/api/auth/desktop-signout") == 0;
    };

    auto signed_out = run(account_sign_out(world->host, world->account(), c.reason));
    ASSERT_TRUE(signed_out) << signed_out.error().text();
    EXPECT_TRUE(kept_while_vpn_stopped) << "the VPN side runs before the store and the website";

    // These four calls come in this order whether or not anyone was signed in, so a sign-out with
    // no session still stops the VPN and updates the window.
    std::vector<Call> expected = {{"vpn_sign_out", "", ""},
                                  {"vpn_signed_out", "", ""},
                                  {"emit", "account-changed", "null"},
                                  {"check_in", "force sign-out", ""}};
    if (c.reason) {
      // The signed-out event comes last and only with a reason; its payload is a JSON string,
      // hence the added quotes.
      expected.push_back(
          {"emit", "signed-out", "\"" + std::string(sign_out_reason_name(*c.reason)) + "\""});
    }
    EXPECT_EQ(world->host.calls(), expected);
    EXPECT_FALSE(world->account().session());
    EXPECT_TRUE(world->kept_token().empty());
    // A code can be claimed once, so a second successful claim shows that the sign-out emptied the
    // list.
    EXPECT_TRUE(world->account().claim_code("used-code")) << "used codes are forgotten";
    EXPECT_FALSE(world->account().take_browser_sign_in());
    // Details go away only together with a session: those set in a signed-out world are still
    // there afterwards.
    EXPECT_EQ(world->account().details().has_value(), !c.signed_in);
    // With no session there is no token to hand in, so the website is not contacted.
    EXPECT_EQ(requests_to(*world, "/api/auth/desktop-signout"), c.signed_in ? 1u : 0u);
    EXPECT_EQ(world->account().take_sign_out_reason(), c.reason);
    EXPECT_EQ(world->account().take_sign_out_reason(), std::nullopt) << "read once";
    if (!c.signed_in) continue;

    const auto requests = world->service().requests();
    const auto& told = requests.back();
    EXPECT_EQ(told.method, "POST");
    // The token to be ended travels in the body, not as a bearer header.
    EXPECT_FALSE(told.headers.contains("authorization"));
    // Compared as text, which works because nlohmann::json writes object keys in sorted order:
    // deviceFingerprint before token.
    EXPECT_EQ(
        told.body,
        nlohmann::json({{"deviceFingerprint", world->account().device_info().device_fingerprint},
                        {"token", token}})
            .dump());
    // rfind with position 0 tests for a prefix. The token is refused by the service too, not
    // merely forgotten on this device.
    EXPECT_EQ(world->vpn_api_verdict(token).rfind("HTTP 401", 0), 0u);
  }
}

TEST(SignOutTest, UserCommandAnswersNullAndClearsAnEarlierReason) {
  auto world = seeded_world();
  ASSERT_NO_FATAL_FAILURE(sign_in(*world));
  // Stands for a reason left by an earlier sign-out. The user's own sign-out gives none and has to
  // erase this one, or it would be read later as the cause.
  world->account().set_sign_out_reason(SignOutReason::SessionEnded);
  auto answered = run(in_app::sign_out(world->host, world->account()));
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(*answered, nullptr);
  EXPECT_TRUE(world->host.events("signed-out").empty());
  EXPECT_EQ(world->account().take_sign_out_reason(), std::nullopt);
}

TEST(SignOutTest, FailingWebsiteStillSignsOutLocally) {
  qv::local_service::ScriptedAnswer hang;
  hang.hang = true;
  const struct {
    const char* name;
    std::optional<qv::local_service::ScriptedAnswer> answer;  // none: nothing listens
    std::string error_start;
  } cases[] = {
      {"500", qv::local_service::ScriptedAnswer{.status = 500, .body = R"({"detail":"down"})"},
       "HTTP 500: down"},
      {"unreachable", std::nullopt, "request failed: "},
      {"hanging", hang, "request failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld::Options options;
    // Bounds the hanging case to about three seconds of real time.
    options.total_timeout = 3s;
    if (!c.answer) options.base_url = "https://127.0.0.1:9";
    auto world = seeded_world(options);
    if (c.answer) {
      ASSERT_NO_FATAL_FAILURE(sign_in(*world));
      world->service().script("POST", "/api/auth/desktop-signout", *c.answer);
    } else {
      // With nothing listening a password sign-in cannot work, so a locally made token is adopted
      // directly to get a session.
      const std::string token = make_token(desktop_claims("u1", kNow + kDay));
      ASSERT_TRUE(run(adopt_token(world->account(), base::SecureString(token))));
    }
    const std::string token = world->kept_token();
    auto signed_out =
        run(account_sign_out(world->host, world->account(), SignOutReason::SessionEnded));
    // The caller learns that the website was not told, but the local sign-out is not undone:
    // session, keychain item and events below are as after a success.
    ASSERT_FALSE(signed_out);
    EXPECT_TRUE(signed_out.error().is<AppError::Api>());
    EXPECT_EQ(signed_out.error().text().rfind(c.error_start, 0), 0u) << signed_out.error().text();
    // Error texts can be shown or logged, so the token must not appear in them.
    EXPECT_EQ(signed_out.error().text().find(token), std::string::npos);
    EXPECT_FALSE(world->account().session());
    EXPECT_TRUE(world->kept_token().empty());
    EXPECT_EQ(world->host.events("account-changed"), std::vector<std::string>{"null"});
    EXPECT_EQ(world->host.events("signed-out"), std::vector<std::string>{"\"session_ended\""});
    // Reads the reason without taking it, so it stays available after the failure.
    EXPECT_EQ(world->account().sign_out_reason(), SignOutReason::SessionEnded);
  }
}

TEST(SignOutTest, WebsiteEchoingTheTokenDoesNotPutItInTheError) {
  auto world = seeded_world();
  ASSERT_NO_FATAL_FAILURE(sign_in(*world));
  const std::string token = world->kept_token();
  // The answer repeats the token in its detail text. The error keeps the rest of that text and
  // puts [token] in its place.
  world->service().script(
      "POST", "/api/auth/desktop-signout",
      {.status = 400, .body = nlohmann::json({{"detail", "bad token " + token}}).dump()});
  auto signed_out = run(in_app::sign_out(world->host, world->account()));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().text(), "HTTP 400: bad token [token]");
}

TEST(SignOutTest, FailingKeychainDeleteStillTellsTheWebsite) {
  auto world = seeded_world();
  ASSERT_NO_FATAL_FAILURE(sign_in(*world));
  const std::string token = world->kept_token();
  // A keychain folder of another user: the sealed files refuse to touch it.
  const auto folder = world->place().folder;
  // Giving a folder to another user needs root rights, so this test fails at this line when run
  // without them.
  ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);

  auto signed_out = run(in_app::sign_out(world->host, world->account()));
  // Ownership is restored before the result is checked: a failing assertion would otherwise leave
  // the folder with the other user, and kept_token() below has to read it.
  ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), ::getegid()), 0);
  ASSERT_FALSE(signed_out);
  // The keychain failure is what the caller gets, although the later steps ran and the website
  // accepted its request.
  EXPECT_TRUE(signed_out.error().is<AppError::Credential>());
  EXPECT_EQ(signed_out.error().text().rfind("Keychain: ", 0), 0u) << signed_out.error().text();
  EXPECT_FALSE(world->account().session());
  EXPECT_EQ(world->kept_token(), token) << "the item stays behind";
  EXPECT_EQ(requests_to(*world, "/api/auth/desktop-signout"), 1u);
  EXPECT_EQ(world->vpn_api_verdict(token).rfind("HTTP 401", 0), 0u) << "but its token is dead";
  EXPECT_EQ(world->host.events("account-changed"), std::vector<std::string>{"null"});
}

TEST(SignOutTest, NativeLayerReadsTheKeptTokenUntilTheSignOut) {
  auto world = seeded_world();
  // One reader is made before the sign-in and used throughout. It must look into the keychain on
  // each call, since a value read at creation would stay empty after the sign-in.
  const auto read_token = native_vpn::keychain_token_reader(world->keychain());
  EXPECT_EQ(read_token(), std::nullopt);
  ASSERT_NO_FATAL_FAILURE(sign_in(*world));
  EXPECT_EQ(read_token(), std::string(world->account().token()->view()));
  ASSERT_TRUE(run(in_app::sign_out(world->host, world->account())));
  EXPECT_EQ(read_token(), std::nullopt);
}

// ---- session check ----

json::Json valid(const std::string& code, const std::string& status, const std::string& expires) {
  json::Json subscription = json::Json::object();
  subscription["planCode"] = code;
  subscription["status"] = status;
  subscription["expiresAt"] = expires;
  json::Json out = json::Json::object();
  out["type"] = "valid";
  out["subscription"] = std::move(subscription);
  return out;
}

TEST(AccountCheckTest, ReadsTheProfileAndAnnouncesChangedDetailsOnce) {
  auto world = seeded_world();
  auto none = run(in_app::account_check(world->host, world->account()));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, nullptr);
  EXPECT_TRUE(world->service().requests().empty()) << "signed out: nothing is sent";

  ASSERT_NO_FATAL_FAILURE(sign_in(*world));
  // A user without a plan is still a valid answer, with a null subscription; the name is stored
  // and the plan name stays unset.
  auto no_plan = run(in_app::account_check(world->host, world->account()));
  ASSERT_TRUE(no_plan) << no_plan.error().text();
  EXPECT_EQ(*no_plan, json::Json::parse(R"({"type": "valid", "subscription": null})"));
  EXPECT_EQ(world->service().requests().back().headers["authorization"],
            "Bearer " + world->kept_token());
  // The extra parentheses keep the preprocessor from splitting the braces at the comma into two
  // macro arguments.
  EXPECT_EQ(world->account().details(), (Details{"Bea Example", std::nullopt}));

  qv::local_service::ProfilePlan plan;
  world->service().set_profile_plan(kBeaEmail, plan);
  // Drops the event of the first check, which had announced the name, so that the count below
  // covers the new plan alone.
  world->host.clear();
  // The first round changes the plan name from none to Plus and emits one event; the second finds
  // equal details and emits nothing. Both return the full answer.
  for (int i = 0; i < 2; ++i) {
    auto checked = run(in_app::account_check(world->host, world->account()));
    ASSERT_TRUE(checked) << checked.error().text();
    EXPECT_EQ(*checked, valid("plus", "active", "2027-01-31T00:00:00Z"));
  }
  const auto changed = world->host.events("account-changed");
  ASSERT_EQ(changed.size(), 1u) << "an unchanged profile is announced once";
  const auto user = nlohmann::json::parse(changed[0]);
  EXPECT_EQ(user["fullName"], "Bea Example");
  EXPECT_EQ(user["planName"], "Plus");

  // A plan without an end date is accepted, and its expiresAt is an empty string, not null.
  plan.current_period_end.reset();
  world->service().set_profile_plan(kBeaEmail, plan);
  auto open_ended = run(in_app::account_check(world->host, world->account()));
  ASSERT_TRUE(open_ended);
  EXPECT_EQ(*open_ended, valid("plus", "active", ""));
}

TEST(AccountCheckTest, KeepsOnlyNamesWithMoreThanSpaces) {
  const struct {
    std::string sent;
    // A name of spaces alone counts as no name, but a real name is stored as sent, with its outer
    // spaces untrimmed.
    std::optional<std::string> kept;
  } cases[] = {{"   ", std::nullopt}, {" Bea Example ", " Bea Example "}};
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.sent + "\"");
    auto world = seeded_world({}, c.sent);
    ASSERT_NO_FATAL_FAILURE(sign_in(*world));
    ASSERT_TRUE(run(in_app::account_check(world->host, world->account())));
    EXPECT_EQ(world->account().details(), (Details{c.kept, std::nullopt}));
  }
}

TEST(AccountCheckTest, RefusalsAndBadProfilesChangeNothing) {
  auto world = seeded_world();
  ASSERT_NO_FATAL_FAILURE(sign_in(*world));
  // Gives the checks something to overwrite. The change mark this sets is taken right away, so
  // that no later event can stem from it.
  world->account().set_details(Details{"Old", "Old plan"});
  (void)world->account().take_details_changed();
  // Wraps a plan in an otherwise complete profile, so that a refusal can only be due to the plan.
  const auto profile = [](const nlohmann::json& plan) {
    return nlohmann::json(
               {{"success", true}, {"user", {{"email", kBeaEmail}, {"subscription", plan}}}})
        .dump();
  };
  // Has no currentPeriodEnd, which is optional; each of the four fields here is required, as the
  // loop below shows by removing them one at a time.
  const nlohmann::json full = {
      {"planName", "Plus"}, {"planCode", "plus"}, {"status", "active"}, {"daysRemaining", 3}};
  // The first member is the start of the expected error. Refused statuses have a fixed text, while
  // an unreadable body counts as a failed request.
  std::vector<std::pair<std::string, qv::local_service::ScriptedAnswer>> answers = {
      {"HTTP 401: Failed to fetch profile (401)", {.status = 401, .body = "{}"}},
      {"HTTP 500: Failed to fetch profile (500)", {.status = 500, .body = "{}"}},
      {"request failed: ", {.body = "not json"}},
  };
  // A missing field refuses the whole profile, even planCode or status, which the stored details
  // do not contain; nothing is stored in part.
  for (const char* key : {"daysRemaining", "planCode", "status", "planName"}) {
    nlohmann::json plan = full;
    plan.erase(key);
    answers.push_back({"request failed: ", {.body = profile(plan)}});
  }
  for (const auto& [error, answer] : answers) {
    SCOPED_TRACE(answer.body);
    world->service().script("GET", "/api/user/profile-data", answer);
    auto checked = run(in_app::account_check(world->host, world->account()));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text().rfind(error, 0), 0u) << checked.error().text();
    // This holds for the 401 as well: the check reports the refusal and leaves it to its caller to
    // end the session.
    EXPECT_TRUE(world->account().session()) << "a refusal does not sign out";
    EXPECT_EQ(world->account().details(), (Details{"Old", "Old plan"}));
  }
  // Checked once after the loop, so it covers all seven answers.
  EXPECT_TRUE(world->host.calls().empty());
}

TEST(AccountCheckTest, SignOutDuringTheRequestStoresAndEmitsNothing) {
  auto world = seeded_world();
  ASSERT_NO_FATAL_FAILURE(sign_in(*world));
  // The profile as it was when asked for, answered after the sign-out.
  qv::local_service::ScriptedAnswer held;
  // Keeps the check waiting while the sign-out on the other thread runs to its end.
  held.delay = 2s;
  held.body = R"({"success": true, "user": {"email": "bea@example.com", "fullName": "Bea",
      "subscription": {"planName": "Plus", "planCode": "plus", "status": "active",
      "currentPeriodEnd": "2027-01-31T00:00:00Z", "daysRemaining": 30}}})";
  world->service().script("GET", "/api/user/profile-data", held);
  std::thread signing_out([&] {
    // Once the profile request has arrived, the check has started with the old session; signing
    // out earlier would make it answer null without a request. The count of 1 relies on sign_in
    // having cleared the list.
    EXPECT_TRUE(world->service().wait_for_requests(1, 20s));
    auto out = run(account_sign_out(world->host, world->account(), std::nullopt));
    EXPECT_TRUE(out) << out.error().text();
  });
  auto checked = run(in_app::account_check(world->host, world->account()));
  signing_out.join();
  ASSERT_TRUE(checked) << checked.error().text();
  // The caller still gets the answer to its question. Only storing and announcing are skipped, as
  // the session they belonged to is gone.
  EXPECT_EQ(*checked, valid("plus", "active", "2027-01-31T00:00:00Z"));
  EXPECT_FALSE(world->account().details());
  // The one event is the sign-out's own null. A second one with a user would show the window an
  // account that is no longer signed in.
  EXPECT_EQ(world->host.events("account-changed"), std::vector<std::string>{"null"});
}

// ---- device watch ----

// A device watch on a virtual clock, run on the test's thread.
class DeviceWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AccountWorld::Options options;
    // The watch sleeps and times out on this clock, so a minute passes only when a test advances
    // it.
    options.clock = &clock_;
    world_ = seeded_world(options);
    ASSERT_NO_FATAL_FAILURE(sign_in(*world_));
    watch_.emplace(world_->host, world_->account());
    // The coroutine does not start here; it first runs when settle() or a clock advance drives
    // io_. The handler sets ended_ however run() ends, by return or by exception.
    asio::co_spawn(io_, watch_->run(stop_.token()), [this](std::exception_ptr) { ended_ = true; });
  }

  void TearDown() override {
    // The cancel takes effect only while the context is being driven, hence the settle below. The
    // coroutine uses watch_ and world_, so it has to be over before the fixture is destroyed.
    stop_.cancel();
    EXPECT_TRUE(settle([this] { return ended_; })) << "the stop signal ends the watch";
  }

  // Runs the watch's context until `done` holds; false after 20 s.
  bool settle(const std::function<bool()>& done) {
    // Measured in real time, because the service answers in real time and the virtual clock stands
    // still meanwhile.
    const auto bound = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > bound) return false;
      io_.poll();
      // When poll() runs out of work it leaves the context stopped, and later polls would return
      // at once without running anything; restart() lifts that.
      io_.restart();
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Waits until the watch sleeps `pause` from now: the check has ended.
  bool check_ended() {
    // While a request is under way the nearest deadline is its 15-second limit, so a deadline
    // exactly 60 seconds ahead means the watch is asleep. Call this before advancing the clock, or
    // the advance may hit a check that is still running.
    return settle([this] { return clock_.next_deadline() == clock_.now() + 60s; });
  }

  std::size_t status_requests() { return requests_to(*world_, "/api/mobile/device/status"); }

  // Members are destroyed in reverse order, so the clock and the context outlive the world and the
  // watch that use them.
  base::VirtualClock clock_;
  asio::io_context io_;
  std::unique_ptr<AccountWorld> world_;
  std::optional<DeviceWatch> watch_;
  base::CancelSource stop_;
  bool ended_ = false;
};

TEST_F(DeviceWatchTest, OnlyARemovedDeviceSignsOut) {
  base::log::Capture log;
  ASSERT_TRUE(check_ended());
  EXPECT_EQ(status_requests(), 1u) << "the first check is made at once";

  // Only a JSON true in deviceRemoved counts. A missing field, the string "true", an error status
  // or a body that is not an object leaves the session alone, and a 401 is no exception. An array
  // is logged like broken JSON.
  const struct {
    qv::local_service::ScriptedAnswer answer;
    const char* logged;  // at debug level, "" for none
  } harmless[] = {
      {{.body = R"({"deviceRemoved": false})"}, ""},
      {{.body = "{}"}, ""},
      {{.body = R"({"deviceRemoved": "true"})"}, ""},
      {{.status = 401, .body = "{}"}, "device status: HTTP 401: status=401"},
      {{.status = 500, .body = "{}"}, "device status: HTTP 500: status=500"},
      {{.body = "[true]"}, "device status: unexpected answer: invalid JSON"},
      {{.body = "not json"}, "device status: unexpected answer: invalid JSON"},
  };
  for (const auto& c : harmless) {
    SCOPED_TRACE(c.answer.body);
    const std::size_t before = status_requests();
    world_->service().script("GET", "/api/mobile/device/status", c.answer);
    // Exactly one pause, which wakes the watch for its next check.
    clock_.advance(60s, io_);
    ASSERT_TRUE(check_ended());
    // One request per minute, after failures too: a failed check is not repeated early.
    EXPECT_EQ(status_requests(), before + 1);
    EXPECT_TRUE(world_->account().session());
    if (*c.logged != '\0') {
      EXPECT_TRUE(log.contains(base::log::Level::debug, "account", c.logged));
    }
  }
  EXPECT_TRUE(world_->host.calls().empty());

  // Copied out while the session exists, since the sign-out below ends it.
  const std::string fingerprint = world_->account().session()->claims.device_fingerprint;
  ASSERT_TRUE(world_->service().remove_device(kBeaEmail, fingerprint));
  clock_.advance(60s, io_);
  // The watch outlives the sign-out it caused and goes back to its 60-second sleep, ready for a
  // later sign-in.
  ASSERT_TRUE(check_ended());
  EXPECT_FALSE(world_->account().session());
  EXPECT_EQ(world_->host.events("signed-out"), std::vector<std::string>{"\"device_removed\""});
  EXPECT_TRUE(log.contains(base::log::Level::warn, "account",
                           "this device was removed on the website: signing out"));
  EXPECT_TRUE(world_->kept_token().empty());

  const std::size_t after = status_requests();
  clock_.advance(60s, io_);
  ASSERT_TRUE(check_ended());
  EXPECT_EQ(status_requests(), after) << "signed out: no request";
  EXPECT_EQ(world_->host.events("signed-out").size(), 1u);
}

TEST_F(DeviceWatchTest, HangingRequestIsDroppedAfter15Seconds) {
  ASSERT_TRUE(check_ended());
  qv::local_service::ScriptedAnswer hang;
  hang.hang = true;
  world_->service().script("GET", "/api/mobile/device/status", hang);
  clock_.advance(60s, io_);
  // The first check made request 1, so the hanging one is request 2.
  ASSERT_TRUE(world_->service().wait_for_requests(2, 20s));
  // The request's timeout has to be set before the clock moves; otherwise the 15 seconds would
  // pass with nothing waiting on them.
  ASSERT_TRUE(settle([this] { return clock_.next_deadline() == clock_.now() + 15s; }));
  clock_.advance(15s, io_);
  ASSERT_TRUE(check_ended()) << "dropped at 15 s, the next check 60 s later";
  // The pause counts from the drop, not from the start of the check. With the first check at 0 s,
  // the hanging request starts at 60 s and is dropped at 75 s; at 134 s there are still two
  // requests, and the third comes at 135 s.
  clock_.advance(59s, io_);
  EXPECT_EQ(status_requests(), 2u);
  clock_.advance(1s, io_);
  EXPECT_TRUE(world_->service().wait_for_requests(3, 20s));
  ASSERT_TRUE(check_ended());
  // A check that times out says nothing about the device, so the session stays.
  EXPECT_TRUE(world_->account().session());
}

}  // namespace
}  // namespace qv::account::testing
