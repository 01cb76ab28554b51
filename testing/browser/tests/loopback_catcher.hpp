#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv/world/world.hpp"

namespace qv::browser {

// A loopback HTTP listener in a namespace, standing where the app's redirect listener stands:
// it answers every request with a page saying "Return to Quorvel" and keeps the request lines.
class LoopbackCatcher {
 public:
  static world::Result<std::unique_ptr<LoopbackCatcher>> start(const world::Namespace& place);
  LoopbackCatcher(const LoopbackCatcher&) = delete;
  LoopbackCatcher& operator=(const LoopbackCatcher&) = delete;
  ~LoopbackCatcher();

  std::uint16_t port() const { return port_; }
  // The first request line (e.g. "GET /apple?code=... HTTP/1.1"), waiting up to `bound`.
  std::optional<std::string> wait_for_request(std::chrono::milliseconds bound);

 private:
  LoopbackCatcher(int listener, std::uint16_t port);
  void serve();

  int listener_;
  std::uint16_t port_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> requests_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qv::browser
