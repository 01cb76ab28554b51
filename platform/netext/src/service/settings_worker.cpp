/*
 * Hands posted jobs to one thread through a locked queue, and joins that thread before the network
 * is released, so no job can meet a destroyed network.
 */
#include "settings_worker.hpp"

#include <pthread.h>

namespace qv::netext {

SettingsWorker::SettingsWorker(std::unique_ptr<TunnelNetwork> network)
    : network_(std::move(network)), thread_([this] { run(); }) {
  ::pthread_setname_np(thread_.native_handle(), "qv-tun-settings");
}

SettingsWorker::~SettingsWorker() {
  shut_down();
}

void SettingsWorker::post(Job job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  wake_.notify_one();
}

void SettingsWorker::shut_down() {
  stop_thread();
  network_.reset();
}

bool SettingsWorker::shut_down_leaving_block() {
  stop_thread();
  // False after an earlier shutdown too, since that has already released the network.
  const bool left = network_ && network_->leave_block();
  network_.reset();
  return left;
}

void SettingsWorker::stop_thread() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Swapped out so that the dropped jobs, and whatever they captured, are destroyed after the
    // lock is released.
    dropped.swap(jobs_);
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

void SettingsWorker::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Tested before a job is taken, so jobs still waiting at a stop are not run.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job(*network_);
  }
}

}  // namespace qv::netext
