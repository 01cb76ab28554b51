// The session against the local service's scripted answers and a real user keychain: tokens
// adopted or refused, the refresh, and what a refused or failing step leaves behind.

#include "qv/account/session.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "account_fixture.hpp"
#include "log_capture.hpp"
#include "qv/account/commands.hpp"
#include "qv/account/in_app.hpp"
#include "qv/account/restore.hpp"
#include "qv/account/steps.hpp"
#include "qv/base/log.hpp"

namespace qv::account::testing {
namespace {

using namespace std::chrono_literals;
using qv::local_service::ScriptedAnswer;

// The user in the body is always "u1", whatever the token says. A test can therefore pass another
// user's token and see that the token's claims decide.
std::string signed_in_body(const std::string& token) {
  return nlohmann::json{{"step", "signed_in"},
                        {"token", token},
                        {"user", {{"id", "u1"}, {"email", "u1@example.com"}}}}
      .dump();
}

// Signs in with a token of "u1" through the password command.
std::string token_sign_in(AccountWorld& world, std::uint64_t exp = kNow + kDay) {
  // Returns the token so that a test can compare it with what was kept. A failed sign-in is
  // reported but does not stop the calling test, because EXPECT_TRUE goes on.
  const std::string token = make_token(desktop_claims("u1", exp));
  world.service().script("POST", "/api/app/auth/password", answer(200, signed_in_body(token)));
  auto step = run(in_app::auth_password(world.host, world.account(), "u1@example.com",
                                        base::SecureString("pw")));
  EXPECT_TRUE(step) << step.error().text();
  return token;
}

TEST(SessionTest, SignedInStepIsKeptAnnouncedAndReadBack) {
  AccountWorld world;
  const std::string token = token_sign_in(world);
  // The token must be in both places: the keychain, for the next start, and the account in memory,
  // for the requests of this run.
  EXPECT_EQ(world.kept_token(), token);
  ASSERT_TRUE(world.account().token());
  EXPECT_EQ(*world.account().token(), token);

  // The calls are compared by position, which fixes their order: the window hears of the new
  // account before the check-in starts. The check-in is a forced one.
  const auto calls = world.host.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "account-changed");
  EXPECT_EQ(calls[0].payload,
            R"({"email":"u1@example.com","userId":"u1","planCode":"plus","expired":false})");
  EXPECT_EQ(calls[1], (RecordingHost::Call{"check_in", "force sign-in", ""}));

  auto restored = run(read_kept_session(world.account()));
  // Two layers are tested. The outer one is false when the keychain cannot be read, the inner one
  // when it holds no session.
  ASSERT_TRUE(restored && *restored);
  EXPECT_EQ((*restored)->claims, world.account().session()->claims);

