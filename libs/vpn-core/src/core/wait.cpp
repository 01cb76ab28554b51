#include "qv/vpn_core/core_wait.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <future>
#include <memory>

namespace qv::vpn_core {
namespace {

// Signals `ended` when `done` is answered or dropped. Outlives a caller that stopped waiting.
asio::awaitable<void> watch(base::OneShotReceiver<void> done,
                            std::shared_ptr<std::promise<void>> ended) {
  auto outcome = co_await done.receive();
  (void)outcome;  // an answer and a drop both end the wait
  ended->set_value();
}

}  // namespace

bool wait_outside(base::OneShotReceiver<void> done, const asio::any_io_executor& executor,
                  std::chrono::milliseconds limit) {
  auto ended = std::make_shared<std::promise<void>>();
  auto future = ended->get_future();
  asio::co_spawn(executor, watch(std::move(done), std::move(ended)), asio::detached);
  return future.wait_for(limit) == std::future_status::ready;
}

}  // namespace qv::vpn_core
