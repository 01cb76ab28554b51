// The blocking runner over the run time's pool and the system's name look-up.

#include "qv/base/blocking.hpp"
#include "qv/vpn_core/life_cycle.hpp"
#include "qv/vpn_core/resolver_lookup.hpp"

namespace qv::vpn_core {
namespace {

// Moves blocking work onto a thread pool and resumes the awaiting coroutine when it is done. The
// runner holds just a reference, so the pool must outlive it.
class PoolRunner final : public BlockingRunner {
 public:
  explicit PoolRunner(asio::thread_pool& pool) : pool_(pool) {}

  asio::awaitable<bool> run(std::move_only_function<void()> work) override {
    auto op = base::run_blocking(pool_, std::move(work));
    auto done = co_await std::move(op);
    // False means the work gave no completion value; on_blocking() turns that into an empty
    // result.
    co_return done.has_value();
  }

 private:
  asio::thread_pool& pool_;
};

}  // namespace

std::shared_ptr<BlockingRunner> pool_runner(asio::thread_pool& pool) {
  return std::make_shared<PoolRunner>(pool);
}

// The addresses found are dropped: the caller learns whether the name resolved, or else the error
// message.
Result<void, std::string> system_name_lookup(std::string_view host, std::uint16_t port) {
  auto found = system_lookup(host, port);
  if (!found) return unexpected(std::move(found.error().message));
  return {};
}

}  // namespace qv::vpn_core
