// Whole sign-ins over HTTPS against the local service's account side, with the real user
// keychain (a gnome-keyring Secret Service on the test's own bus, or the sealed files): the
// token kept, announced and read back, the bad inputs that store nothing, and a session the
// service takes away.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "account_fixture.hpp"
#include "qv/account/commands.hpp"
#include "qv/account/in_app.hpp"
#include "qv/account/session.hpp"
#include "qv/account/shell_commands.hpp"

namespace qv::account::testing {
namespace {

using namespace std::chrono_literals;

const std::string kPassword = "correct horse";

// Complete enough for a password sign-in, unlike ann(), which sets the address only. Tests change
// the copy they get to seed other users.
qv::local_service::SeededUser ann_with_password() {
  qv::local_service::SeededUser user;
  user.email = kEmail;
  user.password = kPassword;
  user.name = "Ann Example";
  user.plan = "plus";
  return user;
}

// Starts an e-mail code flow for `email` and verifies `code`, or the mailbox's code.
in_app::CommandResult email_sign_in(AccountWorld& world, const std::string& email,
                                    std::optional<std::string> code = {}) {
  // The leading space makes each flow also check that the address is trimmed; the mailbox below is
  // asked for the plain address.
  auto started = run(in_app::auth_email_start(world.account(), " " + email, "en"));
  EXPECT_TRUE(started) << started.error().text();
  // EXPECT_TRUE records the failure but goes on, so the function has to leave here before it reads
  // a flow id from an error.
  if (!started) return unexpected(started.error());
  const std::string flow_id = (*started)["flowId"];
  // The mailbox can be read only now, because starting the flow is what sends the code.
  if (!code) code = world.service().mailbox_code(email);
  EXPECT_TRUE(code);
  return run(in_app::auth_email_verify(world.host, world.account(), flow_id, code.value_or("")));
}

// The labels of the Secret Service's items of the keychain's schema.
std::vector<std::string> secret_service_labels() {
  // The table is made without free functions, so it only borrows the string literals put into it.
  // The casts satisfy GLib's untyped pointers.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("xdg:schema"),
                      const_cast<char*>("com.bransk.quorvel.direct.Password"));
  // SECRET_SEARCH_ALL asks for every match and not just the first. No error is requested, so a
  // failed search gives a null list and ends as an empty vector.
  GList* items =
      secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
  g_hash_table_unref(attributes);
  std::vector<std::string> labels;
  for (GList* item = items; item != nullptr; item = item->next) {
    // The label is a copy owned by the caller and may be null, hence the fallback and g_free.
    gchar* label = secret_item_get_label(SECRET_ITEM(item->data));
    labels.emplace_back(label ? label : "");
    g_free(label);
  }
  // Releases the reference held on each item together with the list itself.
  g_list_free_full(items, g_object_unref);
  return labels;
}

// A world on gnome-keyring with Ann seeded.
std::unique_ptr<AccountWorld> keyring_world(AccountWorld::Options options = {}) {
  options.keyring = true;
  // Held by pointer because the world owns a thread pool, which cannot be moved, and Ann must be
  // seeded before it is returned.
  auto world = std::make_unique<AccountWorld>(options);
  world->service().seed_user(ann_with_password());
  return world;
}

bool password_sign_in(AccountWorld& world) {
  return world.password_sign_in(kEmail, kPassword);
}

// The parameter chooses the store: true for the Secret Service, false for the sealed files. Both
// have to behave the same.
class EmailCodeTest : public ::testing::TestWithParam<bool> {};

TEST_P(EmailCodeTest, SignsInKeepsTheTokenAndAnnounces) {
  AccountWorld::Options options;
  options.keyring = GetParam();
  AccountWorld world(options);
  world.service().seed_user(ann_with_password());

  auto step = email_sign_in(world, kEmail);
  ASSERT_TRUE(step) << step.error().text();
  EXPECT_EQ((*step)["step"], "signed_in");
  EXPECT_EQ((*step)["profile"]["email"], kEmail);

  const auto calls = world.host.calls();
  // Exactly two calls in this order: the window learns of the account first, then the check-in is
  // forced.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "account-changed");
  EXPECT_EQ(calls[1], (RecordingHost::Call{"check_in", "force sign-in", ""}));

  const std::string token = world.kept_token();
  ASSERT_FALSE(token.empty());
  // The kept token, the one in memory and the session read back from the keychain must all
  // describe the same sign-in.
  EXPECT_EQ(*world.account().token(), token);
  auto restored = run(read_kept_session(world.account()));
  ASSERT_TRUE(restored && *restored) << (restored ? "none kept" : restored.error().text());
  EXPECT_EQ((*restored)->claims.email, kEmail);
  EXPECT_EQ((*restored)->claims.user_id, std::string((*step)["profile"]["userId"]));
  EXPECT_EQ((*restored)->claims.device_fingerprint,
            world.account().device_info().device_fingerprint);

  if (GetParam()) {
    // Comparing the whole vector also proves that one item was stored and nothing else under this
    // schema.
    EXPECT_EQ(secret_service_labels(), std::vector<std::string>{"Quorvel VPN sign-in"});
  }
  EXPECT_EQ(world.vpn_api_verdict(token), "ok");
  // It has the shape and claims of a desktop token, but the service did not mint it.
  const std::string forged = make_token(desktop_claims("u-forged", kNow));
  EXPECT_EQ(world.vpn_api_verdict(forged).rfind("HTTP 401", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, EmailCodeTest, ::testing::Values(true, false),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores in these names, so
                           // they carry no blank or hyphen.
                           return info.param ? "SecretService" : "SealedFiles";
                         });

TEST(SignInFlowTest, PasswordSignUpAndDeviceLimit) {
  auto made = keyring_world();
  AccountWorld& world = *made;

  auto wrong =
      run(in_app::auth_password(world.host, world.account(), kEmail, base::SecureString("wrong")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().get_if<AppError::Website>()->refusal.status, 401);
  // A refused password must leave nothing in the keychain.
  EXPECT_EQ(world.kept_token(), "");

  auto step = run(in_app::auth_password(world.host, world.account(), " " + kEmail + " ",
                                        base::SecureString(kPassword)));
  ASSERT_TRUE(step) << step.error().text();
  EXPECT_EQ((*step)["step"], "signed_in");
  EXPECT_EQ(world.account().session()->claims.email, kEmail);

  // A new address: the code leads to the profile step, the sign-up to a session.
  auto profile_step = email_sign_in(world, "new@example.com");
  ASSERT_TRUE(profile_step) << profile_step.error().text();
  ASSERT_EQ((*profile_step)["step"], "needs_profile");
  // Forgets the calls made so far, so that the single account-changed counted below belongs to the
  // sign-up.
  world.host.clear();
  auto signed_up =
      run(in_app::auth_sign_up(world.host, world.account(), (*profile_step)["ticket"],
                               "  New Person ", base::SecureString("a longer pass"), true));
  ASSERT_TRUE(signed_up) << signed_up.error().to_json().dump();
  EXPECT_EQ((*signed_up)["profile"]["email"], "new@example.com");
  EXPECT_EQ(world.host.events("account-changed").size(), 1u);
  // The newest sign-in replaces the kept one: the keychain held Ann's session until now.
  EXPECT_EQ(run(read_kept_session(world.account())).value()->claims.email, "new@example.com");

  // An account at its device limit: the step lists its devices and nothing is kept.
  qv::local_service::SeededUser full = ann_with_password();
  full.email = "full@example.com";
  // One device is allowed and one is already there, so this sign-in would be the second.
  full.device_limit = 1;
  full.devices = {{"dev-1", "Old laptop", "2026-01-02T03:04:05Z"}};
  world.service().seed_user(full);
  // The new user's token is still kept at this point, so the check is that it stays the same, not
  // that the store is empty.
  const std::string kept = world.kept_token();
  world.host.clear();
  auto limit = run(in_app::auth_password(world.host, world.account(), full.email,
                                         base::SecureString(kPassword)));
  // Reaching the limit is a step to act on and not an error, so the call itself succeeds.
  ASSERT_TRUE(limit) << limit.error().text();
  EXPECT_EQ((*limit)["step"], "device_limit");
  EXPECT_EQ((*limit)["maxDevices"], 1);
  ASSERT_EQ((*limit)["devices"].size(), 1u);
  EXPECT_EQ((*limit)["devices"][0]["id"], "dev-1");
  // The ticket is what a later call passes to remove a device and finish the sign-in.
  EXPECT_FALSE(std::string((*limit)["ticket"]).empty());
  EXPECT_EQ(world.kept_token(), kept);
  EXPECT_TRUE(world.host.calls().empty());
}

TEST(SignInFlowTest, BadCodesStoreNothingAndKeepTheSession) {
  auto made = keyring_world();
  AccountWorld& world = *made;
  ASSERT_TRUE(password_sign_in(world));
  const std::string kept = world.kept_token();
  world.host.clear();

  // The flow is real and only the code is wrong, so the refusal comes from the verify call.
  auto wrong = email_sign_in(world, kEmail, "not-the-code");
  ASSERT_FALSE(wrong);
  const auto& refusal = wrong.error().get_if<AppError::Website>()->refusal;
  EXPECT_EQ(refusal.code, "INVALID_CODE");
  // One wrong try leaves four, and the field tells the window which input to mark.
  EXPECT_EQ(refusal.attempts_left, 4u);
  EXPECT_EQ(refusal.field, "code");
  EXPECT_EQ(world.kept_token(), kept);
  // Both copies of the earlier session must survive, the one in the keychain and the one in
  // memory.
  EXPECT_EQ(*world.account().token(), kept);
  EXPECT_TRUE(world.host.calls().empty());
}

TEST(SignInFlowTest, ExpiredCodeStoresNothing) {
  AccountWorld::Options options;
  // With a lifetime of zero the code is already too old when it is read from the mailbox. The flow
  // sends the right code, so its age is the only ground for refusing it.
  options.accounts.code_lifetime = 0s;
  auto made = keyring_world(options);
  AccountWorld& world = *made;
  auto expired = email_sign_in(world, kEmail);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().get_if<AppError::Website>()->refusal.code, "CODE_EXPIRED");
  EXPECT_EQ(world.kept_token(), "");
  EXPECT_FALSE(world.account().session());
}

TEST(SignInFlowTest, RefreshRenewsUntilTheServiceTakesTheSessionAway) {
  auto made = keyring_world();
  AccountWorld& world = *made;
  ASSERT_TRUE(password_sign_in(world));
  auto renewed = run(refresh_session(world.account()));
  ASSERT_TRUE(renewed) << renewed.error().text();
  // Read after the refresh, so the service is asked about the token that the refresh left in the
  // keychain.
  const std::string token = world.kept_token();
  EXPECT_EQ(world.vpn_api_verdict(token), "ok");

  world.service().revoke_sessions(kEmail);
  auto refused = run(refresh_session(world.account()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(in_app::is_session_refused(refused.error())) << refused.error().to_json().dump();
  // A refused refresh does not drop the session by itself. Ending it is left to the caller, as
  // account_refresh does through its sign-out callback.
  EXPECT_EQ(*world.account().token(), token);
  EXPECT_EQ(world.vpn_api_verdict(token).rfind("HTTP 401", 0), 0u);
}

TEST(ShellAccountCommandTest, SignInAndWebsitePageAddresses) {
  DeviceInfo info;
  // The name holds blanks, parentheses and an apostrophe to exercise the encoding.
  info.device_name = "Quorvel Desktop - macOS 12.8.0 (ann's box)";
  info.os_info = "macOS 12.8.0";
  info.hardware_id = "mac_C02";
  info.device_fingerprint = "ab12";
  info.app_version = "2.0.4";
  // Only the scheme, host and port of the base address are used; its path and query are dropped. A
  // blank becomes "+", "(" becomes "%28" and the apostrophe "%27".
  EXPECT_EQ(shell::sign_in_address("https://site.example:8443/some/path?x=1", false, info, "pt-BR"),
            "https://site.example:8443/signin?source=desktop&deviceName=Quorvel+Desktop+-+macOS+"
            "12.8.0+%28ann%27s+box%29&osInfo=macOS+12.8.0&hardwareId=mac_C02&deviceFingerprint="
            "ab12&appVersion=2.0.4&lang=pt-BR");
  // The flag true leads to /signup. Thirty-six characters reach just past "?source=", which is
  // enough to tell the page apart.
  EXPECT_EQ(shell::sign_in_address("https://site.example", true, info, "de").substr(0, 36),
            "https://site.example/signup?source=d");
  // Encoding works on UTF-8 bytes, so "é" becomes the two escapes %C3%A9.
  EXPECT_EQ(shell::form_query({{"a b", "é/&=+"}}), "a+b=%C3%A9%2F%26%3D%2B");

  EXPECT_EQ(shell::website_page_address("https://site.example", "terms", "pt-BR").value(),
            "https://site.example/terms?lang=pt-BR");
  auto faq = shell::website_page_address("https://site.example", "faq", "en");
  ASSERT_FALSE(faq);
  // This error's window form is a bare JSON string and not an object with a code.
  EXPECT_EQ(faq.error().to_json(), "unknown faq:// link");
}

TEST(ShellAccountCommandTest, SignInOpensTheBrowserAfterNotingTheInstant) {
  AccountWorld world;
  ASSERT_TRUE(shell::sign_in(world.host, world.account(), false, "fr"));
  const auto calls = world.host.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "open_link");
  EXPECT_EQ(calls[0].name.rfind(world.service().base_url() + "/signin?source=desktop&", 0), 0u)
      << calls[0].name;
  const auto opened = world.account().take_browser_sign_in();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->state.size(), 32u);
  // The address must end with the very state noted in the account, so that the browser's return
  // can be matched to this sign-in.
  EXPECT_TRUE(calls[0].name.ends_with("&lang=fr&state=" + opened->state)) << calls[0].name;

  world.host.open_link_failure = "no browser";
  auto refused = shell::sign_in(world.host, world.account(), true, "en");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "opening the browser: no browser");
  // The sign-in is noted before the browser is opened, so a failed opening leaves the note in
  // place.
  EXPECT_TRUE(world.account().take_browser_sign_in()) << "the instant stays";
}

TEST(ShellAccountCommandTest, AccountRefreshSignsOutOnlyARefusedSession) {
  auto made = keyring_world();
  AccountWorld& world = *made;
  std::vector<SignOutReason> sign_outs;
  // Stands in for the shell's sign-out: it records the reason and drops the session in memory
  // only, without announcing anything.
  const shell::RefusedSignOut sign_out =
      [&](SignOutReason reason) -> asio::awaitable<Result<void, AppError>> {
    sign_outs.push_back(reason);
    world.account().replace_session(std::nullopt);
    co_return Result<void, AppError>{};
  };

  auto signed_out = run(shell::account_refresh(world.host, world.account(), sign_out));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().to_json(), "not signed in");
  // With no session there is nothing to end, so the callback must not run.
  EXPECT_TRUE(sign_outs.empty());

