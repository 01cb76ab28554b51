#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "qv/base/result.hpp"

namespace qv::local_service {

// A hostile OpenVPN server over TCP: accepts one client at a time and writes it framed control
// packets that no key opens, without pause, until the client goes away. Runs its own thread.
class FrameFlood {
 public:
  // Listens on `address`:`port` in the calling thread's network namespace.
  static Result<std::unique_ptr<FrameFlood>, std::string> start(const std::string& address,
                                                                std::uint16_t port);
  ~FrameFlood();

  // Bytes written to clients so far.
  std::uint64_t written() const { return written_; }

 private:
  FrameFlood(int listen_fd, int stop_fd);
  void run();
  // Floods `peer` until it fails or the stop comes; false on the stop.
  bool flood(int peer);

  int listen_fd_;
  int stop_fd_;
  std::atomic<std::uint64_t> written_ = 0;
  std::thread thread_;
};

}  // namespace qv::local_service
