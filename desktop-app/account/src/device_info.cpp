#include "qv/account/device_info.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/utsname.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <climits>

#include "qv/base/encoding.hpp"
#include "qv/base/text.hpp"
#include "qv/brand/brand.hpp"

namespace qv::account {
namespace {

// This app's key for the machine-specific id: the serial differs from every other app's.
constexpr sd_id128_t kSerialAppId = {{0x6f, 0x2b, 0x1c, 0x84, 0x3d, 0x5e, 0x47, 0xa9, 0x9b, 0x0e,
                                      0x21, 0xc7, 0x55, 0x8a, 0xd3, 0x14}};

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

std::string trimmed_serial(const std::optional<std::string>& serial) {
  if (!serial) return {};
  return std::string(base::trim_white_space(*serial));
}

std::string hardware_id_of(const DeviceFacts& facts) {
  const std::string serial = trimmed_serial(facts.serial);
  return serial.empty() ? std::string("mac-unavailable") : "mac_" + serial;
}

std::string os_info_of(const OsVersion& os) {
  return fmt::format("macOS {}.{}.{}", os.major, os.minor, os.patch);
}

}  // namespace

std::optional<std::string> system_host_name() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name.data());
}

std::optional<std::string> system_serial() {
  sd_id128_t id;
  if (sd_id128_get_machine_app_specific(kSerialAppId, &id) < 0) return std::nullopt;
  return base::hex_encode(std::span<const std::uint8_t>(id.bytes, sizeof id.bytes));
}

OsVersion system_os_version() {
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  std::array<std::int64_t, 3> numbers{};
  std::string_view rest(names.release);
  for (auto& number : numbers) {
    auto [end, failure] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    if (failure != std::errc()) return {};
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (rest.empty() || rest.front() != '.') break;
    rest.remove_prefix(1);
  }
  return {numbers[0], numbers[1], numbers[2]};
}

DeviceFacts SystemDeviceFacts::facts() const {
  return {system_host_name(), system_serial(), system_os_version()};
}

std::string DeviceInfo::fingerprint_text(const DeviceFacts& facts) {
  return fmt::format("arch={}|hardwareId={}|hostname={}|osInfo={}|platform=darwin", kArch,
                     hardware_id_of(facts), facts.host_name.value_or(""), os_info_of(facts.os));
}

DeviceInfo DeviceInfo::current(const DeviceFacts& facts) {
  const std::string text = fingerprint_text(facts);
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());

  const std::string host = facts.host_name.value_or("");
  DeviceInfo info;
  info.device_fingerprint = base::hex_encode(digest);
  info.hardware_id = hardware_id_of(facts);
  info.os_info = os_info_of(facts.os);
  info.device_name = fmt::format("{} - {} ({})", brand::kBrand.desktop_name, info.os_info,
                                 host.empty() ? std::string("Mac") : host);
  info.app_version = std::string(brand::kVersion);
  return info;
}

}  // namespace qv::account
