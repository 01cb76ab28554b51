#pragma once

// A serial queue: one thread of its own runs the posted tasks one at a time, in order.
//
// Destroying the queue does not wait: the thread runs what was posted and then ends by itself,
// so tasks must not refer to the queue's owner.

#include <functional>
#include <memory>
#include <string>

namespace qv::tunnel_extension {

class SerialQueue {
 public:
  // `name`: the thread's name, at most 15 characters.
  explicit SerialQueue(std::string name);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::function<void()> task);

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace qv::tunnel_extension
