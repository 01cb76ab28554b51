#pragma once

// The app's asynchronous run time: worker threads for the tasks and a pool for blocking calls.
// Every task started through spawn_task() runs under the failure policy.

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <thread>
#include <vector>

#include "qv/base/cancel.hpp"

namespace qv::desktop_shell {

class Runtime {
 public:
  explicit Runtime(int workers = 2, int blocking_threads = 4);
  ~Runtime() { stop(); }
  // Stops the run time and joins its threads; `stopping` is cancelled first, and tasks still
  // running are dropped. Idempotent.
  void stop();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }
  // Cancelled when the run time stops: tasks for the app's life end on it.
  base::CancelToken stopping() const { return stopping_.token(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  base::CancelSource stopping_;
};

}  // namespace qv::desktop_shell