  ASSERT_TRUE(password_sign_in(world));
  world.host.clear();
  auto renewed = run(shell::account_refresh(world.host, world.account(), sign_out));
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ((*renewed)["email"], kEmail);
  EXPECT_EQ(world.host.events("account-changed").size(), 1u);
  // The check-in comes last, after the account change has been announced.
  EXPECT_EQ(world.host.calls().back().name, "force refresh");

  world.service().revoke_sessions(kEmail);
  world.host.clear();
  auto refused = run(shell::account_refresh(world.host, world.account(), sign_out));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(in_app::is_session_refused(refused.error()));
  // The list covers the whole test, so it also shows that the successful refresh signed nobody
  // out.
  EXPECT_EQ(sign_outs, std::vector<SignOutReason>{SignOutReason::SessionEnded});
  // The refresh leaves announcing the end of the session to the callback, and this one stays
  // silent.
  EXPECT_TRUE(world.host.events("account-changed").empty());
}

TEST(ShellAccountCommandTest, AccountRefreshStaysSignedInOnANetworkError) {
  AccountWorld::Options options;
  // Nothing answers here, so the refresh fails without any verdict on the session.
  options.base_url = "https://127.0.0.1:9";
  options.total_timeout = std::chrono::seconds(5);
  AccountWorld world(options);
  // No service can be reached for a sign-in, so the session is made by hand and set in memory. It
  // expires ten days after the fixed clock: 1,800,000,000 + 864,000 = 1,800,864,000.
  auto session = from_token(make_token(desktop_claims("user-1", kNow + 10 * kDay)));
  ASSERT_TRUE(session);
  world.account().replace_session(*session);
  bool signed_out = false;
  const shell::RefusedSignOut sign_out =
      [&](SignOutReason) -> asio::awaitable<Result<void, AppError>> {
    signed_out = true;
    co_return Result<void, AppError>{};
  };
  auto failed = run(shell::account_refresh(world.host, world.account(), sign_out));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(signed_out);
  EXPECT_TRUE(world.account().session());
  EXPECT_TRUE(world.host.calls().empty());
}

