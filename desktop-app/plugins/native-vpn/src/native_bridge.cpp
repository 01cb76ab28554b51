/*
 * Turns the native layer's completions into awaitable calls. Each operation makes a completion and
 * its waiter, passes the completion to native_ and awaits the waiter; result_of then maps the
 * answer to a value or a NativeError. The waiter lives in the coroutine, so a caller that drops
 * the call destroys it, and the operation learns that it was abandoned.
 */
#include "qv/native_vpn/native_bridge.hpp"

namespace qv::native_vpn {
namespace {

Result<void, NativeError> without_value(Result<std::string, NativeError> result) {
  if (!result) return unexpected(std::move(result.error()));
  return {};
}

}  // namespace

asio::awaitable<Result<std::string, NativeError>> NativeBridge::result_of(CompletionWaiter waiter) {
  auto answer = co_await waiter.wait();
  // The completion went away unanswered; this becomes an ordinary failure with the text "fail".
  if (!answer) co_return completion_result(1, std::nullopt);
  co_return completion_result(answer->code, std::move(answer->message));
}

asio::awaitable<Result<std::string, NativeError>> NativeBridge::apply_profile(std::string profile,
                                                                              bool arm) {
  auto [done, waiter] = make_completion();
  native_->apply_profile(std::move(profile), arm, std::move(done));
  co_return co_await result_of(std::move(waiter));
}

asio::awaitable<Result<void, NativeError>> NativeBridge::start(std::string options,
                                                               std::optional<std::string> profile) {
  auto [done, waiter] = make_completion();
  native_->start(std::move(options), std::move(profile), std::move(done));
  co_return without_value(co_await result_of(std::move(waiter)));
}

asio::awaitable<Result<void, NativeError>> NativeBridge::stop() {
  auto [done, waiter] = make_completion();
  native_->stop(std::move(done));
  co_return without_value(co_await result_of(std::move(waiter)));
}

asio::awaitable<Result<void, NativeError>> NativeBridge::apply_split_proxy(
    std::optional<std::string> rules, bool start_now) {
  // Held until the answer is in, so a change of rules and the 1.x clean-up, which work on the same
  // configurations, run one after the other.
  auto turn = co_await split_proxy_lock_.acquire();
  auto [done, waiter] = make_completion();
  native_->apply_split_proxy(std::move(rules), start_now, std::move(done));
  co_return without_value(co_await result_of(std::move(waiter)));
}

asio::awaitable<Result<std::string, NativeError>> NativeBridge::cleanup_1x() {
  auto turn = co_await split_proxy_lock_.acquire();
  auto [done, waiter] = make_completion();
  native_->cleanup_1x(std::move(done));
  co_return co_await result_of(std::move(waiter));
}

// Not a coroutine: the message is on its way when this returns, and the caller chooses when to
// await or poll the answer.
CompletionWaiter NativeBridge::begin_send(std::string message) {
  auto [done, waiter] = make_completion();
  native_->send(std::move(message), std::move(done));
  // `waiter` names a part of a pair, which a return statement does not move by itself.
  return std::move(waiter);
}

asio::awaitable<Result<std::string, NativeError>> NativeBridge::send(std::string message) {
  co_return co_await result_of(begin_send(std::move(message)));
}

asio::awaitable<std::optional<std::string>> NativeBridge::last_error() {
  auto [done, waiter] = make_completion();
  native_->last_error(std::move(done));
  // The code is not looked at; no answer and an answer without a message both give none.
  auto answer = co_await waiter.wait();
  if (!answer) co_return std::nullopt;
  co_return std::move(answer->message);
}

asio::awaitable<Result<void, NativeError>> NativeBridge::forget_token() {
  auto [done, waiter] = make_completion();
  native_->forget_token(std::move(done));
  co_return without_value(co_await result_of(std::move(waiter)));
}

}  // namespace qv::native_vpn
