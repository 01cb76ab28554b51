#pragma once

// Links of the app's scheme: the deep-link listener's payload, the token link the website's
// sign-in page hands back, and the code link of a browser sign-in, whose code is exchanged once
// (the loopback listener shares the single-use bookkeeping).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "qv/account/account.hpp"
#include "qv/account/app_error.hpp"
#include "qv/account/host.hpp"
#include "qv/account/records.hpp"
#include "qv/account/steps.hpp"
#include "qv/base/result.hpp"

namespace qv::account::in_app {

// How long a browser sign-in's code and a website sign-in's token link are taken.
inline constexpr std::chrono::seconds kCodeLinkLifetime{600};
inline constexpr std::chrono::seconds kTokenLinkLifetime{3600};

// POST "/api/app/auth/browser/exchange" {code, verifier} with the device record, never with a
// bearer token: the service's sign-in step.
asio::awaitable<Result<AuthStep, AppError>> exchange_browser_code(Account& account,
                                                                  std::string code,
                                                                  std::string verifier);

// Claims `code` in the used codes (CODE_USED when it is there), exchanges it with `verifier` and
// releases it when the exchange fails. None when `done` was set while the answer came in: the
// answer is dropped and nothing adopted.
asio::awaitable<std::optional<StepResult>> exchange_claimed_code(Account& account,
                                                                 const std::string& code,
                                                                 const std::string& verifier,
                                                                 const DoneReader& done);

// A code link ("…://auth/app?code="): exchanges its code for the pending Apple sign-in in the
// browser and reports the step or the error to the window.
asio::awaitable<void> exchange_code_link(std::shared_ptr<Host> host,
                                         std::shared_ptr<Account> account, std::string link);

// The code link's result before it is reported (for the loopback side and tests).
asio::awaitable<StepResult> code_link_step(Account& account, std::string link);

// One link: brings the main window forward and routes it; a code link's exchange is started on
// `executor` as a task of its own. Failures go to the log and the window's events.
asio::awaitable<void> handle_link(std::shared_ptr<Host> host, std::shared_ptr<Account> account,
                                  asio::any_io_executor executor, std::string url);

// The deep-link facility's payload: a JSON array of URL texts, handled in order. A payload that
// is not an array of strings, or holds a text that is not a URL, is dropped whole.
asio::awaitable<void> on_deep_links(std::shared_ptr<Host> host, std::shared_ptr<Account> account,
                                    asio::any_io_executor executor, std::string payload);

}  // namespace qv::account::in_app
