#pragma once

#include <string>
#include <utility>

#include "qv/base/result.hpp"

namespace qv::base {

// Owns one file descriptor and closes it when dropped. Move-only; an empty one holds -1.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes `fd` instead.
  void reset(int fd = -1);
  // Closes now, so that a failing close is seen: 0, or -1 with errno set (EBADF when empty).
  // The descriptor is released either way.
  int close();

  // A close-on-exec duplicate of `fd`, which stays the caller's; the system's message on failure.
  static Result<UniqueFd, std::string> duplicate(int fd);

 private:
  int fd_ = -1;
};

}  // namespace qv::base
