/*
 * Runs one io_context on a set of named worker threads beside a separate pool for blocking work.
 */
#include "qv/desktop_shell/runtime.hpp"

#include <pthread.h>

namespace qv::desktop_shell {

Runtime::Runtime(int workers, int blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(static_cast<std::size_t>(blocking_threads)) {
  // The work guard is made before the threads, so run does not return while the queue is empty.
  for (int i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "qv-desktop-rt");
      io_.run();
    });
  }
}

// Cancels first, so tasks can notice, then stops and joins the workers before the blocking pool.
// It must not be called on a worker, which can't join itself.
void Runtime::stop() {
  stopping_.cancel();
  work_.reset();
  io_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  blocking_.stop();
  blocking_.join();
}

}  // namespace qv::desktop_shell
