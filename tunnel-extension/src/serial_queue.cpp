/*
 * Runs posted tasks one at a time, in order, on a detached thread. The thread shares ownership of
 * the State, so destroying the queue does not wait: tasks already posted still run, and then the
 * thread ends.
 */
#include "qv/tunnel_extension/serial_queue.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qv::tunnel_extension {

struct SerialQueue::State {
  std::mutex mutex;
  std::condition_variable wakeup;
  std::deque<std::function<void()>> tasks;
  bool closed = false;
};

void SerialQueue::run(const std::shared_ptr<State>& state) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock guard(state->mutex);
      state->wakeup.wait(guard, [&] { return state->closed || !state->tasks.empty(); });
      // Reached with no tasks only once the queue is closed, so closing drops nothing.
      if (state->tasks.empty()) return;
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    // Runs without the mutex, so a task may post another.
    task();
  }
}

SerialQueue::SerialQueue(std::string name) : state_(std::make_shared<State>()) {
  std::thread worker([state = state_] { run(state); });
  ::pthread_setname_np(worker.native_handle(), name.substr(0, 15).c_str());
  worker.detach();
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard guard(state_->mutex);
    state_->closed = true;
  }
  state_->wakeup.notify_all();
}

void SerialQueue::post(std::function<void()> task) {
  {
    std::lock_guard guard(state_->mutex);
    state_->tasks.push_back(std::move(task));
  }
  state_->wakeup.notify_one();
}

}  // namespace qv::tunnel_extension
