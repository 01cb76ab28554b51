#pragma once

// The split proxy's serial relay queue: an executor whose handlers one thread of its own runs
// one at a time, in order. Destroying it stops the thread after the handler under way.

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <thread>

namespace qv::tunnel_extension {

class RelayQueue {
 public:
  // `name`: the thread's name, at most 15 characters ("Quorvel.split.r").
  explicit RelayQueue(std::string name = "Quorvel.split.r");
  ~RelayQueue();
  RelayQueue(const RelayQueue&) = delete;
  RelayQueue& operator=(const RelayQueue&) = delete;

  asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace qv::tunnel_extension
