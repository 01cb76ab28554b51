/*
 * Completes browser sign-ins that come back to the app as links. on_deep_links checks the batch
 * and passes each link to handle_link, which starts a code link as a separate task or waits for a
 * token link to finish. A code link is matched with the pending Apple sign-in, claimed, exchanged
 * for a sign-in step and adopted through next_step; a token link must carry the state of the
 * website sign-in this app opened. Claimed codes and the shared done flag keep repeated links and
 * cancelled sign-ins from signing in twice or too late.
 */
#include "qv/account/sign_in_links.hpp"

#include <openssl/crypto.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "qv/account/in_app.hpp"
#include "qv/account/session.hpp"
#include "qv/api/link.hpp"
#include "qv/base/log.hpp"

namespace qv::account::in_app {
namespace {

constexpr std::string_view kLinksLog = "account::in_app";
constexpr std::string_view kCodeUsed = "CODE_USED";
constexpr std::string_view kCodeExpired = "CODE_EXPIRED";

AppError code_used() {
  return AppError::website(std::string(kCodeUsed), "This sign-in link was already used.");
}

AppError code_expired() {
  return AppError::website(std::string(kCodeExpired),
                           "This sign-in has expired. Please try again.");
}

// Matches on the code alone, so the wording of a message can change without affecting what
// report_code_link does.
bool is_refusal(const AppError& error, std::string_view code) {
  const auto* website = error.get_if<AppError::Website>();
  return website != nullptr && website->refusal.code == code;
}

// Copied out of the account so that the exchange can wait on the network without holding on to the
// pending sign-in. The done flag also identifies which sign-in the copy came from.
struct PendingCopy {
  std::string verifier;
  DoneWriter done;
};

// The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides. Its running time doesn't depend on where the bytes differ, unlike that of a plain
// comparison.
bool same_state(std::string_view given, std::string_view kept) {
  return given.size() == kept.size() && CRYPTO_memcmp(given.data(), kept.data(), given.size()) == 0;
}

// Reads the pending Apple sign-in: its verifier and flag, or the refusal that ends the link.
Result<PendingCopy, AppError> pending_apple(Account& account) {
  const auto now = account.clock().now();
  return account.with_apple(
      [&](std::optional<AppleBrowserSignIn>& apple) -> Result<PendingCopy, AppError> {
        // Age is tested before the flag, so a sign-in that is both too old and done is reported as
        // expired. Reaching the lifetime exactly already counts as too old.
        if (!apple || now - apple->started >= kCodeLinkLifetime) {
          apple.reset();
          return unexpected(code_expired());
        }
        if (apple->done.is_set()) {
          apple.reset();
          return unexpected(code_used());
        }
        return PendingCopy{apple->pkce.verifier(), apple->done};
      });
}

// Empties the pending Apple sign-in when it is still the one this link read.
void finish_apple(Account& account, const DoneWriter& done) {
  account.with_apple([&](std::optional<AppleBrowserSignIn>& apple) {
    // A newer sign-in may have replaced this one during the exchange; comparing flags leaves the
    // newer one pending.
    if (apple && apple->done.same_flag(done)) apple.reset();
  });
}

void report_code_link(Host& host, const Account& account, const StepResult& result) {
  if (result) {
    announce_step_sign_in(host, *result, "sign-in");
    emit_auth_step(host, *result);
    return;
  }
  const AppError& error = result.error();
  // Systems can deliver a link twice, and the first delivery has already been dealt with, so a
  // used code is logged without showing an error.
  if (is_refusal(error, kCodeUsed)) {
    base::log::info(kLinksLog, "Apple sign-in: the link came again after its code was used");
    return;
  }
  // With a session present, an expired link is only a late repeat. Without one, the user is still
  // waiting to sign in and gets the error below.
  if (is_refusal(error, kCodeExpired) && account.session()) {
    base::log::info(kLinksLog, "Apple sign-in: the link came again after the sign-in finished");
    return;
  }
  base::log::warn(kLinksLog, "Apple sign-in: {}", error.text());
  emit_json(host, "auth-error", error.to_json());
}

// The token link's steps after routing; its failures are the caller's to report.
asio::awaitable<Result<DesktopUser, AppError>> token_link(Account& account, const api::Link& link) {
  const auto opened = account.take_browser_sign_in();
  const auto state = api::query_value(link.query, "state");
  // The order matters: opened and state are each tested for a value before they are dereferenced.
  // A link that arrives at exactly the lifetime is too late.
  if (!opened || account.clock().now() - opened->opened >= kTokenLinkLifetime || !state ||
      !same_state(*state, opened->state)) {
    co_return unexpected(
        AppError::invalid_token("this sign-in link was not started from this app"));
  }
  auto token = api::query_value(link.query, "token");
  if (!token) co_return unexpected(AppError::invalid_token("the link has no token"));
  auto adopted = co_await adopt_token(account, base::SecureString(std::move(*token)));
  // The held details belong to the previous session, and profile would otherwise put the old name
  // and plan on the new user.
  if (adopted) account.forget_details();
  co_return adopted;
}

void report_link_failure(Host& host, const AppError& error) {
  base::log::warn(kLinksLog, "sign-in link: {}", error.text());
  emit_json(host, "sign-in-error", nlohmann::json(error.text()));
  emit_json(host, "auth-error", error.to_json());
}

}  // namespace

asio::awaitable<Result<AuthStep, AppError>> exchange_browser_code(Account& account,
                                                                  std::string code,
                                                                  std::string verifier) {
  nlohmann::json body = {{"code", std::move(code)}, {"verifier", std::move(verifier)}};
  add_device_info(body, account.device_info());
  // The code and verifier stand in for a token here, as nobody is signed in yet.
  std::optional<base::SecureString> no_bearer;
  auto step = co_await post_app_auth<AuthStep>(account, "/api/app/auth/browser/exchange",
                                               std::move(body), std::move(no_bearer));
  co_return step;
}

// Returns nullopt when the sign-in was cancelled during the exchange, which leaves the caller
// nothing to report. code and done are used again after the wait, so the caller must keep the
// referenced objects alive until this finishes.
asio::awaitable<std::optional<StepResult>> exchange_claimed_code(Account& account,
                                                                 const std::string& code,
                                                                 const std::string& verifier,
                                                                 const DoneReader& done) {
  if (!account.claim_code(code)) co_return StepResult(unexpected(code_used()));
  auto answer = co_await exchange_browser_code(account, code, verifier);
  if (!answer) {
    // Released so that the same code can be tried again after a failed exchange; a completed
    // exchange keeps it claimed.
    account.release_code(code);
    co_return StepResult(unexpected(std::move(answer.error())));
  }
  if (done.is_set()) {
    base::log::info(kLinksLog,
                    "browser sign-in: cancelled while the code was exchanged; not signed in");
    co_return std::nullopt;
  }
  auto step = co_await next_step(account, std::move(*answer));
  co_return step;
}

asio::awaitable<StepResult> code_link_step(Account& account, std::string link) {
  auto parsed = api::parse_link(link);
  auto code = parsed ? api::query_value(parsed->query, "code") : std::nullopt;
  if (!code) co_return unexpected(AppError::invalid_token("the link has no code"));
  // Asked before the pending sign-in is read, so a repeated link is reported as used rather than
  // expired once that sign-in has been cleared.
  if (account.is_code_used(*code)) co_return unexpected(code_used());

  auto pending = pending_apple(account);
  if (!pending) co_return unexpected(std::move(pending.error()));
  // Claimed only once a pending sign-in is found, so a link without one doesn't use up its code.
  // It must also come before the wait below, or a second copy of the link could start its own
  // exchange.
  if (!account.claim_code(*code)) co_return unexpected(code_used());

  auto answer = co_await exchange_browser_code(account, *code, std::move(pending->verifier));
  if (!answer) {
    account.release_code(*code);
    co_return unexpected(std::move(answer.error()));
  }
  // The user may have cancelled while the request was under way. The token in the answer is then
  // dropped before next_step could store it.
  if (pending->done.is_set()) {
    base::log::info(kLinksLog,
                    "browser sign-in: cancelled while the code was exchanged; not signed in");
    finish_apple(account, pending->done);
    co_return unexpected(code_expired());
  }
  auto step = co_await next_step(account, std::move(*answer));
  if (step) {
    finish_apple(account, pending->done);
    // Set only after the step succeeded, so a failed adoption doesn't mark the sign-in as done.
    pending->done.set();
  }
  co_return step;
}

// Takes shared pointers by value because it runs detached: they keep the host and account alive
// until the exchange ends.
asio::awaitable<void> exchange_code_link(std::shared_ptr<Host> host,
                                         std::shared_ptr<Account> account, std::string link) {
  const StepResult result = co_await code_link_step(*account, std::move(link));
  report_code_link(*host, *account, result);
}

asio::awaitable<void> handle_link(std::shared_ptr<Host> host, std::shared_ptr<Account> account,
                                  asio::any_io_executor executor, std::string url) {
  auto received = api::parse_link(url);
  // Logs scheme, host and path but not the query, which can carry a code, state or token.
  base::log::info(kLinksLog, "link: {}, host {}, path {}", received ? received->scheme : "",
                  received && received->host ? *received->host : "none",
                  received ? received->path : "");
  const std::string plain = api::normalise_link(url);
  auto link = api::parse_link(plain);
  host->open_main_window();

  if (link && link->host == "auth" && link->path == "/app") {
    // Detached, so a slow exchange doesn't hold up the links that follow in the same batch.
    asio::co_spawn(executor, exchange_code_link(host, account, plain), asio::detached);
    co_return;
  }
  if (!link || link->scheme != account->deep_link_scheme() || link->host != "auth") {
    const std::string scheme = link ? link->scheme : url.substr(0, url.find(':'));
    report_link_failure(*host, AppError::UnknownLink{scheme});
    co_return;
  }
  auto signed_in = co_await token_link(*account, *link);
  if (!signed_in) {
    report_link_failure(*host, signed_in.error());
    co_return;
  }
  base::log::info(kLinksLog, "signed in");
  announce_account_change(*host, *signed_in, "sign-in");
}

asio::awaitable<void> on_deep_links(std::shared_ptr<Host> host, std::shared_ptr<Account> account,
                                    asio::any_io_executor executor, std::string payload) {
  // With exceptions off, malformed JSON gives a discarded value, which is not an array and ends
  // here.
  const auto urls = nlohmann::json::parse(payload, nullptr, false);
  if (!urls.is_array()) co_return;
  std::vector<std::string> links;
  for (const auto& url : urls) {
    // One entry that is not a string or not a link drops the whole batch before any link has been
    // handled.
    if (!url.is_string() || !api::parse_link(url.get<std::string>())) co_return;
    links.push_back(url.get<std::string>());
  }
  for (auto& link : links) co_await handle_link(host, account, executor, std::move(link));
}

}  // namespace qv::account::in_app
