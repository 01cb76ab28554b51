/*
 * Ties the side that answers an operation to the side that waits for it: make_completion pairs a
 * one-shot channel with an AbandonState that both halves share. The first complete sends the
 * answer. A waiter that is destroyed or overwritten before that marks the state abandoned and runs
 * the hook left by the answering side. The mutex decides which of the two comes first.
 */
#include "qv/native_vpn/completion.hpp"

#include <mutex>

namespace qv::native_vpn {
namespace detail {

struct AbandonState {
  std::mutex mutex;
  bool answered = false;
  bool abandoned = false;
  std::function<void()> hook;
};

}  // namespace detail

std::pair<Completion, CompletionWaiter> make_completion() {
  auto [sender, receiver] = base::make_one_shot<NativeAnswer>();
  auto abandon = std::make_shared<detail::AbandonState>();
  return {Completion(std::move(sender), abandon), CompletionWaiter(std::move(receiver), abandon)};
}

// A completion that goes away takes its hook along, so a waiter that gives up later runs nothing.
Completion::~Completion() {
  if (!abandon_) return;
  std::lock_guard lock(abandon_->mutex);
  abandon_->hook = nullptr;
}

void Completion::complete(std::int32_t code, std::optional<std::string> message) {
  if (!abandon_) return;
  {
    std::lock_guard lock(abandon_->mutex);
    if (abandon_->answered) return;
    abandon_->answered = true;
    abandon_->hook = nullptr;
  }
  sender_.send(NativeAnswer{.code = code, .message = std::move(message)});
}

bool Completion::abandoned() const {
  if (!abandon_) return false;
  std::lock_guard lock(abandon_->mutex);
  return abandon_->abandoned;
}

void Completion::on_abandoned(std::function<void()> hook) {
  if (!abandon_) return;
  {
    std::lock_guard lock(abandon_->mutex);
    if (!abandon_->abandoned) {
      // After an answer the hook is dropped unused, since giving up then means nothing. If the
      // waiter is gone already, the hook runs at once, below and outside the lock.
      if (!abandon_->answered) abandon_->hook = std::move(hook);
      return;
    }
  }
  hook();
}

CompletionWaiter& CompletionWaiter::operator=(CompletionWaiter&& other) noexcept {
  if (this != &other) {
    give_up();
    receiver_ = std::move(other.receiver_);
    abandon_ = std::move(other.abandon_);
  }
  return *this;
}

CompletionWaiter::~CompletionWaiter() {
  give_up();
}

void CompletionWaiter::give_up() {
  if (!abandon_) return;
  std::function<void()> hook;
  {
    std::lock_guard lock(abandon_->mutex);
    if (!abandon_->answered) {
      abandon_->abandoned = true;
      // Taken out under the lock but called after it: a hook that asks abandoned() would otherwise
      // block on the same mutex.
      hook = std::move(abandon_->hook);
      abandon_->hook = nullptr;
    }
  }
  abandon_.reset();
  if (hook) hook();
}

asio::awaitable<std::optional<NativeAnswer>> CompletionWaiter::wait() {
  auto answer = co_await receiver_.receive();
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

std::optional<NativeAnswer> CompletionWaiter::poll() {
  auto answer = receiver_.try_receive();
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

}  // namespace qv::native_vpn
