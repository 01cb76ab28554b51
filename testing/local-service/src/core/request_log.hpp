#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "qv/local_service/local_service.hpp"

namespace qv::local_service {

// The requests the service received, in order. Thread-safe.
class RequestLog {
 public:
  void record(RecordedRequest request);
  std::vector<RecordedRequest> all() const;
  void clear();
  // Waits until the log holds at least `count` requests; false when `timeout` passed first.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable grown_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace qv::local_service
