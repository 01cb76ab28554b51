/*
 * Signs in with Apple through the system's sheet, or through the browser when the sheet has no
 * window to show on. auth_apple begins an attempt, fetches a nonce, shows the sheet and posts the
 * credential. The fallback begins an attempt of its own, binds a loopback listener, opens the
 * website and leaves a detached task to await the redirect and exchange its code. Both ways read
 * the attempt's done flag after waiting and drop the result once it is set. The window learns the
 * outcome from events; the command's answer only names the way taken, or gives an error.
 */
#include "qv/account/apple_sign_in.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <variant>

#include "qv/account/in_app.hpp"
#include "qv/account/records.hpp"
#include "qv/account/shell_commands.hpp"
#include "qv/account/sign_in_links.hpp"
#include "qv/account/steps.hpp"
#include "qv/api/app_auth_pkce.hpp"
#include "qv/api/form.hpp"
#include "qv/api/utf8_lossy.hpp"
#include "qv/base/cancel.hpp"
#include "qv/base/log.hpp"
#include "qv/base/one_shot.hpp"
#include "qv/base/text.hpp"
#include "qv/desktop_native/sign_in_sheet.h"

namespace qv::account::in_app {
namespace {
struct NonceBody {
  std::string nonce;
};
}  // namespace
}  // namespace qv::account::in_app

namespace qv::json {
// The specialization has to stand in qv::json and before the first use of post_app_auth with
// NonceBody, which is why the namespaces are closed and opened again around it.
template <>
struct Codec<account::in_app::NonceBody> {
  static Result<account::in_app::NonceBody> read(const Value& v) {
    auto reader = RecordReader::open(v, "struct NonceBody");
    if (!reader) return unexpected(std::move(reader.error()));
    account::in_app::NonceBody out;
    reader->required("nonce", out.nonce);
    if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
    return out;
  }
};
}  // namespace qv::json

