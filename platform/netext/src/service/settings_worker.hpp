#pragma once

// The thread of one session on which its TunnelNetwork applies settings, one job at a time,
// in the order they were posted. It owns the TunnelNetwork and destroys it when shut down.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "qv/netext/tunnel_network.hpp"

namespace qv::netext {

class SettingsWorker {
 public:
  using Job = std::move_only_function<void(TunnelNetwork&)>;

  explicit SettingsWorker(std::unique_ptr<TunnelNetwork> network);
  ~SettingsWorker();  // shuts down
  SettingsWorker(const SettingsWorker&) = delete;
  SettingsWorker& operator=(const SettingsWorker&) = delete;

  // Thread-safe; a job posted after `shut_down` is dropped.
  void post(Job job);

  // Drops the jobs that have not started, waits for the running one and destroys the
  // network. Not from a job.
  void shut_down();
  // The same, but the network leaves its kill-switch block (TunnelNetwork::leave_block); true
  // when it did.
  bool shut_down_leaving_block();

 private:
  void run();
  void stop_thread();

  std::unique_ptr<TunnelNetwork> network_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qv::netext