TEST(ShellAccountCommandTest, RemovingADeviceAnnouncesTheSignInBeforeAnswering) {
  auto made = keyring_world();
  AccountWorld& world = *made;
  qv::local_service::SeededUser full = ann_with_password();
  full.email = "full@example.com";
  full.device_limit = 1;
  full.devices = {{"dev-1", "Old laptop", "2026-01-02T03:04:05Z"}};
  world.service().seed_user(full);
  auto limit = run(in_app::auth_password(world.host, world.account(), full.email,
                                         base::SecureString(kPassword)));
  ASSERT_TRUE(limit) << limit.error().text();
  ASSERT_EQ((*limit)["step"], "device_limit");

  // An unknown device is refused without using up the ticket, which the next removal passes again.
  auto unknown =
      run(shell::auth_remove_device(world.host, world.account(), (*limit)["ticket"], "dev-9"));
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(world.account().session());

  world.host.clear();
  auto step =
      run(shell::auth_remove_device(world.host, world.account(), (*limit)["ticket"], "dev-1"));
  ASSERT_TRUE(step) << step.error().text();
  EXPECT_EQ((*step)["step"], "signed_in");
  ASSERT_FALSE(world.host.calls().empty());
  // The window has to hear of the new account before it gets the answer, so this call comes first.
  EXPECT_EQ(world.host.calls().front().name, "account-changed");
  EXPECT_EQ(world.account().session()->claims.email, full.email);
}

TEST(SignInFlowTest, SessionTakenAwayWhileTheServiceHoldsTheRefreshEndsSignedOut) {
  auto made = keyring_world();
  AccountWorld& world = *made;
  ASSERT_TRUE(password_sign_in(world));
  const std::string kept = world.kept_token();
  qv::local_service::ScriptedAnswer held;
  held.delay = 2s;  // ample for the sign-out, even on a loaded machine
  held.own_answer = true;
  // The session is dropped while the answer is still held back. When the answer arrives there is
  // no session left to renew, so the result is SignedOut and the kept token stays as it was.
  auto refreshed = world.refresh_signing_out_meanwhile(held);
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(refreshed.error().is<AppError::SignedOut>()) << refreshed.error().text();
  EXPECT_FALSE(world.account().session());
  EXPECT_EQ(world.kept_token(), kept) << "the renewed token was adopted";
}

}  // namespace
}  // namespace qv::account::testing
