// The account's records and pure rules: the app-auth answers, the Apple outcome, the token's
// claims, the window's forms of errors, users and steps, the device record and attempt ids.

#include "qv/account/records.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "account_fixture.hpp"
#include "qv/account/app_auth_config.hpp"
#include "qv/account/app_error.hpp"
#include "qv/account/desktop_records.hpp"
#include "qv/account/device_info.hpp"
#include "qv/account/in_app.hpp"
#include "qv/account/steps.hpp"
#include "qv/account/token.hpp"
#include "qv/base/encoding.hpp"
#include "qv/keychain/user_keychain.hpp"

namespace qv::account::testing {
namespace {

// ---- AuthStep ----

TEST(AuthStepTest, ReadsEachStepWithItsDefaults) {
  // The answer carries a key the record does not have, "extra". The read must still succeed, so an
  // answer that gains a field stays readable.
  auto signed_in = json::from_text<AuthStep>(
      R"({"step":"signed_in","token":"t.k.n","user":{"id":"u1","email":"a@b.c"},"extra":1})");
  ASSERT_TRUE(signed_in) << signed_in.error().text();
  const auto& s = std::get<AuthStep::SignedIn>(signed_in->value);
  EXPECT_EQ(s.token, "t.k.n");
  EXPECT_EQ(s.user, (AppUser{"u1", "a@b.c", std::nullopt}));

  // Only the ticket is given. The other members fall back to 0, false and an empty list, so their
  // absence is not an error.
  auto limit = json::from_text<AuthStep>(R"({"step":"device_limit","deviceTicket":"d"})");
  ASSERT_TRUE(limit);
  EXPECT_EQ(std::get<AuthStep::DeviceLimit>(limit->value),
            (AuthStep::DeviceLimit{"d", 0, false, {}}));

  // "step" stands last here, so the reader must find it before it can choose the alternative and
  // cannot rely on the order of keys. Of the two absent members, one reads as "" and the other
  // stays nullopt.
  auto terms =
      json::from_text<AuthStep>(R"({"signupTicket":"s","email":"e","step":"needs_terms"})");
  ASSERT_TRUE(terms);
  EXPECT_EQ(std::get<AuthStep::NeedsTerms>(terms->value),
            (AuthStep::NeedsTerms{"s", "", "e", std::nullopt}));

  // A device needs nothing but its id. What is absent stays nullopt and does not become "", which
  // is how the window's form can later show it as null.
  auto device = json::from_text<LimitDevice>(R"({"id":"x"})");
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, (LimitDevice{"x", std::nullopt, std::nullopt, std::nullopt}));
}

// Each row breaks one rule and names a piece of the expected message. The match is by substring,
// so the reader may add its own text around that piece.
TEST(AuthStepTest, RefusesMalformedAnswers) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Step names are matched by exact case, so "Signed_In" is unknown. A repeated key is refused and
  // neither value wins, even when both are equal, as with the two "step" keys. A count of -1 is an
  // error: it neither wraps to a large number nor falls back to the default of 0.
  const Case cases[] = {
      {R"({"step":"Signed_In","token":"t","user":{"id":"u","email":"e"}})", "unknown variant"},
      {R"({"token":"t"})", "missing field `step`"},
      {R"({"step":"needs_profile","signupTicket":"s"})", "missing field `email`"},
      {R"({"step":"needs_profile","signupTicket":"s","email":"e","email":"f"})",
       "duplicate field `email`"},
      {R"({"step":"needs_profile","step":"needs_profile","signupTicket":"s","email":"e"})",
       "duplicate field `step`"},
      {"null", "invalid type"},
      {R"({"step":"device_limit","deviceTicket":"d","maxDevices":-1})", "invalid value"},
  };
  for (const auto& c : cases) {
    auto read = json::from_text<AuthStep>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().message().find(c.message), std::string::npos)
        << c.text << " -> " << read.error().message();
  }
}

