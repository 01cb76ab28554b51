#pragma once

// One app per user: an exclusive lock on "vpn-link.lock" in the data folder, held for the life
// of the process.

#include <filesystem>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"

namespace qv::desktop_vpn {

inline constexpr std::string_view kAppLockName = "vpn-link.lock";
inline constexpr std::string_view kAnotherAppRuns = "another Quorvel VPN app runs for this user";

class AppLock {
 public:
  // Takes the lock in `folder` without waiting. kAnotherAppRuns when another process holds
  // it; the system's text when the file cannot be opened or locked.
  static Result<AppLock, std::string> take(const std::filesystem::path& folder);

  AppLock(AppLock&& other) noexcept;
  AppLock& operator=(AppLock&& other) noexcept;
  AppLock(const AppLock&) = delete;
  AppLock& operator=(const AppLock&) = delete;
  // Lets go of the lock.
  ~AppLock();

 private:
  explicit AppLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qv::desktop_vpn
