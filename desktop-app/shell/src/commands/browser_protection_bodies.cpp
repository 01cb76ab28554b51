/*
 * Carries out the browser-protection commands on the protection object held by the call. The three
 * status commands run their blocking work on the run time's pool, suspend until it ends and share
 * one conversion of the answer into a window reply. The two openers call the native control
 * directly on the calling thread. No body tests call.safari for null, so a command may reach them
 * only after the dispatcher has found that state.
 */
#include "browser_protection_bodies.hpp"

#include "qv/browser_protection/commands.hpp"
#include "qv/desktop_shell/failure_policy.hpp"

namespace qv::desktop_shell::bodies {
namespace {

using webview::Outcome;

// The status's window form; work that threw is an internal fault.
Outcome status_answer(const browser_protection::Answer& answer) {
  if (answer) return browser_protection::to_json(*answer);
  if (answer.error() == base::BlockingError::threw) fail("the browser protection's work threw");
  // Errors other than a throw go to the window as a refusal with this text.
  return unexpected(json::Json("the app is quitting"));
}

}  // namespace

asio::awaitable<Outcome> safari_state(Call call) {
  auto op = browser_protection::safari_state(call.safari, call.shell->runtime().blocking());
  auto answer = co_await std::move(op);
  co_return status_answer(answer);
}

asio::awaitable<Outcome> safari_enable(Call call) {
  auto op = browser_protection::safari_enable(call.safari, call.shell->runtime().blocking(),
                                              call.shell->clock());
  auto answer = co_await std::move(op);
  co_return status_answer(answer);
}

asio::awaitable<Outcome> safari_disable(Call call) {
  auto op = browser_protection::safari_disable(call.safari, call.shell->runtime().blocking());
  auto answer = co_await std::move(op);
  co_return status_answer(answer);
}

Outcome safari_open_safari(Call& call) {
  call.safari->native().open_safari();
  return json::Json();
}

Outcome safari_open_approval(Call& call) {
  call.safari->native().open_approval();
  return json::Json();
}

}  // namespace qv::desktop_shell::bodies
