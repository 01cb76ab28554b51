#pragma once

// The description of this computer that every sign-in and device request carries. Computed
// afresh on each call from three facts; nothing is cached or stored.

#include <cstdint>
#include <optional>
#include <string>

namespace qv::account {

struct OsVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
};

// The three facts the description is made of.
struct DeviceFacts {
  std::optional<std::string> host_name;
  // A stable serial of this machine; none when there is none.
  std::optional<std::string> serial;
  OsVersion os;
};

// Where the facts come from: the running system, or a test's own.
class DeviceFactsSource {
 public:
  virtual ~DeviceFactsSource() = default;
  virtual DeviceFacts facts() const = 0;
};

// The running system's facts, as the desktop's native helpers give them: the host name (none
// when empty or unreadable); the serial, the machine id hashed for this app
// (sd_id128_get_machine_app_specific, never the raw /etc/machine-id) in 32 lower-case hex
// digits, none when unreadable; the system's version from os-release and debian_version
// (0.0.0 when unreadable).
std::optional<std::string> system_host_name();
std::optional<std::string> system_serial();
OsVersion system_os_version();

class SystemDeviceFacts final : public DeviceFactsSource {
 public:
  DeviceFacts facts() const override;
};

struct DeviceInfo {
  std::string device_fingerprint;  // SHA-256 of the fingerprint text, 64 lower-case hex digits
  std::string hardware_id;         // "mac_{serial}" or "mac-unavailable"
  std::string device_name;         // "Quorvel Desktop - {osInfo} ({host name or Mac})"
  std::string os_info;             // "macOS {major}.{minor}.{patch}"
  std::string app_version;         // the app's version
  std::optional<std::string> device_type;
  std::optional<std::string> device_family;

  static DeviceInfo current(const DeviceFacts& facts);
  // "arch=..|hardwareId=..|hostname=..|osInfo=..|platform=darwin": what the fingerprint hashes.
  static std::string fingerprint_text(const DeviceFacts& facts);
};

}  // namespace qv::account
