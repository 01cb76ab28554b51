/*
 * Drives the service's account endpoints over HTTPS and checks the answers, the tokens and the
 * request log. A typical test seeds an account, opens an e-mail flow, reads the code from the
 * service's mailbox, trades it for a token and uses that token at the refresh, VPN, profile or
 * device endpoints. Accounts, sessions and clock advances add up in service_ within a test until
 * it calls start() again. Order matters: a flow must be started before its code is read, and a
 * ticket comes out of the sign-in step before it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qv/base/encoding.hpp"
#include "service_fixture.hpp"

namespace qv::local_service {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The fingerprint is the one field that varies, so two calls with different fingerprints stand for
// two devices that otherwise look alike.
Json device_info(const std::string& fingerprint) {
  return {{"deviceFingerprint", fingerprint},
          {"hardwareId", "mac_C02TEST"},
          {"deviceName", "Quorvel Desktop - macOS 14.5.0 (desk)"},
          {"osInfo", "macOS 14.5.0"},
          {"appVersion", "2.0.4"}};
}

// The JSON of one base64url part of a token.
Json token_part(const std::string& token, std::size_t index) {
  // Each round moves begin just past the next dot. For "aa.bb.cc" and index 1, begin becomes 3 and
  // the next dot is at 5, so the part is "bb".
  std::size_t begin = 0;
  for (std::size_t i = 0; i < index; ++i) begin = token.find('.', begin) + 1;
  // The last part has no dot after it: find gives npos, and substr cuts the huge count down to the
  // end of the string.
  const std::string part = token.substr(begin, token.find('.', begin) - begin);
  auto bytes = base::base64url_decode(part);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so can't be used in a
  // function that gives back Json.
  EXPECT_TRUE(bytes.has_value()) << part;
  if (!bytes) return nullptr;
  // With exceptions off, bad JSON gives a discarded value, so the caller's comparison fails
  // instead of the test ending in a throw.
  return Json::parse(bytes->begin(), bytes->end(), nullptr, false);
}

// Reads the real clock, which advance_account_clock does not move. Compare it with a token's
// expiry only in tests that have not advanced the account clock before minting.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A refusal as the app-auth endpoints write it: {"success": false, "error": {...}}.
void expect_refusal(const HttpsAnswer& answer, long status, const std::string& code) {
  EXPECT_EQ(answer.status, status) << answer.body;
  const Json body = json_of(answer);
  // The default is true, so an answer without a "success" field fails here as well as one that
  // claims success.
  EXPECT_EQ(body.value("success", true), false) << answer.body;
  EXPECT_EQ(body["error"].value("code", ""), code) << answer.body;
  EXPECT_FALSE(body["error"].value("message", "").empty()) << answer.body;
}

// Helpers that turn a few arguments into the JSON body of each account endpoint. Those returning
// HttpsAnswer check nothing themselves, so a test can use them for refusals too; start_flow and
// sign_in_by_code expect status 200.
class LocalServiceAccountTest : public LocalServiceTest {
 protected:
  static constexpr const char* kEmail = "ada@example.test";

  HttpsAnswer auth(const std::string& name, const Json& body, const std::string& token = {}) {
    return post("/api/app/auth/" + name, body, token);
  }

  // Fills in the default address and name where the test left them empty, so seed() alone gives a
  // usable account. Seeding an address a second time updates that account:
  // RefreshRenewsOnlyLiveSessions changes the plan this way and keeps the user id and the live
  // sessions.
  void seed(SeededUser user = {}) {
    if (user.email.empty()) user.email = kEmail;
    if (user.name.empty()) user.name = "Ada Lovelace";
    service_->seed_user(std::move(user));
  }

  // Works for addresses without an account too, since sign-up begins with the same flow. A missing
  // flowId comes back as an empty string.
  std::string start_flow(const std::string& email = kEmail) {
    const HttpsAnswer answer =
        auth("email/start", {{"email", email}, {"lang", "en"}, {"platform", "macos"}});
    EXPECT_EQ(answer.status, 200) << answer.error << answer.body;
    return json_of(answer).value("flowId", "");
  }

  // The device is named here and not at the start of the flow, so the fingerprint given to this
  // call is the one that ends up in the token.
  HttpsAnswer verify(const std::string& flow_id, const std::string& code,
                     const std::string& fingerprint = "fp-desk") {
    return auth("email/verify", {{"flowId", flow_id},
                                 {"code", code},
                                 {"platform", "macos"},
                                 {"deviceInfo", device_info(fingerprint)}});
  }

  // Signs in by e-mail code and gives the answer's body.
  Json sign_in_by_code(const std::string& email = kEmail,
                       const std::string& fingerprint = "fp-desk") {
    // The flow has to start first, because starting it is what puts a code in the mailbox. The
    // body returned need not be a finished sign-in: an unknown address gets "needs_profile" with a
    // ticket, also with status 200.
    const std::string flow_id = start_flow(email);
    const auto code = service_->mailbox_code(email);
    EXPECT_TRUE(code.has_value());
    const HttpsAnswer answer = verify(flow_id, code.value_or(""), fingerprint);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json_of(answer);
  }

  // Sends the password exactly as given, blanks included, which the tests on surrounding blanks
  // rely on.
  HttpsAnswer password(const std::string& email, const std::string& password,
                       const std::string& fingerprint = "fp-desk") {
    return auth("password", {{"email", email},
                             {"password", password},
                             {"platform", "macos"},
                             {"deviceInfo", device_info(fingerprint)}});
  }

  // The secret is Json and not a string so that a test can send null for "no password". No device
  // info goes along: the service takes the device from the step that issued the ticket.
  HttpsAnswer sign_up(const std::string& ticket, const std::string& name, const Json& secret,
                      bool terms) {
    return auth("signup/complete", {{"signupTicket", ticket},
                                    {"fullName", name},
                                    {"password", secret},
                                    {"termsAccepted", terms},
                                    {"platform", "macos"}});
  }

  // Sends the session token as the bearer and no device info, so the service must find account and
  // device from the token alone.
  HttpsAnswer refresh(const std::string& token) {
    return auth("refresh", {{"platform", "macos"}}, token);
  }

  // Gives just the status, which is enough to tell whether the VPN API accepts a bearer: 200 or
  // 401.
  long vpn_connect(const std::string& token) {
    return post("/vpn/connect", {{"location", "local"}}, token).status;
  }
};

// Follows one e-mail sign-in from start to token and checks the fields that the helpers skip,
// which is why the first request is spelled out instead of using start_flow.
TEST_F(LocalServiceAccountTest, EmailCodeSignsInWithASignedDesktopToken) {
  seed({.email = kEmail, .password = "", .name = "Ada Lovelace", .plan = "premium"});
  // Shows that seeding alone sends no code, so the one read below must come from the start
  // request.
  EXPECT_FALSE(service_->mailbox_code(kEmail).has_value());

  const HttpsAnswer started =
      auth("email/start", {{"email", kEmail}, {"lang", "en"}, {"platform", "macos"}});
  ASSERT_EQ(started.status, 200) << started.error << started.body;
  const Json flow = json_of(started);
  EXPECT_FALSE(flow.value("flowId", "").empty());
  EXPECT_EQ(flow["resendAfterSeconds"], 30);
  EXPECT_EQ(flow["email"], kEmail);
  const auto code = service_->mailbox_code("ADA@example.test");  // addresses ignore case
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->size(), 6U);
  EXPECT_EQ(code->find_first_not_of("0123456789"), std::string::npos);

  const HttpsAnswer verified = verify(flow["flowId"], *code);
  ASSERT_EQ(verified.status, 200) << verified.body;
  const Json step = json_of(verified);
  EXPECT_EQ(step["step"], "signed_in");
  EXPECT_EQ(step["user"]["email"], kEmail);
  EXPECT_EQ(step["user"]["fullName"], "Ada Lovelace");
  const std::string token = step["token"];
  // Two dots mean three parts: header, claims and signature.
  EXPECT_EQ(std::ranges::count(token, '.'), 2);
  EXPECT_EQ(token_part(token, 0), Json::parse(R"({"alg":"HS256","typ":"JWT"})"));
  const Json claims = token_part(token, 1);
  EXPECT_EQ(claims["userId"], step["user"]["id"]);
  EXPECT_EQ(claims["email"], kEmail);
  EXPECT_EQ(claims["deviceFingerprint"], "fp-desk");
  EXPECT_EQ(claims["type"], "desktop");
  EXPECT_EQ(claims["planCode"], "premium");
  // The expected lifetime is 30 * 24 * 3600 = 2,592,000 seconds. The 60 seconds of tolerance cover
  // the time between minting the token and reading the clock here.
  EXPECT_NEAR(claims["exp"].get<double>(), static_cast<double>(unix_now() + 30 * 24 * 3600), 60);

  // The code is used up, and the flow with it.
  expect_refusal(verify(flow["flowId"], *code), 404, "FLOW_NOT_FOUND");
  // Everything reached the request log.
  const auto requests = service_->requests();
  // The three are the start, the accepted verify and the refused second verify. Index 1 is
  // therefore the accepted one; reading the mailbox is a direct call and leaves no entry.
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[1].path, "/api/app/auth/email/verify");
  EXPECT_EQ(Json::parse(requests[1].body)["code"], *code);
}

// Runs each way a code can fail against a flow of its own, then shows that a wrong guess does not
// spoil a flow.
TEST_F(LocalServiceAccountTest, CodeRefusalsSayWhatWentWrong) {
  seed();
  struct Case {
    const char* name;
    // Runs against a fresh flow and its code; gives the final answer.
    std::function<HttpsAnswer(const std::string& flow, const std::string& code)> act;
    // What the final answer must hold. An empty attempts_left means the field must be absent, not
    // zero: zero is a real value, sent once the guesses are used up.
    long status;
    std::string code;
    std::optional<int> attempts_left;
  };
  const std::vector<Case> cases = {
      {"a wrong code",
       [&](const auto& flow, const auto& code) {
         // The real code may happen to be 000000, so the wrong guess switches to 111111 in that
         // case. One wrong guess leaves 4 of the 5 attempts.
         return verify(flow, code == "000000" ? "111111" : "000000");
       },
       400, "INVALID_CODE", 4},
      {"an expired code",
       [&](const auto& flow, const auto& code) {
         // Just past the lifetime: a code is refused after 601 seconds here, while the resend test
         // still signs in with one that is 590 seconds old.
         service_->advance_account_clock(601s);
         return verify(flow, code);
       },
       400, "CODE_EXPIRED", std::nullopt},
      {"the right code after five wrong ones",
       [&](const auto& flow, const auto& code) {
         // Five wrong guesses count down 4, 3, 2, 1, 0, each still answered with the number left.
         // The sixth try carries the right code and is refused all the same, so running out locks
         // the flow and not just the wrong guesses.
         const std::string wrong = code == "000000" ? "111111" : "000000";
         for (int left = 4; left >= 0; --left) {
           const Json body = json_of(verify(flow, wrong));
           EXPECT_EQ(body["error"]["attemptsLeft"], left);
         }
         return verify(flow, code);
       },
       429, "TOO_MANY_ATTEMPTS", 0},
      {"an unknown flow", [&](const auto&, const auto& code) { return verify("flow-x", code); },
       404, "FLOW_NOT_FOUND", std::nullopt},
      {"a code with blanks around it",
       [&](const auto& flow, const auto& code) { return verify(flow, " " + code + " "); }, 400,
       "INVALID_CODE", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh flow for each case keeps used attempts from carrying over. The clock stays advanced
    // after the expiry case, which does no harm because later codes are issued at the later time.
    const std::string flow = start_flow();
    const HttpsAnswer answer = c.act(flow, service_->mailbox_code(kEmail).value_or(""));
    expect_refusal(answer, c.status, c.code);
    const Json error = json_of(answer)["error"];
    if (c.attempts_left) {
      EXPECT_EQ(error["attemptsLeft"], *c.attempts_left);
    } else {
      // Expiry and unknown flows are not about guesses, so a count in those answers would mislead
      // the client.
      EXPECT_FALSE(error.contains("attemptsLeft"));
    }
  }
  // A flow that took wrong codes still signs in with the right one.
  const std::string flow = start_flow();
  // The mailbox must be read after this last start_flow, because earlier flows left codes for the
  // same address.
  const std::string code = service_->mailbox_code(kEmail).value_or("");
  expect_refusal(verify(flow, code == "000000" ? "111111" : "000000"), 400, "INVALID_CODE");
  EXPECT_EQ(json_of(verify(flow, code))["step"], "signed_in");
}

// Follows the two timers of a flow, the wait before a resend and the lifetime of a code, by moving
// the account clock instead of sleeping.
TEST_F(LocalServiceAccountTest, ResendWaitsItsTimeAndReplacesTheCode) {
  seed();
  const std::string flow = start_flow();
  const std::string first = service_->mailbox_code(kEmail).value_or("");
  const Json resend = {{"flowId", flow}, {"lang", "en"}, {"platform", "macos"}};

  // 20 of the 30 seconds have passed, so the refusal must name the remaining 10.
  service_->advance_account_clock(20s);
  const HttpsAnswer early = auth("email/resend", resend);
  expect_refusal(early, 429, "RATE_LIMITED");
  EXPECT_EQ(json_of(early)["error"]["retryAfterSeconds"], 10);
  expect_refusal(auth("email/resend", {{"flowId", "flow-x"}, {"lang", "en"}}), 404,
                 "FLOW_NOT_FOUND");

  // Now exactly 30 seconds have passed since the start, and the boundary itself already allows a
  // resend.
  service_->advance_account_clock(10s);
  const HttpsAnswer sent = auth("email/resend", resend);
  ASSERT_EQ(sent.status, 200) << sent.body;
  // The flow id stays the same, so a client can keep its verify screen open; the wait starts over
  // at 30 seconds.
  EXPECT_EQ(json_of(sent)["flowId"], flow);
  EXPECT_EQ(json_of(sent)["resendAfterSeconds"], 30);
  const std::string second = service_->mailbox_code(kEmail).value_or("");
  // The new code lives its own lifetime from the resend.
  service_->advance_account_clock(590s);
  // By now 620 seconds have passed since the start but 590 since the resend, so the second code
  // passes only if its lifetime began at the resend. The guard is needed because two random codes
  // may be equal, and then the old one would sign in.
  if (second != first) expect_refusal(verify(flow, first), 400, "INVALID_CODE");
  EXPECT_EQ(json_of(verify(flow, second))["step"], "signed_in");
}

TEST_F(LocalServiceAccountTest, BadRequestsNameTheirField) {
  // Each body breaks one rule, and the answer must name that field. The flow and tickets in these
  // bodies don't exist either, yet the answer is 422 and not 404 or 400, so the shape of a body is
  // checked before anything is looked up. A code sent as the number 1 counts as a bad field, just
  // like a missing one.
  const struct {
    const char* path;
    Json body;
    std::string field;
  } cases[] = {
      {"email/start", {{"lang", "en"}}, "email"},
      {"email/verify", {{"flowId", "f"}, {"code", "1"}}, "deviceInfo"},
      {"email/verify", {{"flowId", "f"}, {"code", 1}, {"deviceInfo", device_info("x")}}, "code"},
      {"password", {{"email", kEmail}, {"deviceInfo", device_info("x")}}, "password"},
      {"signup/complete", {{"signupTicket", "t"}, {"fullName", "A"}}, "termsAccepted"},
      {"devices/remove", {{"deviceTicket", "t"}}, "deviceId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpsAnswer answer = auth(c.path, c.body);
    expect_refusal(answer, 422, "INVALID_REQUEST");
    EXPECT_EQ(json_of(answer)["error"]["field"], c.field);
  }
  // An address that is present but malformed has its own code, apart from the one for missing
  // fields.
  expect_refusal(auth("email/start", {{"email", "not an address"}}), 422, "INVALID_EMAIL");
  // Valid JSON that is not an object is refused like a missing field. It goes through send_https
  // directly so that the raw text reaches the service.
  expect_refusal(send_https(request("POST", "/api/app/auth/password", "[1]", "")), 422,
                 "INVALID_REQUEST");
  expect_refusal(send_https(request("GET", "/api/app/auth/password", "", "")), 405,
                 "METHOD_NOT_ALLOWED");
}

// Passwords match byte for byte while addresses ignore case. Every refusal gets the same status
// and code, so the answer does not tell whether the address has an account.
TEST_F(LocalServiceAccountTest, PasswordSignInTakesOnlyTheRightPassword) {
  seed({.email = kEmail, .password = " secret phrase "});
  // An empty seeded password means the account has none, so an empty password in the request must
  // not match it.
  seed({.email = "bob@example.test", .password = ""});
  const struct {
    const char* email;
    const char* password;
  } refused[] = {
      {kEmail, "secret phrase"},     // blanks are part of it
      {kEmail, " secret phrase  "},  // longer
      {kEmail, ""},                  // empty
      {"bob@example.test", ""},      // an account without a password
      {"eve@example.test", "x"},     // no such account
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.email) + " / \"" + c.password + "\"");
    expect_refusal(password(c.email, c.password), 401, "INVALID_CREDENTIALS");
  }
  const HttpsAnswer answer = password("Ada@Example.test", " secret phrase ");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json_of(answer)["step"], "signed_in");
}

// Takes an unknown address through profile, sign-up and password sign-in, then checks how a ticket
// ends: by use or by age.
TEST_F(LocalServiceAccountTest, NewAddressSignsUpThroughTheProfileStep) {
  const Json step = sign_in_by_code("new@example.test");
  ASSERT_EQ(step["step"], "needs_profile");
  EXPECT_EQ(step["email"], "new@example.test");
  const std::string ticket = step["signupTicket"];

  const struct {
    const char* name;
    std::string ticket;
    std::string full_name;
    Json password;
    bool terms;
    long status;
    std::string code;
  } refused[] = {
      {"terms not accepted", ticket, "Nia", nullptr, false, 400, "TERMS_REQUIRED"},
      {"no name", ticket, "", nullptr, true, 422, "INVALID_NAME"},
      {"short password", ticket, "Nia", "short", true, 422, "WEAK_PASSWORD"},
      {"unknown ticket", "signup-x", "Nia", nullptr, true, 400, "INVALID_TICKET"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    expect_refusal(sign_up(c.ticket, c.full_name, c.password, c.terms), c.status, c.code);
  }

  // The same ticket went through three refusals above and still works, so only a completed sign-up
  // uses it up. A user can thus correct a name or password without a new code.
  const HttpsAnswer made = sign_up(ticket, "Nia Okafor", "long enough", true);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(json_of(made)["step"], "signed_in");
  EXPECT_EQ(json_of(made)["user"]["fullName"], "Nia Okafor");
  // The sign-up request named no device, so this fingerprint must have come from the verify call
  // that issued the ticket.
  EXPECT_EQ(token_part(json_of(made)["token"], 1)["deviceFingerprint"], "fp-desk");
  expect_refusal(sign_up(ticket, "Nia", nullptr, true), 400, "INVALID_TICKET");  // used
  // Proves that the password chosen at sign-up was stored with the account.
  EXPECT_EQ(json_of(password("new@example.test", "long enough"))["step"], "signed_in");

  // A ticket outlives its time only so long.
  const std::string late = sign_in_by_code("late@example.test")["signupTicket"];
  // Moves the clock past the ticket's lifetime, so an unused ticket gets the same refusal as a
  // used or unknown one.
  service_->advance_account_clock(901s);
  expect_refusal(sign_up(late, "Lee", nullptr, true), 400, "INVALID_TICKET");
}

// An existing account that has not accepted the terms gets a ticket instead of a token, even with
// the right password, and finishes at the same endpoint as a new sign-up.
TEST_F(LocalServiceAccountTest, AccountWithoutTermsAsksForThemOnce) {
  seed({.email = kEmail, .password = "pass-word", .name = "Ada", .terms_accepted = false});
  const Json step = json_of(password(kEmail, "pass-word"));
  ASSERT_EQ(step["step"], "needs_terms");
  EXPECT_EQ(step["provider"], "email");
  EXPECT_EQ(step["email"], kEmail);
  EXPECT_EQ(step["suggestedName"], "Ada");

  // Refusing the terms leaves the ticket valid, since the next line completes with it.
  expect_refusal(sign_up(step["signupTicket"], "Ada", nullptr, false), 400, "TERMS_REQUIRED");
  const Json accepted = json_of(sign_up(step["signupTicket"], "Ada King", nullptr, true));
  EXPECT_EQ(accepted["step"], "signed_in");
  EXPECT_EQ(accepted["user"]["fullName"], "Ada King");
  // The acceptance was stored, so this sign-in goes straight through. The old password also still
  // works, which shows that the null sent at completion did not clear it.
  EXPECT_EQ(json_of(password(kEmail, "pass-word"))["step"], "signed_in");
}

// Covers a full account: the right password gives a device ticket, and removing a device with that
// ticket completes the sign-in without asking for the password again.
TEST_F(LocalServiceAccountTest, DeviceLimitStepFreesASlotByRemovingADevice) {
  seed({.email = kEmail,
        .password = "pass-word",
        .device_limit = 2,
        .devices = {{"dev-a", "Office PC", "2026-12-01T10:00:00Z"}, {"dev-b", "", ""}}});
  const Json step = json_of(password(kEmail, "pass-word", "fp-new"));
  // Both of the 2 slots are taken by seeded devices, so the unknown fp-new doesn't fit.
  ASSERT_EQ(step["step"], "device_limit");
  EXPECT_EQ(step["maxDevices"], 2);
  EXPECT_EQ(step["nonReusableSlots"], false);
  // The second device was seeded with an empty name and time; such fields are left out and not
  // sent as empty strings.
  EXPECT_EQ(step["devices"], Json::parse(R"([{"id":"dev-a","name":"Office PC",
      "lastSeen":"2026-12-01T10:00:00Z"},{"id":"dev-b"}])"));
  const std::string ticket = step["deviceTicket"];
  const auto remove = [&](const std::string& device) {
    return auth("devices/remove",
                {{"deviceTicket", ticket}, {"deviceId", device}, {"platform", "macos"}});
  };

  // A wrong device id does not use up the ticket, because the removal below succeeds with it.
  expect_refusal(remove("dev-x"), 404, "DEVICE_NOT_FOUND");
  const HttpsAnswer removed = remove("dev-b");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(json_of(removed)["step"], "signed_in");
  EXPECT_EQ(token_part(json_of(removed)["token"], 1)["deviceFingerprint"], "fp-new");
  expect_refusal(remove("dev-a"), 400, "INVALID_TICKET");  // used

  // The device that signed in keeps its slot; another one meets the limit again and, when it
  // takes that slot, ends the first device's sessions.
  const std::string first_token = json_of(password(kEmail, "pass-word", "fp-new"))["token"];
  // The slots now hold dev-a and fp-new, so fp-new signed in again above without a ticket while
  // fp-other is stopped. The new device is second in the list, after dev-a, which is why index 1
  // is read below.
  const Json again = json_of(password(kEmail, "pass-word", "fp-other"));
  ASSERT_EQ(again["step"], "device_limit");
  ASSERT_EQ(again["devices"].size(), 2U);
  const Json& taken = again["devices"][1];
  EXPECT_EQ(taken["name"], "Quorvel Desktop - macOS 14.5.0 (desk)");
  EXPECT_EQ(taken["osInfo"], "macOS 14.5.0");
  // Its value depends on when the test runs, so only its presence is checked.
  EXPECT_TRUE(taken.contains("lastSeen"));
  const HttpsAnswer replaced = auth(
      "devices/remove",
      {{"deviceTicket", again["deviceTicket"]}, {"deviceId", taken["id"]}, {"platform", "macos"}});
  EXPECT_EQ(json_of(replaced)["step"], "signed_in");
  // The code tells the client that its device was removed; a session that was merely ended gets
  // SESSION_REVOKED instead.
  expect_refusal(refresh(first_token), 401, "DEVICE_REVOKED");
}

TEST_F(LocalServiceAccountTest, RefreshRenewsOnlyLiveSessions) {
  seed({.email = kEmail, .password = "pass-word", .plan = "free"});
  // Two sign-ins from the same device make two separate sessions, so that the revocation below can
  // be seen to reach both.
  const std::string token = sign_in_by_code()["token"];
  const std::string other = sign_in_by_code()["token"];

  seed({.email = kEmail, .password = "pass-word", .plan = "premium"});  // the plan changed
  const HttpsAnswer renewed = refresh(token);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  const Json step = json_of(renewed);
  EXPECT_EQ(step["step"], "signed_in");
  EXPECT_NE(step["token"], token);
  // The claims are built anew at each refresh: the user id stays, while the plan follows the
  // account as it is now and not the old token.
  const Json claims = token_part(step["token"], 1);
  EXPECT_EQ(claims["userId"], token_part(token, 1)["userId"]);
  EXPECT_EQ(claims["planCode"], "premium");

  std::string forged = token;
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  // Cuts at the last dot, leaving header and claims without a signature. The claims are still
  // readable, so this token must fail for its missing signature alone.
  const std::string payload_only = token.substr(0, token.rfind('.'));
  const struct {
    const char* name;
    std::string token;
  } unknown[] = {{"no token", ""},
                 {"a changed signature", forged},
                 {"no signature", payload_only},
                 {"another word", "user-token"}};
  for (const auto& c : unknown) {
    SCOPED_TRACE(c.name);
    expect_refusal(refresh(c.token), 401, "UNAUTHORIZED");
  }

  // Revokes by address, again ignoring case. The three tokens checked next are both sign-ins and
  // the renewed one, so a token obtained by refresh falls with its session.
  service_->revoke_sessions("ADA@example.test");
  for (const auto& revoked : {token, other, step["token"].get<std::string>()}) {
    expect_refusal(refresh(revoked), 401, "SESSION_REVOKED");
  }
  // A new sign-in is a new session.
  EXPECT_EQ(refresh(sign_in_by_code()["token"]).status, 200);
}

// A negative lifetime mints a token that has already expired, which tests the grace period without
// moving the clock.
TEST_F(LocalServiceAccountTest, RefreshTakesTokensUpTo30DaysPastTheirExpiry) {
  constexpr std::int64_t kDay = 24 * 3600;
  const struct {
    std::int64_t lifetime_days;
    // Expired 29 days ago is inside the 30 days of grace and renews; 31 days ago is outside and is
    // refused.
    long status;
  } cases[] = {{-29, 200}, {-31, 401}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lifetime_days);
    LocalService::Options options;
    options.accounts.token_lifetime = std::chrono::seconds(c.lifetime_days * kDay);
    // The lifetime is an option read at start, so each case starts the service again and has to
    // seed its account anew.
    start(std::move(options));
    seed();
    const std::string token = sign_in_by_code()["token"];
    EXPECT_NEAR(token_part(token, 1)["exp"].get<double>(),
                static_cast<double>(unix_now() + c.lifetime_days * kDay), 60);
    const HttpsAnswer answer = refresh(token);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status != 200) expect_refusal(answer, c.status, "SESSION_EXPIRED");
  }
}

// Checks that a delayed refresh looks at the session after the delay. If it decided on arrival,
// the revocation made meanwhile would be missed and the answer would be 200.
TEST_F(LocalServiceAccountTest, HeldRefreshAnswersWithTheSessionAsItIsThen) {
  seed();
  const std::string token = sign_in_by_code()["token"];
  ScriptedAnswer held;
  held.delay = 2s;  // ample for the revocation below, even on a loaded machine
  // Keeps the scripted delay but leaves the answer to the service itself instead of a canned one.
  held.own_answer = true;
  service_->script("POST", "/api/app/auth/refresh", held);
  // The main thread is blocked in refresh() while its request is held, so the revocation needs a
  // thread of its own. The refresh is request number 3, after the start and verify of the sign-in.
  std::thread revoker([&] {
    // Revoked once the held request has arrived.
    EXPECT_TRUE(service_->wait_for_requests(3, 10s));
    service_->revoke_sessions(kEmail);
  });
  const HttpsAnswer answer = refresh(token);
  // The join must come before the test ends, since destroying a thread that is still joinable
  // terminates the program.
  revoker.join();
  expect_refusal(answer, 401, "SESSION_REVOKED");
}

// Covers how the VPN API's token check changes: it takes any bearer until there is a token to
// compare with, then only minted and added ones.
TEST_F(LocalServiceAccountTest, MintedTokensAreTheVpnApisBearers) {
  EXPECT_EQ(vpn_connect("anything"), 200);  // nothing minted yet: any token, as before
  service_->add_token("added-token");
  seed();
  const std::string token = sign_in_by_code()["token"];
  std::string forged = token;
  // Changes the second-to-last character because a 32-byte HS256 signature takes 43 base64url
  // characters, and the last of them carries only 4 of its 6 bits. A change one place earlier
  // surely alters the signature's bytes.
  forged[forged.size() - 2] = forged[forged.size() - 2] == 'A' ? 'B' : 'A';

  EXPECT_EQ(vpn_connect(token), 200);
  EXPECT_EQ(vpn_connect("added-token"), 200);
  EXPECT_EQ(vpn_connect("anything"), 401);
  EXPECT_EQ(vpn_connect(forged), 401);
  service_->revoke_sessions(kEmail);
  EXPECT_EQ(vpn_connect(token), 401);
  // Added tokens belong to no account, so revoking an account's sessions leaves them valid.
  EXPECT_EQ(vpn_connect("added-token"), 200);
}

// Calls no add_token, unlike the test before, so the refusal of "user-token" can only come from
// the sign-in having minted a token.
TEST_F(LocalServiceAccountTest, MintingAloneEndsTheAnyTokenMode) {
  seed();
  const std::string token = sign_in_by_code()["token"];
  EXPECT_EQ(vpn_connect(token), 200);
  EXPECT_EQ(vpn_connect("user-token"), 401);
}

TEST_F(LocalServiceAccountTest, ConfigGivesTheGoogleDesktopClient) {
  const HttpsAnswer answer = send_https(request("GET", "/api/app/auth/config", "", ""));
  ASSERT_EQ(answer.status, 200) << answer.error << answer.body;
  const Json config = json_of(answer);
  EXPECT_FALSE(config.value("googleServerClientId", "").empty());
  EXPECT_FALSE(config["googleDesktop"].value("clientId", "").empty());
  // The secret is made when the service starts, never built in.
  const std::string secret = config["googleDesktop"].value("clientSecret", "");
  EXPECT_EQ(secret.size(), 32U);
  // Starting the service again must give another secret; an equal one would mean that it is fixed.
  start({});
  const Json next = json_of(send_https(request("GET", "/api/app/auth/config", "", "")));
  EXPECT_NE(next["googleDesktop"]["clientSecret"], secret);
  expect_refusal(post("/api/app/auth/config", Json::object(), ""), 405, "METHOD_NOT_ALLOWED");
}

TEST_F(LocalServiceAccountTest, ScriptedAnswersStillComeFirst) {
  // Scripted for one call: the first password request gets the bare 500, and the second, with the
  // same body, reaches the real endpoint and signs in.
  service_->script("POST", "/api/app/auth/password", {.status = 500, .body = "oops"});
  seed({.email = kEmail, .password = "pass-word"});
  const HttpsAnswer scripted = password(kEmail, "pass-word");
  EXPECT_EQ(scripted.status, 500);
  EXPECT_EQ(scripted.body, "oops");
  EXPECT_EQ(json_of(password(kEmail, "pass-word"))["step"], "signed_in");
}

// The sign-out carries its token in the body and no bearer. It needs the matching fingerprint and
// ends one session, not all those of the device.
TEST_F(LocalServiceAccountTest, DesktopSignOutEndsOnlyItsOwnDevicesSession) {
  seed();
  const std::string token = sign_in_by_code()["token"];
  // A second session on the same fp-desk, kept to show at the end that it survives.
  const std::string other = sign_in_by_code()["token"];
  const auto sign_out = [&](const std::string& t, const std::string& fingerprint) {
    return post("/api/auth/desktop-signout", {{"deviceFingerprint", fingerprint}, {"token", t}},
                "");
  };
  // A valid token with the wrong fingerprint is a 403, while an unknown token is a 401 whatever
  // the fingerprint.
  expect_refusal(sign_out(token, "fp-other"), 403, "DEVICE_MISMATCH");
  expect_refusal(sign_out("user-token", "fp-desk"), 401, "UNAUTHORIZED");
  expect_refusal(post("/api/auth/desktop-signout", {{"token", token}}, ""), 422, "INVALID_REQUEST");
  EXPECT_EQ(vpn_connect(token), 200) << "refused sign-outs end nothing";

  const HttpsAnswer ended = sign_out(token, "fp-desk");
  ASSERT_EQ(ended.status, 200) << ended.body;
  EXPECT_EQ(json_of(ended)["success"], true);
  EXPECT_EQ(vpn_connect(token), 401);
  expect_refusal(refresh(token), 401, "SESSION_REVOKED");
  expect_refusal(send_https(request("GET", "/api/user/profile-data", "", token)), 401,
                 "SESSION_REVOKED");
  expect_refusal(send_https(request("GET", "/api/mobile/device/status", "", token)), 401,
                 "SESSION_REVOKED");
  // Repeating the sign-out succeeds although other endpoints refuse the token by now, so a client
  // that lost the first answer can simply try again.
  EXPECT_EQ(sign_out(token, "fp-desk").status, 200) << "an ended session stays ended";
  EXPECT_EQ(vpn_connect(other), 200) << "another session of the device lives on";
}

TEST_F(LocalServiceAccountTest, ProfileShowsThePlanTheTestSets) {
  seed();
  const std::string token = sign_in_by_code()["token"];
  // Fetches the profile anew on each call, with the same token, so each check sees the plan as the
  // test last set it.
  const auto profile = [&] {
    const HttpsAnswer answer = send_https(request("GET", "/api/user/profile-data", "", token));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json_of(answer);
  };
  const Json none = profile();
  EXPECT_EQ(none["success"], true);
  EXPECT_EQ(none["user"]["email"], kEmail);
  EXPECT_EQ(none["user"]["fullName"], "Ada Lovelace");
  // Signing in gives no subscription here; it stays null until set_profile_plan is called.
  EXPECT_TRUE(none["user"]["subscription"].is_null());

  // Left at its defaults, which are the values in the JSON expected below.
  ProfilePlan plan;
  service_->set_profile_plan(kEmail, plan);
  EXPECT_EQ(profile()["user"]["subscription"],
            Json::parse(R"({"planName": "Plus", "planCode": "plus", "status": "active",
                            "currentPeriodEnd": "2027-01-31T00:00:00Z", "daysRemaining": 30})"));
  // Without an end date the key disappears from the answer and is not sent as null.
  plan.current_period_end.reset();
  service_->set_profile_plan(kEmail, plan);
  EXPECT_FALSE(profile()["user"]["subscription"].contains("currentPeriodEnd"));
  expect_refusal(send_https(request("GET", "/api/user/profile-data", "", "user-token")), 401,
                 "UNAUTHORIZED");
}

// A removed device can still ask the status endpoint and gets a plain 200 with true, while other
// endpoints refuse its token. An ended session differs: the sign-out test gets a 401 from the same
// endpoint.
TEST_F(LocalServiceAccountTest, RemovedDeviceReadsRemovedAtTheStatusAndIsRefusedElsewhere) {
  seed();
  const std::string token = sign_in_by_code()["token"];
  const std::string elsewhere = sign_in_by_code(kEmail, "fp-other")["token"];
  const auto status = [&](const std::string& t) {
    return send_https(request("GET", "/api/mobile/device/status", "", t));
  };
  EXPECT_EQ(json_of(status(token)), Json::parse(R"({"deviceRemoved": false})"));
  expect_refusal(status("user-token"), 401, "UNAUTHORIZED");

  // An unknown fingerprint gives false and removes nothing, so the removal below still finds its
  // device.
  EXPECT_FALSE(service_->remove_device(kEmail, "fp-unknown"));
  ASSERT_TRUE(service_->remove_device(kEmail, "fp-desk"));
  const HttpsAnswer removed = status(token);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(json_of(removed), Json::parse(R"({"deviceRemoved": true})"));
  expect_refusal(refresh(token), 401, "DEVICE_REVOKED");
  expect_refusal(send_https(request("GET", "/api/user/profile-data", "", token)), 401,
                 "DEVICE_REVOKED");
  EXPECT_EQ(vpn_connect(token), 401);
  // Removal acts on one device: the session on fp-other still works at both endpoints.
  EXPECT_EQ(json_of(status(elsewhere)), Json::parse(R"({"deviceRemoved": false})"));
  EXPECT_EQ(vpn_connect(elsewhere), 200);
}

}  // namespace
}  // namespace qv::local_service