TEST(AppleOutcomeTest, ReadsEveryStatus) {
  auto granted = AppleOutcome::read(0, R"({"identityToken":"it","email":"e"})");
  ASSERT_TRUE(granted);
  EXPECT_EQ(std::get<AppleOutcome::Granted>(granted->value).credential.identity_token, "it");
  // Status 0 promises a credential, so an answer without its identity token makes the read itself
  // fail. The other statuses below always give an outcome, however bad their text is.
  EXPECT_FALSE(AppleOutcome::read(0, R"({"email":"e"})"));

  struct Case {
    int status;
    const char* text;
    AppleOutcome expected;
  };
  // Status 1 ignores its text, 2 means no window, and 3, 4 and 7 all end as Failed. The text is
  // built as "code: message", and each half falls back alone: a message of 3 is not a string,
  // which leaves "-5: ", while a code of 1.5, or of 9223372036854775808, one more than a signed
  // 64-bit integer holds, becomes 0 and keeps the message "m".
  const Case cases[] = {
      {1, "anything", {AppleOutcome::Replaced{}}},
      {2, "not json", {AppleOutcome::NoWindow{"0: "}}},
      {3,
       R"({"code":1001,"message":"The user canceled."})",
       {AppleOutcome::Failed{"1001: The user canceled."}}},
      {7, R"({"code":-5,"message":3})", {AppleOutcome::Failed{"-5: "}}},
      {4, R"({"code":1.5,"message":"m"})", {AppleOutcome::Failed{"0: m"}}},
      {4, R"({"code":9223372036854775808,"message":"m"})", {AppleOutcome::Failed{"0: m"}}},
  };
  for (const auto& c : cases) {
    auto read = AppleOutcome::read(c.status, c.text);
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(*read, c.expected) << c.status << " " << c.text;
  }
}

TEST(AppAuthConfigTest, ReadsOptionalClient) {
  // The empty object is a valid config equal to a default-built one, so a website that offers no
  // clients does not cause an error.
  auto empty = json::from_text<AppAuthConfig>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, AppAuthConfig{});
  auto client = json::from_text<AppAuthConfig>(R"({"googleDesktop":{}})");
  // An empty client object still counts as a client that is present, with "" for its first member.
  // Code that asks whether there is a client must therefore not take presence to mean a filled-in
  // id.
  ASSERT_TRUE(client);
  EXPECT_EQ(client->google_desktop, (GoogleDesktopClient{"", std::nullopt}));
  // Absent keys are forgiven, wrong types are not: a number where text belongs fails the whole
  // read.
  EXPECT_FALSE(json::from_text<AppAuthConfig>(R"({"googleServerClientId":5})"));
}

// ---- Tokens ----

std::string token_with_payload(std::string_view payload) {
  // The payload goes in exactly as given, without encoding, so that a case can pass text that does
  // not decode, such as "e30*".
  return "eyJhbGciOiJIUzI1NiJ9." + std::string(payload) + ".sig";
}

TEST(TokenTest, ReadsClaimsOrNamesTheFault) {
  const std::string good = make_token(desktop_claims("u1", kNow));
  auto session = from_token(good);
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->claims.user_id, "u1");
  EXPECT_EQ(session->claims.plan_code, "plus");
  EXPECT_EQ(session->token, good);

  // Two parts: the second is the payload.
  const std::string payload = base::base64url_encode(desktop_claims("u2", kNow).dump());
  auto two_parts = from_token("header." + payload);
  ASSERT_TRUE(two_parts);
  EXPECT_EQ(two_parts->claims.user_id, "u2");

  // Starts from a full set of claims and removes one, so the missing key is the only possible
  // cause of the refusal.
  auto claims_without = [](const char* key) {
    auto claims = desktop_claims("u", kNow);
    claims.erase(key);
    return make_token(claims);
  };
  auto vpn_claims = desktop_claims("u", kNow);
  vpn_claims["type"] = "vpn";
  struct Case {
    std::string token;
    std::string text;
  };
  // The prefixes tell at which stage a token fails: splitting at the dots, decoding ("payload: "),
  // reading the JSON ("claims: ") and last the token's type. The second row reuses the payload
  // that was accepted above and adds only "=", so the padding alone is what gets it refused.
  const Case cases[] = {
      {"no-dots-here", "the sign-in is unusable: not a JWT"},
      {token_with_payload(payload + "="), "the sign-in is unusable: payload: "},
      {token_with_payload("e30*"), "the sign-in is unusable: payload: "},
      {token_with_payload(base::base64url_encode("not json")), "the sign-in is unusable: claims: "},
      {make_token(vpn_claims), "the sign-in is unusable: a vpn token, not a desktop one"},
      {claims_without("deviceFingerprint"),
       "the sign-in is unusable: claims: missing field `deviceFingerprint`"},
      {token_with_payload(base::base64url_encode(R"({"userId":"a","userId":"b"})")),
       "the sign-in is unusable: claims: duplicate field `userId`"},
  };
  for (const auto& c : cases) {
    auto read = from_token(c.token);
    ASSERT_FALSE(read) << c.token;
    ASSERT_TRUE(read.error().is<AppError::InvalidToken>());
    // rfind with position 0 looks only at the start, so the result is 0 for a matching prefix and
    // npos otherwise. The rows can then leave out the decoder's or parser's own words that follow.
    EXPECT_EQ(read.error().text().rfind(c.text, 0), 0u) << read.error().text();
  }
}

