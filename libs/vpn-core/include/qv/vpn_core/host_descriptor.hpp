#pragma once

#include <string>
#include <utility>

#include "qv/base/result.hpp"

namespace qv::vpn_core::host {

// Owns one file descriptor (a tunnel's, duplicated from the host's) and closes it when dropped.
// Move-only; an empty one holds -1.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes `fd` instead.
  void reset(int fd = -1);

  // A close-on-exec duplicate of `fd`, which stays the caller's; the system's message on failure.
  static Result<Descriptor, std::string> duplicate(int fd);

 private:
  int fd_ = -1;
};

}  // namespace qv::vpn_core::host
