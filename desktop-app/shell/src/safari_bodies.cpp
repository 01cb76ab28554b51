/*
 * Bodies of the window's browser protection commands. Reading, enabling and disabling are
 * coroutines that hand their work to the blocking pool, wait for it and turn the answer into the
 * window's form, while the two open commands call the native side directly and answer with a
 * default JSON value.
 */
#include "safari_bodies.hpp"

#include "qv/desktop/failure_policy.hpp"
#include "qv/desktop_safari/commands.hpp"

namespace qv::desktop::bodies {
namespace {

using webview::Outcome;

// The status's window form; work that threw is an internal fault.
Outcome status_answer(const desktop_safari::Answer& answer) {
  if (answer) return desktop_safari::to_json(*answer);
  // Thrown work is sorted out first; whatever error remains is reported as the app quitting.
  if (answer.error() == base::BlockingError::threw) fail("the browser protection's work threw");
  return unexpected(json::Json("the app is quitting"));
}

}  // namespace

// The call is taken by value, so the coroutine's frame keeps it across the wait.
asio::awaitable<Outcome> safari_state(Call call) {
  auto op = desktop_safari::safari_state(call.safari, call.shell->runtime().blocking());
  auto answer = co_await std::move(op);
  co_return status_answer(answer);
}

asio::awaitable<Outcome> safari_enable(Call call) {
  auto op = desktop_safari::safari_enable(call.safari, call.shell->runtime().blocking(),
                                          call.shell->clock());
  auto answer = co_await std::move(op);
  co_return status_answer(answer);
}

asio::awaitable<Outcome> safari_disable(Call call) {
  auto op = desktop_safari::safari_disable(call.safari, call.shell->runtime().blocking());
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

}  // namespace qv::desktop::bodies
