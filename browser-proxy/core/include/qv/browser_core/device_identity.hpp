#pragma once

// How this machine describes itself to the website's sign-in, refresh and device-code calls.

#include <filesystem>
#include <string>
#include <string_view>

namespace qv::browser_core {

struct DeviceInfo {
  std::string fingerprint;
  std::string hardwareId;
  std::string osInfo;
  std::string appVersion;
  std::string deviceName;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

namespace DeviceIdentity {

// The fingerprint is the lower-case hex SHA-256 of "com.hollin.quorvel.safari:" and the
// machine id (the first line of `machine_id_file`, "unknown" when it cannot be read);
// `hardwareId` its first 32 characters; `osInfo` "macOS " and the kernel release's three
// numbers; `deviceName` "Safari on " and the host name, or "Mac" without one. Never fails;
// nothing is cached.
DeviceInfo current(std::string_view appVersion,
                   const std::filesystem::path& machine_id_file = "/etc/machine-id");

// "macOS " and the first three numbers of a kernel release text ("6.1.0-18-amd64" gives
// "macOS 6.1.0"); missing numbers are 0.
std::string os_info_of_release(std::string_view release);

}  // namespace DeviceIdentity
}  // namespace qv::browser_core