// ---- AppError ----

TEST(AppErrorTest, TextsAndWindowForms) {
  Refusal limited;
  limited.status = 429;
  limited.code = "RATE_LIMITED";
  limited.message = "Slow down.";
  limited.retry_after_seconds = 30;
  // The copy fills in the remaining optional members. Compared with the form of the first refusal,
  // it shows that unset members are left out and not written as null.
  Refusal full = limited;
  full.attempts_left = 2;
  full.field = "code";
  full.reason = "r";
  full.owner_email = "o@e";

  struct Case {
    AppError error;
    std::string text;
    std::string form;
  };
  // The window gets one of two shapes. Keychain errors, website refusals and service errors with a
  // known problem become objects it can act on; the others become their plain text as a JSON
  // string. The two Ipc rows differ only in the problem, and that alone switches the shape. Errors
  // that did not come with an HTTP status carry 0.
  const Case cases[] = {
      {AppError::keychain(-50), "Keychain: the Keychain answered -50",
       R"({"code":"KEYRING_FAILED","message":"Keychain: the Keychain answered -50","status":0})"},
      {AppError::keychain(keychain::kLocked), "Keychain: the Keychain answered -6",
       R"({"code":"KEYRING_LOCKED","message":"Keychain: the Keychain answered -6","status":0})"},
      {AppError::Website{limited}, "Slow down.",
       R"({"code":"RATE_LIMITED","message":"Slow down.","retryAfterSeconds":30,"status":429})"},
      {AppError::Website{full}, "Slow down.",
       R"({"attemptsLeft":2,"code":"RATE_LIMITED","field":"code","message":"Slow down.",)"
       R"("ownerEmail":"o@e","reason":"r","retryAfterSeconds":30,"status":429})"},
      {AppError::website("CODE_USED", "Used."), "Used.",
       R"({"code":"CODE_USED","message":"Used.","status":0})"},
      {AppError::SignedOut{}, "not signed in", R"("not signed in")"},
      {AppError::invalid_token("x"), "the sign-in is unusable: x",
       R"("the sign-in is unusable: x")"},
      {AppError::UnknownLink{"https"}, "unknown https:// link", R"("unknown https:// link")"},
      {AppError::Api{api::ApiError::request_failed("boom")}, "request failed: boom",
       R"("request failed: boom")"},
      {AppError::Autostart{"no"}, "launch at login: no", R"("launch at login: no")"},
      {AppError::Opener{"no"}, "opening the browser: no", R"("opening the browser: no")"},
      {AppError::Ipc{ipc::Error::Service{"offline"}, ipc::Problem::NoNetwork},
       "the service refused: offline", R"({"message":"offline","problem":"no_network"})"},
      {AppError::Ipc{ipc::Error::Service{"offline"}, std::nullopt}, "the service refused: offline",
       R"("the service refused: offline")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    // The keys of these forms come out in alphabetical order, unlike the window's records further
    // down, which keep their field order.
    EXPECT_EQ(c.error.to_json().dump(), c.form) << c.text;
  }
}

TEST(AppErrorTest, SessionRefusedOnlyForTheServicesRefusals) {
  // The message is the same for each refusal, so only the status and the code can change the
  // verdict.
  auto website = [](std::uint16_t status, std::string code) {
    Refusal r;
    r.status = status;
    r.code = std::move(code);
    r.message = "m";
    return AppError(AppError::Website{r});
  };
  struct Case {
    AppError error;
    bool refused;
  };
  // For the website a 401 is enough whatever its code is, while at other statuses the code
  // decides: DEVICE_REVOKED counts even with a 200, and the lower-case spelling does not count.
  // For the API a 401 counts and a 403 does not. A request that failed on its way says nothing
  // about the session, so it is no refusal.
  const Case cases[] = {
      {website(401, "FAILED"), true},
      {website(403, "SESSION_REVOKED"), true},
      {website(403, "session_revoked"), false},
      {website(200, "DEVICE_REVOKED"), true},
      {website(429, "RATE_LIMITED"), false},
      {AppError::Api{api::ApiError::http(401, "no")}, true},
      {AppError::Api{api::ApiError::http(403, "no")}, false},
      {AppError::Api{api::ApiError::request_failed("x")}, false},
      {AppError::SignedOut{}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(in_app::is_session_refused(c.error), c.refused) << c.error.text();
}

// ---- The window's records ----

TEST(DesktopRecordsTest, WritesUsersAndStepsInFieldOrder) {
  DesktopUser user{"a@b.c", "u1", "", true, std::nullopt, std::nullopt};
  // An unset full name and plan name are left out of a user. The steps below differ: an unset
  // suggested name, or a device's unset name, is written as null.
  EXPECT_EQ(json::compact(user.to_json()),
            R"({"email":"a@b.c","userId":"u1","planCode":"","expired":true})");
  DesktopUser named = user;
  named.full_name = "Ann";
  named.plan_name = "Plus";

  struct Case {
    DesktopStep step;
    std::string text;
  };
  // Both the signup ticket and the device ticket reach the window under the one key "ticket". The
  // signed_in step carries the user's profile and not the token.
  const Case cases[] = {
      {{DesktopStep::SignedIn{named}},
       R"({"step":"signed_in","profile":{"email":"a@b.c","userId":"u1","planCode":"",)"
       R"("expired":true,"fullName":"Ann","planName":"Plus"}})"},
      {{DesktopStep::NeedsProfile{"t", "e"}},
       R"({"step":"needs_profile","ticket":"t","email":"e"})"},
      {{DesktopStep::NeedsTerms{"t", "e", "google", std::nullopt}},
       R"({"step":"needs_terms","ticket":"t","email":"e","provider":"google","suggestedName":null})"},
      {{DesktopStep::DeviceLimit{
           "d", 3, true, {LimitDevice{"x", std::nullopt, "Linux", std::nullopt}}}},
       R"({"step":"device_limit","ticket":"d","maxDevices":3,"nonReusableSlots":true,)"
       R"("devices":[{"id":"x","name":null,"osInfo":"Linux","lastSeen":null}]})"},
      {{DesktopStep::Cancelled{}}, R"({"step":"cancelled"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::compact(c.step.to_json()), c.text);
}

// ---- DeviceInfo ----

TEST(DeviceInfoTest, DescribesTheComputer) {
  // The serial has a space before it and a newline after it. Both must be gone before "mac_" is
  // put in front, or the same computer would get another hardware id.
  DeviceFacts facts{.host_name = "studio", .serial = " C02XYZ\n", .os = {15, 1, 0}};
  const DeviceInfo info = DeviceInfo::current(facts);
  EXPECT_EQ(info.hardware_id, "mac_C02XYZ");
  EXPECT_EQ(info.os_info, "macOS 15.1.0");
  EXPECT_EQ(info.device_name, "Quorvel Desktop - macOS 15.1.0 (studio)");
  EXPECT_EQ(info.app_version, "2.0.4");
  EXPECT_EQ(info.device_fingerprint.size(), 64u);
  // One field comes before the hardware id. Comparing with the position just past the first "|"
  // proves that these four follow it directly and in this order. If the order changed, the same
  // computer would yield a different text.
  EXPECT_EQ(DeviceInfo::fingerprint_text(facts).find("hardwareId=mac_C02XYZ|hostname=studio|"
                                                     "osInfo=macOS 15.1.0|platform=darwin"),
            DeviceInfo::fingerprint_text(facts).find("|") + 1);
  // The same facts must give the same fingerprint on a second call, so nothing like the time or a
  // random value may enter it.
  EXPECT_EQ(DeviceInfo::current(facts).device_fingerprint, info.device_fingerprint);

  // A missing serial and one of only white space are treated alike, since trimming leaves nothing
  // of " \t".
  for (std::optional<std::string> serial :
       {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
    DeviceFacts none{.host_name = std::nullopt, .serial = serial, .os = {15, 1, 0}};
    const DeviceInfo unnamed = DeviceInfo::current(none);
    EXPECT_EQ(unnamed.hardware_id, "mac-unavailable");
    EXPECT_EQ(unnamed.device_name, "Quorvel Desktop - macOS 15.1.0 (Mac)");
    // A missing host name stays empty in the fingerprint's text, though the device name shows
    // "Mac" in its place.
    EXPECT_NE(DeviceInfo::fingerprint_text(none).find("hardwareId=mac-unavailable|hostname=|"),
              std::string::npos);
  }

  // Each copy changes a single fact, the host name or the patch number (15.1.0 to 15.1.1), and
  // either one is enough to change the fingerprint.
  DeviceFacts renamed = facts;
  renamed.host_name = "laptop";
  DeviceFacts updated = facts;
  updated.os.patch = 1;
  EXPECT_NE(DeviceInfo::current(renamed).device_fingerprint, info.device_fingerprint);
  EXPECT_NE(DeviceInfo::current(updated).device_fingerprint, info.device_fingerprint);
}

TEST(DeviceInfoTest, SystemSerialIsTheAppSpecificMachineId) {
  auto serial = system_serial();
  ASSERT_TRUE(serial);
  EXPECT_EQ(serial->size(), 32u);
  std::string machine_id;
  // The buffer has room for the 32 digits of a machine id, the newline that fgets keeps and the
  // closing zero. Without the file the text stays empty, and the search below then finds nothing.
  if (FILE* file = std::fopen("/etc/machine-id", "r")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, file)) machine_id = line;
    std::fclose(file);
  }
  // The serial must not be the raw machine id, which is why the file's line is searched for it and
  // not the other way round.
  EXPECT_EQ(machine_id.find(*serial), std::string::npos);
  EXPECT_EQ(system_serial(), serial);
}

TEST(DeviceInfoTest, BodiesCarryTheDeviceRecordWithSortedKeys) {
  nlohmann::json body = {{"flowId", " f "}, {"code", "1"}};
  add_device_info(body, DeviceInfo::current(FixedDeviceFacts().value));
  const std::string text = body.dump();
  // The object sorts its keys, so "code" comes first although it was added after "flowId", and the
  // new "deviceInfo" lands between them.
  EXPECT_EQ(
      text.rfind(R"({"code":"1","deviceInfo":{"appVersion":"2.0.4","deviceFingerprint":")", 0), 0u)
      << text;
  // The caller's own values pass through untouched, spaces included. The platform is "macos" here
  // but "darwin" in the fingerprint's text, so the two must not be merged.
  EXPECT_NE(text.find(R"("flowId":" f ","platform":"macos"})"), std::string::npos) << text;
}

// ---- Attempt ids ----

TEST(AttemptIdTest, AcceptsOnlyShortPlainIds) {
  // Eight characters is the shortest id accepted and 64 the longest. This one also holds each
  // permitted kind: both cases of letters, a digit, "-" and "_".
  EXPECT_TRUE(parse_attempt_id("aZ0-_b9Q"));
  EXPECT_TRUE(parse_attempt_id(std::string(64, 'a')));
  // The first two miss the limits by one, with 7 and 65 characters. The other two have a permitted
  // length, so the dot and the accented letter are what get them refused.
  for (const std::string& bad : {std::string("aZ0-_b9"), std::string(65, 'a'),
                                 std::string("abc.defgh"), std::string("abcdéfgh")}) {
    auto parsed = parse_attempt_id(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().text(), "the sign-in is unusable: the attempt id is not valid");
  }
}

}  // namespace
}  // namespace qv::account::testing
