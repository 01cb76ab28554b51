#include "qv/base/async_serial.hpp"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

namespace qv::base {

asio::awaitable<Serial::Turn> Serial::acquire() {
  std::optional<base::OneShotReceiver<Turn>> receiver;
  {
    std::lock_guard lock(mutex_);
    if (!held_) {
      held_ = true;
      co_return Turn(this);
    }
    auto [sender, waiter] = base::make_one_shot<Turn>();
    waiting_.push_back(std::move(sender));
    receiver.emplace(std::move(waiter));
  }
  auto turn = co_await receiver->receive();
  // Without a turn the wait was cancelled; the turn passes on when the receiver goes.
  if (!turn) throw asio::system_error(asio::error::operation_aborted);
  co_return std::move(*turn);
}

void Serial::pass_on() {
  std::optional<base::OneShotSender<Turn>> next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      held_ = false;
      return;
    }
    next.emplace(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  // A waiter that is gone drops the turn, which comes back here for the next one.
  next->send(Turn(this));
}

}  // namespace qv::base
