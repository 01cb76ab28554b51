/*
 * Turns the app's sign-in commands into JSON posts to the service and hands the answers back as
 * JSON. Starting and resending an email code go through code_flow, which decodes a CodeFlow with
 * the flow id that resend and verify take. The code check, the password sign-in and the two
 * completions go through sign_in_step, where the decoded AuthStep passes through next_step and
 * then announce_if_signed_in. Failures at either stage come back as the error of the
 * CommandResult.
 */
#include "qv/account/commands.hpp"

#include "qv/account/in_app.hpp"
#include "qv/account/steps.hpp"
#include "qv/base/text.hpp"

namespace qv::json {

// The chained field reads are not checked one by one. finish() is where a bad record shows, so out
// must not be returned before it has succeeded.
Result<account::in_app::CodeFlow> Codec<account::in_app::CodeFlow>::read(const Value& v) {
  auto reader = RecordReader::open(v, "struct CodeFlow");
  if (!reader) return unexpected(std::move(reader.error()));
  account::in_app::CodeFlow out;
  reader->defaulted("flowId", out.flow_id)
      .defaulted("resendAfterSeconds", out.resend_after_seconds)
      .optional("email", out.email);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

}  // namespace qv::json

namespace qv::account::in_app {
namespace {

std::string trimmed(const std::string& text) {
  return std::string(base::trim_white_space(text));
}

// Path and body are taken by value, so the coroutine owns them while it waits. The answer is
// rebuilt from CodeFlow, so the caller gets the fields that to_json writes and nothing else the
// service may have sent.
asio::awaitable<CommandResult> code_flow(Account& account, std::string path, nlohmann::json body) {
  std::optional<base::SecureString> no_token;
  auto flow = co_await post_app_auth<CodeFlow>(account, std::move(path), std::move(body),
                                               std::move(no_token));
  if (!flow) co_return unexpected(std::move(flow.error()));
  co_return flow->to_json();
}

// Sends a sign-in request, turns its answer into the next step and announces a sign-in.
asio::awaitable<CommandResult> sign_in_step(Host& host, Account& account, std::string path,
                                            nlohmann::json body) {
  // Left empty, so no token is passed along with the request.
  std::optional<base::SecureString> no_token;
  auto answer = co_await post_app_auth<AuthStep>(account, std::move(path), std::move(body),
                                                 std::move(no_token));
  if (!answer) co_return unexpected(std::move(answer.error()));
  auto adopted = co_await next_step(account, std::move(*answer));
  // A failed step passes through here as well, because the check for an error comes after this
  // call.
  StepResult step = announce_if_signed_in(host, std::move(adopted));
  if (!step) co_return unexpected(std::move(step.error()));
  co_return step->to_json();
}

}  // namespace

// A missing email leaves its key out, where auth_sign_up writes a missing password as null.
json::Json CodeFlow::to_json() const {
  json::Json out = json::Json::object();
  out["flowId"] = flow_id;
  out["resendAfterSeconds"] = resend_after_seconds;
  if (email) out["email"] = *email;
  return out;
}

asio::awaitable<CommandResult> auth_email_start(Account& account, std::string email,
                                                std::string language) {
  nlohmann::json body = {{"email", trimmed(email)}, {"lang", language}, {"platform", "macos"}};
  std::string path = "/api/app/auth/email/start";
  auto answered = co_await code_flow(account, std::move(path), std::move(body));
  co_return answered;
}

// The answer has the same form as that of auth_email_start, so the caller again gets a flow id and
// a resend delay to use from then on.
asio::awaitable<CommandResult> auth_email_resend(Account& account, std::string flow_id,
                                                 std::string language) {
  nlohmann::json body = {{"flowId", flow_id}, {"lang", language}, {"platform", "macos"}};
  std::string path = "/api/app/auth/email/resend";
  auto answered = co_await code_flow(account, std::move(path), std::move(body));
  co_return answered;
}

asio::awaitable<CommandResult> auth_email_verify(Host& host, Account& account, std::string flow_id,
                                                 std::string code) {
  // The code is trimmed, so white space copied along with it does not reach the service.
  nlohmann::json body = {{"flowId", flow_id}, {"code", trimmed(code)}};
  // Must run before the body is moved into sign_in_step. The two completion commands send a ticket
  // and the platform instead of these device fields.
  add_device_info(body, account.device_info());
  std::string path = "/api/app/auth/email/verify";
  auto answered = co_await sign_in_step(host, account, std::move(path), std::move(body));
  co_return answered;
}

asio::awaitable<CommandResult> auth_password(Host& host, Account& account, std::string email,
                                             base::SecureString password) {
  // The email loses its surrounding white space but the password goes out exactly as given, since
  // a space may be part of it.
  nlohmann::json body = {{"email", trimmed(email)}, {"password", password.view()}};
  add_device_info(body, account.device_info());
  std::string path = "/api/app/auth/password";
  auto answered = co_await sign_in_step(host, account, std::move(path), std::move(body));
  co_return answered;
}

asio::awaitable<CommandResult> auth_sign_up(Host& host, Account& account, std::string ticket,
                                            std::string full_name,
                                            std::optional<base::SecureString> password,
                                            bool terms_accepted) {
  // The password key is present in either case: it starts as null and is replaced just below when
  // a password was given. terms_accepted is sent as it is, so a false value reaches the service
  // too.
  nlohmann::json body = {{"signupTicket", ticket},
                         {"fullName", trimmed(full_name)},
                         {"password", nullptr},
                         {"termsAccepted", terms_accepted},
                         {"platform", "macos"}};
  if (password) body["password"] = password->view();
  std::string path = "/api/app/auth/signup/complete";
  auto answered = co_await sign_in_step(host, account, std::move(path), std::move(body));
  co_return answered;
}

asio::awaitable<CommandResult> auth_google_complete(Host& host, Account& account,
                                                    std::string ticket, std::string full_name,
                                                    bool terms_accepted) {
  // Unlike the body of auth_sign_up, this one has no password key at all.
  nlohmann::json body = {{"signupTicket", ticket},
                         {"fullName", trimmed(full_name)},
                         {"termsAccepted", terms_accepted},
                         {"platform", "macos"}};
  std::string path = "/api/app/auth/social/complete";
  auto answered = co_await sign_in_step(host, account, std::move(path), std::move(body));
  co_return answered;
}

}  // namespace qv::account::in_app
