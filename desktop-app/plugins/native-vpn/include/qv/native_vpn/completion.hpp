#pragma once

// The one-shot slot between a task that awaits a native call and the native side that
// answers it. The native side gets a `Completion` and answers exactly once with a code and
// an optional text; the task holds the `CompletionWaiter`. A waiter that gives up (it is
// dropped before the answer) tells the native side through `on_abandoned`, and an answer
// that comes later is discarded and freed.
//
// Both ends are move-only and may live on different threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qv/base/one_shot.hpp"

namespace qv::native_vpn {

struct NativeAnswer {
  std::int32_t code = 0;
  std::optional<std::string> message;
  friend bool operator==(const NativeAnswer&, const NativeAnswer&) = default;
};

namespace detail {
// Whether the waiter gave up, and what the native side wants to hear of it.
struct AbandonState;
}  // namespace detail

class Completion;
class CompletionWaiter;
std::pair<Completion, CompletionWaiter> make_completion();

// The native side's end.
class Completion {
 public:
  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&&) noexcept = default;
  ~Completion();

  // Answers the call; a second answer is ignored. Never blocks.
  void complete(std::int32_t code, std::optional<std::string> message = std::nullopt);
  // True once the waiter gave up without an answer.
  bool abandoned() const;
  // `hook` runs once when the waiter gives up before the answer: on the waiter's thread, or
  // at once when it already has. It must not block.
  void on_abandoned(std::function<void()> hook);

 private:
  friend std::pair<Completion, CompletionWaiter> make_completion();
  Completion(base::OneShotSender<NativeAnswer> sender,
             std::shared_ptr<detail::AbandonState> abandon)
      : sender_(std::move(sender)), abandon_(std::move(abandon)) {}

  base::OneShotSender<NativeAnswer> sender_;
  std::shared_ptr<detail::AbandonState> abandon_;
};

// The awaiting task's end.
class CompletionWaiter {
 public:
  CompletionWaiter(CompletionWaiter&&) noexcept = default;
  CompletionWaiter& operator=(CompletionWaiter&&) noexcept;
  ~CompletionWaiter();

  // The answer; none when the native side dropped its end without answering or asio
  // cancelled the wait.
  asio::awaitable<std::optional<NativeAnswer>> wait();
  // The answer if it has come.
  std::optional<NativeAnswer> poll();
  // For select(): ready when the answer came or the native end was dropped.
  base::OneShotReceiver<NativeAnswer>& receiver() { return receiver_; }

 private:
  friend std::pair<Completion, CompletionWaiter> make_completion();
  CompletionWaiter(base::OneShotReceiver<NativeAnswer> receiver,
                   std::shared_ptr<detail::AbandonState> abandon)
      : receiver_(std::move(receiver)), abandon_(std::move(abandon)) {}
  void give_up();

  base::OneShotReceiver<NativeAnswer> receiver_;
  std::shared_ptr<detail::AbandonState> abandon_;
};

}  // namespace qv::native_vpn
