/*
 * Describes this Mac to the service, including a SHA-256 fingerprint. SystemDeviceFacts collects
 * host name, serial and OS version from desktop_native, and DeviceInfo::current turns such facts
 * into the finished fields. The fingerprint and the separate fields use the same helpers, so they
 * agree for the same facts.
 */
#include "qv/account/device_info.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>

#include "qv/base/encoding.hpp"
#include "qv/base/text.hpp"
#include "qv/brand/brand.hpp"
#include "qv/desktop_native/native.hpp"

namespace qv::account {
namespace {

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

// A missing serial and one of nothing but white space both give "mac-unavailable", so such
// machines share that id. A serial " AB12 " gives "mac_AB12".
std::string hardware_id_of(const DeviceFacts& facts) {
  const std::string serial = trimmed_serial(facts.serial);
  return serial.empty() ? std::string("mac-unavailable") : "mac_" + serial;
}

std::string os_info_of(const OsVersion& os) {
  return fmt::format("macOS {}.{}.{}", os.major, os.minor, os.patch);
}

}  // namespace

std::optional<std::string> system_host_name() {
  return desktop_native::host_name();
}

std::optional<std::string> system_serial() {
  return desktop_native::serial();
}

OsVersion system_os_version() {
  const auto version = desktop_native::os_version();
  return {version.major, version.minor, version.patch};
}

DeviceFacts SystemDeviceFacts::facts() const {
  return {system_host_name(), system_serial(), system_os_version()};
}

// This text is what gets hashed, so a change to its order, separators or spelling gives devices a
// new fingerprint. A different host name or OS version does so too. A missing host name leaves
// "hostname=" with nothing after it.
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
  // An empty host name is treated like a missing one, so the name then ends in, say, "macOS 14.5.0
  // (Mac)".
  info.device_name = fmt::format("{} - {} ({})", brand::kBrand.desktop_name, info.os_info,
                                 host.empty() ? std::string("Mac") : host);
  info.app_version = std::string(brand::kVersion);
  return info;
}

}  // namespace qv::account