  // The names are not in the token's claims, so the profile joins them from the details set here.
  // That is why the event above had no full name.
  world.account().set_details(Details{"Ann", std::nullopt});
  auto user = profile(world.account());
  ASSERT_TRUE(user);
  EXPECT_EQ(user->full_name, "Ann");
  EXPECT_EQ(user->plan_name, std::nullopt);
}

TEST(SessionTest, BadAnswersStoreNothingAndKeepTheSession) {
  AccountWorld world;
  const std::string kept = token_sign_in(world);
  // Set to see what clears it. The failed attempts must leave it alone, and the successful sign-in
  // at the end must reset it.
  world.account().set_sign_out_reason(SignOutReason::SessionEnded);
  // Drops the calls of the first sign-in, so that an empty list later proves the failures
  // announced nothing.
  world.host.clear();

  auto other_type = desktop_claims("u1", kNow + kDay);
  other_type["type"] = "vpn";
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // The first answer has status 200 and is still a refusal, so the body must be looked at as well
  // as the status. The third is cut off in the middle of its JSON. The last token expired exactly
  // 30 days ago and is already too old, while one of 29 days is accepted further down.
  const Case cases[] = {
      {200,
       R"({"success":false,"error":{"code":"INVALID_CODE","message":"Wrong code.","attemptsLeft":2}})",
       "Wrong code."},
      {400, R"({"error":{"code":"CODE_EXPIRED","message":"The code has expired."}})",
       "The code has expired."},
      {200, R"({"step":"signed_in","token":)", "unexpected answer: the website's answer: "},
      {200, signed_in_body(make_token(other_type)),
       "the sign-in is unusable: a vpn token, not a desktop one"},
      {200, signed_in_body(make_token(desktop_claims("u1", kNow - 30 * kDay))),
       "the sign-in is unusable: the token has expired"},
  };
  // The attempts share one world, so the first session has to survive all of them in a row, in the
  // keychain and in memory.
  for (const auto& c : cases) {
    world.service().script("POST", "/api/app/auth/email/verify", answer(c.status, c.body));
    auto step = run(in_app::auth_email_verify(world.host, world.account(), "f", "000000"));
    ASSERT_FALSE(step) << c.body;
    EXPECT_EQ(step.error().text().rfind(c.text, 0), 0u) << step.error().text();
    EXPECT_EQ(world.kept_token(), kept);
    EXPECT_EQ(*world.account().token(), kept);
  }
  EXPECT_TRUE(world.host.calls().empty());
  EXPECT_EQ(world.account().sign_out_reason(), SignOutReason::SessionEnded);

  // 29 days after its expiry a token is still adopted, and its user has expired.
  const std::string late = make_token(desktop_claims("u1", kNow - 29 * kDay));
  world.service().script("POST", "/api/app/auth/email/verify", answer(200, signed_in_body(late)));
  auto step = run(in_app::auth_email_verify(world.host, world.account(), "f", "000000"));
  ASSERT_TRUE(step);
  // An expired token can be adopted, and the profile says so, which lets the window tell this user
  // from one whose session is current.
  EXPECT_EQ((*step)["profile"]["expired"], true);
  EXPECT_EQ(world.kept_token(), late);
  EXPECT_EQ(world.account().sign_out_reason(), std::nullopt);
}

TEST(SessionTest, RefusedKeychainWriteIsCredentialAndChangesNothing) {
  AccountWorld world;
  // A file where the keychain's folder should be: the sealed files refuse it.
  std::filesystem::create_directories(world.place().folder.parent_path());
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // command runs.
  std::ofstream(world.place().folder) << "not a folder";

  const std::string token = make_token(desktop_claims("u1", kNow + kDay));
  world.service().script("POST", "/api/app/auth/password", answer(200, signed_in_body(token)));
  auto step = run(in_app::auth_password(world.host, world.account(), "u1@example.com",
                                        base::SecureString("pw")));
  ASSERT_FALSE(step);
  ASSERT_TRUE(step.error().is<AppError::Credential>()) << step.error().text();
  EXPECT_EQ(step.error().text().rfind("Keychain: the Keychain answered ", 0), 0u);
  // A token that could not be stored must not leave a session in memory or an announcement.
  // Otherwise the window would show a user whom the next start could not restore.
  EXPECT_FALSE(world.account().session());
  EXPECT_TRUE(world.host.calls().empty());
}

TEST(SessionTest, RestoreKeepsTokensExpiredUnder30Days) {
  struct Case {
    std::string token;
    bool restored;
    std::string log;  // the line logged, "" for none
  };
  // The limit is the same as at sign-in: 29 days past the expiry is restored, exactly 30 is not.
  const Case cases[] = {
      {make_token(desktop_claims("u1", kNow + kDay)), true, ""},
      {make_token(desktop_claims("u1", kNow - 29 * kDay)), true, ""},
      {make_token(desktop_claims("u1", kNow - 30 * kDay)), false,
       "the kept session expired over 30 days ago"},
      {"not-a-token", false, "the kept session is unusable: the sign-in is unusable: not a JWT"},
  };
  for (const auto& c : cases) {
    AccountWorld world;
    // Keeping a token does not check it, so even "not-a-token" can be stored. The check comes with
    // the restore.
    ASSERT_TRUE(run(keep_token(world.account(), base::SecureString(c.token))));
    // Created after the token is kept, so it holds only what the restore logs.
    base::log::Capture capture;
    EXPECT_EQ(run(restore_kept_session(world.account())), c.restored) << c.token;
    EXPECT_EQ(world.account().session().has_value(), c.restored);
    // A token that was turned down is also removed from the keychain, so the next start does not
    // meet it again.
    EXPECT_EQ(world.kept_token(), c.restored ? c.token : "") << "forgotten when not restored";
    const auto records = capture.records();
    if (c.log.empty()) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_FALSE(records.empty()) << c.token;
      EXPECT_EQ(records[0].message, c.log);
    }
  }

  // No item: signed out, nothing logged.
  AccountWorld empty;
  base::log::Capture quiet;
  EXPECT_FALSE(run(restore_kept_session(empty.account())));
  EXPECT_TRUE(quiet.records().empty());
}