namespace qv::account::in_app {
namespace {

constexpr std::string_view kAppleLog = "account::in_app";
constexpr std::string_view kTaskLog = "commands";

// The text is an owned copy, so nothing refers to the callback's pointer once the callback has
// returned.
struct SheetAnswer {
  std::int32_t status = 0;
  std::string text;
};
using SheetSender = base::OneShotSender<SheetAnswer>;

// The sheet's callback: sends the answer to the waiting flow and frees the box.
void sheet_answered(void* ctx, std::int32_t status, const char* json) {
  // Takes back the box that show_sheet allocated and frees it on return, so the callback may run
  // only once for each box. A null text is sent on as "".
  std::unique_ptr<SheetSender> sender(static_cast<SheetSender*>(ctx));
  (void)sender->send(SheetAnswer{status, api::utf8_lossy(json != nullptr ? json : "")});
}

AppError apple_token_invalid() {
  return AppError::website("APPLE_TOKEN_INVALID", "Apple sign-in didn't work. Please try again.");
}

json::Json answer_way(std::string_view way) {
  return json::Json(std::string(way));
}

void log_failure(std::string_view target, const AppError& error) {
  if (const auto* website = error.get_if<AppError::Website>()) {
    base::log::warn(target, "Apple sign-in refused: {} ({})", website->refusal.code,
                    website->refusal.message);
  } else {
    base::log::warn(target, "Apple sign-in failed: {}", error.text());
  }
}

// Tells a code that was already claimed from a real failure, so that apple_browser_task can stay
// quiet about it.
bool is_code_used(const AppError& error) {
  const auto* website = error.get_if<AppError::Website>();
  return website != nullptr && website->refusal.code == "CODE_USED";
}

// The native flow's error ending: quiet when the attempt was replaced meanwhile.
json::Json native_error(Host& host, const DoneReader& done, const AppError& error) {
  // Either way the command answers "native" and not an error: the window hears of the failure
  // once, through "auth-error", or not at all when the attempt was replaced.
  if (done.is_set()) {
    base::log::info(kAppleLog, "Apple sign-in: replaced, so its error is not shown ({})",
                    error.text());
  } else {
    log_failure(kAppleLog, error);
    emit_json(host, "auth-error", error.to_json());
  }
  return answer_way("native");
}

// What the flow does with the sheet's answer.
struct SheetOutcome {
  // Unavailable is the one kind that leads to the browser; Failed ends the attempt with an error.
  enum class Kind { Credential, Cancelled, Unavailable, Failed };
  Kind kind = Kind::Failed;
  std::optional<AppleCredential> credential;
  std::string error;  // for Unavailable and Failed
};

// An answer that cannot be read counts as Failed, not as a cancel, so the user sees an error.
SheetOutcome sheet_outcome(const SheetAnswer& answer) {
  using Kind = SheetOutcome::Kind;
  auto read = AppleOutcome::read(answer.status, answer.text);
  if (!read) return {Kind::Failed, {}, "the credential could not be read"};
  return std::visit(
      [](auto& outcome) -> SheetOutcome {
        using T = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<T, AppleOutcome::Granted>) {
          return {Kind::Credential, std::move(outcome.credential), {}};
        } else if constexpr (std::is_same_v<T, AppleOutcome::Replaced>) {
          // A sheet replaced by another ends like a cancel, without an error text.
          return {Kind::Cancelled, {}, {}};
        } else if constexpr (std::is_same_v<T, AppleOutcome::NoWindow>) {
          // Having no window is kept apart from other failures because auth_apple can still go on
          // in the browser.
          return {Kind::Unavailable, {}, std::move(outcome.message)};
        } else {
          return {Kind::Failed, {}, std::move(outcome.message)};
        }
      },
      read->value);
}

asio::awaitable<SheetOutcome> show_sheet(const std::string& nonce) {
  auto [sender, receiver] = base::make_one_shot<SheetAnswer>();
  // The sender goes to the heap because it crosses a C interface as a plain pointer and must
  // outlive this call's stack. From here on the callback owns it.
  auto* box = new SheetSender(std::move(sender));
  qv_apple_signin(nonce.c_str(), box, &sheet_answered);
  // The flow is suspended here until the callback sends. An empty result means that no answer will
  // come, and it is reported as a failure.
  auto answered = co_await receiver.receive();
  if (!answered) {
    co_return SheetOutcome{SheetOutcome::Kind::Failed, {}, "the sheet never answered"};
  }
  co_return sheet_outcome(*answered);
}

asio::awaitable<StepResult> sign_in_with_credential(Account& account,
                                                    const AppleCredential& credential,
                                                    const std::string& nonce,
                                                    const DoneReader& done) {
  // The nonce sent is the one the sheet was opened with, so the service can match it with the
  // identity token.
  nlohmann::json body = {{"identityToken", credential.identity_token.view()}, {"nonce", nonce}};
  if (credential.full_name) {
    const auto name = base::trim_white_space(*credential.full_name);
    // A name of blanks only is left out: " Ann Lee " is sent as "Ann Lee", "   " sends no
    // "fullName" at all.
    if (!name.empty()) body["fullName"] = std::string(name);
  }
  add_device_info(body, account.device_info());
  // Sent without a bearer token even if a session exists, as this request is what makes a new one.
  std::optional<base::SecureString> no_bearer;
  auto answer = co_await post_app_auth<AuthStep>(account, "/api/app/auth/apple", std::move(body),
                                                 std::move(no_bearer));
  if (!answer) co_return unexpected(std::move(answer.error()));
  // This check must come before next_step, which adopts the token of a signed-in answer. Later, a
  // cancelled attempt would already have changed the session.
  if (done.is_set()) {
    base::log::info(kAppleLog,
                    "Apple sign-in: cancelled while the website answered; not signed in");
    co_return DesktopStep{DesktopStep::Cancelled{}};
  }
  auto step = co_await next_step(account, std::move(*answer));
  co_return step;
}

asio::awaitable<CommandResult> fall_back_to_browser(std::shared_ptr<Host> host,
                                                    std::shared_ptr<Account> account,
                                                    asio::any_io_executor executor,
                                                    const std::string& language,
                                                    ListenerLimits limits) {
  // The browser way runs under this new attempt, so its own flag and not the one of the sheet's
  // attempt ends the waiting task.
  Attempt attempt = begin_attempt(*account, std::nullopt);
  api::app_auth::Pkce pkce;
  std::string state = api::app_auth::random_token(24);
  // Bound before the address is built, because the port is part of it, and before the browser
  // opens, so that a quick redirect finds a listener.
  auto listener = bind_loopback_listener(executor);
  if (!listener) co_return unexpected(std::move(listener.error()));
  // The address carries only the challenge. The verifier stays in the app until the exchange, so a
  // code is of no use to someone who saw just the address.
  const std::string address =
      shell::website_address(account->website().base_url(), "/api/auth/oauth/apple") + "?" +
      api::form::encode_pairs({{"source", "app"},
                               {"challenge", pkce.challenge()},
                               {"lang", language},
                               {"loopbackPort", std::to_string(listener->port)},
                               {"loopbackState", state}});
  // Recorded before the browser opens, so that a code link coming back through the app's scheme
  // finds the verifier and the flag of this attempt.
  account->with_apple([&](std::optional<AppleBrowserSignIn>& apple) {
    apple = AppleBrowserSignIn{pkce, account->clock().now(), attempt.writer};
  });
  if (auto opened = host->open_link(address); !opened) {
    co_return unexpected(AppError(AppError::Opener{std::move(opened.error())}));
  }
  // The task outlives this command, which answers "browser" at once. It therefore owns the
  // listener, the state and the attempt, and shares the host and the account.
  asio::co_spawn(executor,
                 apple_browser_task(std::move(host), std::move(account), std::move(*listener),
                                    std::move(state), pkce.verifier(), std::move(attempt), limits),
                 asio::detached);
  co_return answer_way("browser");
}

}  // namespace

