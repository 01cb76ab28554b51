#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <string_view>
#include <thread>
#include <vector>

#include "qv/base/result.hpp"

namespace qv::vpn_core {

// The core's asynchronous run time: an io_context served by two worker threads named
// "qv-vpn-core", and a pool for work that blocks (files, keychain, name lookups).
//
// Destroying it stops the workers and joins every thread; the core in the global slot never
// destroys its run time, only a failed start does.
class Runtime {
 public:
  static constexpr int kWorkers = 2;
  static constexpr std::string_view kThreadName = "qv-vpn-core";

  // The failure is the system's text of a thread that did not start.
  static Result<std::unique_ptr<Runtime>, std::string> create();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context::executor_type executor() { return context_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }

 private:
  Runtime();

  asio::io_context context_{kWorkers};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

}  // namespace qv::vpn_core
