#pragma once

// The interception's event loop as its flows reach it. The provider may hold a flow, and call
// it from its own threads, after the interception has ended; the flow's sockets belong to the
// loop, so the loop's end makes every flow still alive let go of them. From then on a flow's
// calls do nothing and its completions never come.
//
// Threads: post, while_running and add from any thread; end once, from the thread that owns
// the loop, after the loop's thread has stopped and before its io_context goes.

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qv::netext::network {

class FlowLoop {
 public:
  // What holds sockets of the loop.
  class Member {
   public:
    virtual ~Member() = default;
    // Closes and frees its sockets. Called once, by `end`, with the loop's thread stopped.
    virtual void release() = 0;
  };

  explicit FlowLoop(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // For sockets made on the loop; use it on the loop's thread only.
  const asio::any_io_executor& executor() const { return executor_; }

  // Runs `task` on the loop's thread; false, with `task` dropped, once the loop has ended.
  bool post(std::function<void()> task);
  // Runs `use` here unless the loop has ended (its members' sockets exist while it runs);
  // whether it ran. `use` must not call the loop.
  bool while_running(const std::function<void()>& use);
  // Releases `member` at the end (at once when the loop has ended).
  void add(const std::shared_ptr<Member>& member);
  // Drops every later task and releases the members still alive.
  void end();

 private:
  asio::any_io_executor executor_;
  std::mutex mutex_;
  bool ended_ = false;
  std::vector<std::weak_ptr<Member>> members_;
};

}  // namespace qv::netext::network