asio::awaitable<Result<std::string, AppError>> fetch_nonce(const Account& account) {
  std::optional<base::SecureString> no_bearer;
  auto body = co_await post_app_auth<NonceBody>(account, "/api/app/auth/nonce",
                                                nlohmann::json::object(), std::move(no_bearer));
  if (!body) co_return unexpected(std::move(body.error()));
  co_return std::move(body->nonce);
}

// Maps the redirect's error text to a code the window knows. The two full names are compared
// first, then the "email_" prefix covers a whole family. Other texts, an empty one included,
// become APPLE_TOKEN_INVALID.
AppError apple_redirect_error(std::string_view error) {
  if (error == "apple_email_required") {
    return AppError::website("APPLE_EMAIL_REQUIRED", "Apple didn't share your email address.");
  }
  if (error == "apple_account_link_required") {
    return AppError::website("ACCOUNT_LINK_REQUIRED",
                             "This address belongs to an account that can't be linked this way.");
  }
  if (error.starts_with("email_")) {
    return AppError::website("EMAIL_POLICY", "This email address can't be used.");
  }
  return apple_token_invalid();
}

// The shared pointers and the language are taken by value, since the coroutine's frame must keep
// them alive across its waits.
asio::awaitable<CommandResult> auth_apple(std::shared_ptr<Host> host,
                                          std::shared_ptr<Account> account,
                                          asio::any_io_executor executor, std::string language,
                                          ListenerLimits limits) {
  Attempt attempt = begin_attempt(*account, std::nullopt);
  const DoneReader& done = attempt.reader;
  auto nonce = co_await fetch_nonce(*account);
  if (!nonce) co_return native_error(*host, done, nonce.error());
  // A replaced attempt stops here, before a sheet is shown for it.
  if (done.is_set()) co_return answer_way("native");

  const SheetOutcome outcome = co_await show_sheet(*nonce);
  if (done.is_set()) {
    base::log::info(kAppleLog,
                    "Apple sign-in: replaced while Apple's sheet was open; its answer is dropped");
    co_return answer_way("native");
  }
  // Starts as Cancelled, so the cancel case below only has to leave the switch and the shared
  // ending reports it.
  StepResult step = DesktopStep{DesktopStep::Cancelled{}};
  switch (outcome.kind) {
    case SheetOutcome::Kind::Cancelled:
      break;
    case SheetOutcome::Kind::Unavailable: {
      base::log::info(
          kAppleLog, "Apple sign-in: Apple's sheet is not available here ({}); the browser instead",
          outcome.error);
      // The host and the account are moved away here, so nothing after this call may use them. The
      // result is "browser" or the error that kept the browser from opening.
      auto fell_back = co_await fall_back_to_browser(std::move(host), std::move(account),
                                                     std::move(executor), language, limits);
      co_return fell_back;
    }
    case SheetOutcome::Kind::Failed:
      base::log::warn(kAppleLog, "Apple sign-in: Apple's sheet failed ({})", outcome.error);
      // The sheet's own text goes only to the log; the window gets the general message.
      co_return native_error(*host, done, apple_token_invalid());
    case SheetOutcome::Kind::Credential:
      step = co_await sign_in_with_credential(*account, *outcome.credential, *nonce, done);
      // Read again because sign_in_with_credential also gives Cancelled for a replaced attempt,
      // and that step must not reach the window.
      if (done.is_set()) co_return answer_way("native");
      break;
  }
  if (!step) co_return native_error(*host, done, step.error());
  // The account change is announced before the step is emitted, so the window knows the user when
  // the step arrives. The errors have left above, which makes the dereference below valid.
  StepResult announced = announce_if_signed_in(*host, std::move(step));
  emit_auth_step(*host, *announced);
  co_return answer_way("native");
}

