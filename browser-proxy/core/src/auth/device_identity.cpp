/*
 * Builds the description that a device gives of itself. current() hashes a fixed prefix joined to
 * the machine id, keeps the hex digest as the fingerprint and its first half as the hardware id,
 * then adds the system release, app version and host name. Lookups that fail fall back to fixed
 * texts or zeros, so a filled record is still returned.
 */
#include "qv/browser_core/device_identity.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <climits>
#include <fstream>

#include "qv/base/encoding.hpp"

namespace qv::browser_core::DeviceIdentity {
namespace {

// A file that cannot be read, an empty file and a blank first line all give "unknown".
std::string machine_id(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return "unknown";
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line.empty() ? "unknown" : line;
}

std::string host_name() {
  // One byte is held back from gethostname, so even a name that was cut off ends in a zero.
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "Mac";
  return name.data();
}

}  // namespace

// Reads up to three dotted numbers and stops at the first character that does not fit: "23.4"
// gives 23.4.0, "6.8.0-45" gives 6.8.0 and an empty text gives 0.0.0.
std::string os_info_of_release(std::string_view release) {
  std::array<unsigned long, 3> numbers{};
  std::size_t at = 0;
  for (auto& number : numbers) {
    if (at >= release.size() || !std::isdigit(static_cast<unsigned char>(release[at]))) break;
    while (at < release.size() && std::isdigit(static_cast<unsigned char>(release[at]))) {
      // The cap keeps a very long run of digits from overflowing.
      number = std::min<unsigned long>(number * 10 + static_cast<unsigned long>(release[at] - '0'),
                                       1'000'000);
      ++at;
    }
    if (at >= release.size() || release[at] != '.') break;
    ++at;
  }
  return fmt::format("macOS {}.{}.{}", numbers[0], numbers[1], numbers[2]);
}

DeviceInfo current(std::string_view appVersion, const std::filesystem::path& machine_id_file) {
  const std::string text = "com.hollin.quorvel.safari:" + machine_id(machine_id_file);
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  DeviceInfo info;
  info.fingerprint = base::hex_encode(digest);
  info.hardwareId = info.fingerprint.substr(0, 32);
  utsname system{};
  info.osInfo = os_info_of_release(::uname(&system) == 0 ? system.release : "");
  info.appVersion = std::string(appVersion);
  info.deviceName = "Safari on " + host_name();
  return info;
}

}  // namespace qv::browser_core::DeviceIdentity
