/*
 * Keeps a list under one mutex and wakes waiting threads whenever it grows.
 */
#include "request_log.hpp"

namespace qv::local_service {

void RequestLog::record(RecordedRequest request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  grown_.notify_all();
}

std::vector<RecordedRequest> RequestLog::all() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool RequestLog::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping and after each wake-up, so a count already reached
  // returns true at once.
  return grown_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

}  // namespace qv::local_service