asio::awaitable<void> apple_browser_task(std::shared_ptr<Host> host,
                                         std::shared_ptr<Account> account,
                                         LoopbackListener listener, std::string state,
                                         std::string verifier, Attempt attempt,
                                         ListenerLimits limits) {
  const DoneReader& done = attempt.reader;
  // Only a request for "/apple" with this attempt's state counts as the redirect; is_apple_cancel
  // judges a redirect that brings an error.
  RedirectExpectation expectation{"/apple", std::move(state), "Apple", &is_apple_cancel};
  auto waiting =
      wait_for_redirect(std::move(listener), std::move(expectation), account->clock(), limits);
  auto op = base::until_cancelled(done.token(), std::move(waiting));
  auto waited = co_await std::move(op);
  // The result has layers: an empty `waited` means the attempt was cancelled and ends silently, an
  // error inside it means the listener failed, and the value is either an expiry or a redirect.
  if (!waited) co_return;
  const auto raise_and_report_error = [&](const AppError& error) {
    host->open_main_window();
    emit_json(*host, "auth-error", error.to_json());
  };
  if (!*waited) {
    base::log::warn(kTaskLog, "Apple sign-in failed: {}", waited->error().text());
    raise_and_report_error(waited->error());
    co_return;
  }
  const RedirectWait& wait = **waited;
  if (std::holds_alternative<RedirectExpired>(wait)) {
    base::log::info(kTaskLog, "Apple sign-in: nobody came back in time");
    // Unlike the other errors, an expiry does not bring the main window forward.
    emit_json(
        *host, "auth-error",
        AppError::website("CODE_EXPIRED", "This sign-in has expired. Please try again.").to_json());
    co_return;
  }
  const auto& redirect = std::get<RedirectOutcome>(wait);
  switch (redirect.kind) {
    case RedirectOutcome::Kind::Cancelled:
      host->open_main_window();
      emit_auth_step(*host, DesktopStep{DesktopStep::Cancelled{}});
      co_return;
    case RedirectOutcome::Kind::Failed: {
      // The text from the redirect only selects an error; the window is given the fixed message,
      // not the text itself.
      const AppError error = apple_redirect_error(redirect.text);
      log_failure(kTaskLog, error);
      raise_and_report_error(error);
      co_return;
    }
    case RedirectOutcome::Kind::Code:
      break;
  }
  auto step = co_await exchange_claimed_code(*account, redirect.text, verifier, done);
  // True for a dropped answer and for a success. A failed exchange leaves the flag clear, and its
  // code has been released, so a code link can still finish this attempt.
  if (!step || *step) {
    // Finished: a later link for this attempt is taken as used.
    account->with_apple([&](std::optional<AppleBrowserSignIn>& apple) {
      // The flag is set only while the stored sign-in is still this attempt's. When a newer one
      // has taken its place, nothing is marked.
      if (apple && apple->done.same_flag(attempt.writer)) attempt.writer.set();
    });
  }
  // None means the attempt was ended while the answer came in: nothing was adopted, so there is
  // nothing to report.
  if (!step) co_return;
  if (!*step) {
    // Someone else claimed this code first, for example the code link, and reports the outcome; an
    // error here would contradict it.
    if (is_code_used(step->error())) co_return;
    log_failure(kTaskLog, step->error());
    raise_and_report_error(step->error());
    co_return;
  }
  host->open_main_window();
  StepResult announced = announce_if_signed_in(*host, std::move(*step));
  emit_auth_step(*host, *announced);
}

}  // namespace qv::account::in_app