TEST(SessionTest, RestoreStartsSignedOutWhenTheKeychainFails) {
  AccountWorld world;
  // The item is sealed with the first key here, before the key file is overwritten. The other way
  // round it would open normally.
  ASSERT_TRUE(run(keep_token(world.account(),
                             base::SecureString(make_token(desktop_claims("u1", kNow + kDay))))));
  // Another sealing key: the kept item no longer opens.
  std::ofstream(world.place().key_file, std::ios::trunc) << std::string(32, 'k');
  base::log::Capture capture;
  // An unreadable keychain gives false and no error, so the app can start signed out. The cause is
  // found only in the one warning checked below.
  EXPECT_FALSE(run(restore_kept_session(world.account())));
  EXPECT_FALSE(world.account().session());
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::log::Level::warn);
  EXPECT_EQ(records[0].message.rfind("the kept session cannot be read: ", 0), 0u)
      << records[0].message;
}

TEST(SessionTest, RefreshAdoptsOnlyTheSameUsersRenewal) {
  AccountWorld world;
  EXPECT_EQ(run(refresh_session(world.account())).error(), AppError(AppError::SignedOut{}));

  const std::string first = token_sign_in(world);
  // It expires a day later than the first token, so the two differ and the comparison below can
  // show that the new one took its place.
  const std::string renewed = make_token(desktop_claims("u1", kNow + 2 * kDay));
  world.service().script("POST", "/api/app/auth/refresh", answer(200, signed_in_body(renewed)));
  auto user = run(refresh_session(world.account()));
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(world.kept_token(), renewed);
  const auto request = world.service().requests().back();
  EXPECT_EQ(request.body, R"({"platform":"macos"})");
  // The old token authorizes its own renewal. It must stay in the account until the answer has
  // been accepted.
  EXPECT_EQ(request.headers.at("authorization"), "Bearer " + first);

  struct Case {
    std::string body;
    std::string form;
  };
  // The first answer is a valid step for a sign-in, but a refresh accepts only signed_in. In the
  // second the body still names "u1" and only the token is of "u2", so the check has to compare
  // the claims. After both, the renewed session stays in place.
  const Case cases[] = {
      {R"({"step":"needs_profile","signupTicket":"s","email":"e"})",
       R"({"code":"REFRESH_FAILED","message":"The account could not be refreshed. Please sign in again.","status":0})"},
      {signed_in_body(make_token(desktop_claims("u2", kNow + kDay))),
       R"("the sign-in is unusable: the renewed session could not be verified")"},
  };
  for (const auto& c : cases) {
    world.service().script("POST", "/api/app/auth/refresh", answer(200, c.body));
    auto refused = run(refresh_session(world.account()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_json().dump(), c.form);
    EXPECT_EQ(*world.account().token(), renewed);
    EXPECT_EQ(world.kept_token(), renewed);
  }
}

TEST(SessionTest, SignOutDuringRefreshEndsSignedOut) {
  AccountWorld world;
  token_sign_in(world);
  ScriptedAnswer slow =
      answer(200, signed_in_body(make_token(desktop_claims("u1", kNow + 9 * kDay))));
  // The answer is held back for half a second, so that the sign-out can take place while the
  // refresh is still waiting.
  slow.delay = 500ms;
  auto refreshed = world.refresh_signing_out_meanwhile(slow);
  ASSERT_FALSE(refreshed);
  // The website did send a good token, but it came after the sign-out. Adopting it would sign the
  // user in again, so the refresh ends with SignedOut.
  EXPECT_TRUE(refreshed.error().is<AppError::SignedOut>());
  EXPECT_FALSE(world.account().session());
}

TEST(SessionTest, AnnouncementsFollowOnlyASignIn) {
  RecordingHost host;
  EXPECT_FALSE(announce_if_signed_in(host, unexpected(AppError(AppError::SignedOut{}))));
  // A step that is not a sign-in is handed back as a success without an event, and the error above
  // is handed back as an error.
  EXPECT_TRUE(announce_if_signed_in(host, DesktopStep{DesktopStep::DeviceLimit{}}));
  EXPECT_TRUE(host.calls().empty());
  // No user is sent as JSON null, which the window gets as the event's whole payload. The sign-out
  // reason is a JSON string, quotes included.
  emit_account_changed(host, nullptr);
  emit_signed_out(host, SignOutReason::SessionEnded);
  EXPECT_EQ(host.events("account-changed"), std::vector<std::string>{"null"});
  EXPECT_EQ(host.events("signed-out"), std::vector<std::string>{R"("session_ended")"});
}

}  // namespace
}  // namespace qv::account::testing
