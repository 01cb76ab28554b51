/*
 * Answers questions about the machine and the session for C callers: name, serial, system version,
 * language, hour, bundle version and how the app was started. The exported functions at the end
 * fetch the raw input from files, the environment or system calls, and the parsers above them work
 * on plain text passed in, so they give the same result for the same input on any machine. Text
 * results go out through heap_text, with null for a fact that could not be found.
 */
#include "facts.hpp"

#include <systemd/sd-id128.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "qv/desktop_native/bundle.hpp"
#include "files.hpp"
#include "qv/desktop_native/heap_text.hpp"
#include "qv/base/encoding.hpp"
#include "qv/base/text.hpp"

namespace qv::desktop_native {
namespace {

// This app's key for the machine-specific id: the serial differs from every other app's.
constexpr sd_id128_t kSerialAppId = {{0x6f, 0x2b, 0x1c, 0x84, 0x3d, 0x5e, 0x47, 0xa9, 0x9b, 0x0e,
                                      0x21, 0xc7, 0x55, 0x8a, 0xd3, 0x14}};

// ASCII ranges are spelled out, so the answer does not depend on the process's C locale.
bool is_tag_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Up to three dot-separated numbers at the start of `text` ("22.04" gives 22, 4, 0); none
// when it does not start with a number or a number overflows.
std::optional<OsVersion> leading_version(std::string_view text) {
  // The zeros stand for parts the text leaves out: "22" gives 22, 0, 0.
  std::array<std::int64_t, 3> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), numbers[i]);
    // Only a bad first number makes the whole text unreadable; a later one ends the version there.
    // The reset to 0 matters for a negative part, which from_chars has already stored: "12.-5"
    // gives 12, 0, 0.
    if (failure != std::errc() || numbers[i] < 0) {
      if (i == 0) return std::nullopt;
      numbers[i] = 0;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    // Text after a number that is not a dot is ignored, so "6.1-rc2" gives 6, 1, 0.
    if (!text.starts_with('.')) break;
    text.remove_prefix(1);
  }
  return OsVersion{numbers[0], numbers[1], numbers[2]};
}

// The value of `key` in an os-release text: KEY=value, KEY="value" or KEY='value'.
std::optional<std::string_view> os_release_value(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  base::for_each_piece(text, '\n', [&](std::string_view line) {
    line = base::trim_white_space(line);
    // The character after the key must be '=', or a longer key that starts the same way would
    // match. For a line that is just the key, substr gives an empty view and the line is skipped.
    if (!line.starts_with(key) || line.substr(key.size(), 1) != "=") return true;
    auto value = line.substr(key.size() + 1);
    // At least two characters are needed, so that a lone quote is not taken as both the opening
    // and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    found = value;
    return false;
  });
  return found;
}

}  // namespace

std::optional<std::string> language_tag(std::string_view locale) {
  // Cuts the encoding and modifier first, so that "C.UTF-8" is compared as "C" below; without
  // either, the whole name stays.
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
  std::string tag(locale);
  for (char& c : tag) {
    if (c == '_') c = '-';
    if (!is_tag_character(c)) return std::nullopt;
  }
  // Catches names with an empty part at an end, such as "de_", which has become "de-" by now.
  if (tag.front() == '-' || tag.back() == '-') return std::nullopt;
  return tag;
}

std::optional<std::string> preferred_language_of(
    const std::function<const char*(const char*)>& variable) {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = variable(name);
    if (value == nullptr || value[0] == '\0') continue;
    std::string_view text(value);
    if (std::string_view(name) == "LANGUAGE") {
      // A list such as "de:en"; its first entry that is not empty.
      std::optional<std::string_view> first;
      base::for_each_piece(text, ':', [&](std::string_view entry) {
        if (!entry.empty()) first = entry;
        // Goes on until an entry is found, so ":de:en" gives "de". A list of nothing but colons
        // leaves `first` empty, and LC_ALL is tried next.
        return !first;
      });
      if (!first) continue;
      text = *first;
    }
    // The first variable with a value decides, even when it is no tag: LC_ALL=C with LANG=de_DE
    // gives none, not "de-DE".
    return language_tag(text);
  }
  return std::nullopt;
}

OsVersion os_version_of(const std::optional<std::string>& os_release,
                        const std::optional<std::string>& debian_version) {
  std::optional<OsVersion> released;
  if (os_release) {
    if (auto value = os_release_value(*os_release, "VERSION_ID"))
      released = leading_version(*value);
  }
  std::optional<OsVersion> debian;
  if (debian_version) debian = leading_version(base::trim_white_space(*debian_version));
  // Differing majors mean that the two files number different systems: "12.8" beside VERSION_ID
  // "22.04" gives 22.4.0. Without a readable VERSION_ID, debian_version stands alone.
  if (debian && (!released || released->major == debian->major)) return *debian;
  return released.value_or(OsVersion{});
}

bool has_login_argument(std::string_view command_line) {
  // True for the first piece only, so a program whose own name equals the option does not count.
  bool program = true;
  bool found = false;
  base::for_each_piece(command_line, '\0', [&](std::string_view argument) {
    if (!program && argument == "--launched-at-login") found = true;
    program = false;
    return !found;
  });
  return found;
}

}  // namespace qv::desktop_native

using qv::desktop_native::heap_text;

extern "C" bool qv_desk_launched_at_login(void) {
  const auto command_line = qv::desktop_native::read_file("/proc/self/cmdline");
  return command_line && qv::desktop_native::has_login_argument(*command_line);
}

extern "C" char* qv_desk_host_name(void) {
  // The array starts zeroed and gethostname is told of one byte less, so the text stays terminated
  // even if the name fills the space.
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return nullptr;
  return heap_text(name.data());
}

extern "C" char* qv_desk_serial(void) {
  sd_id128_t id;
  if (sd_id128_get_machine_app_specific(qv::desktop_native::kSerialAppId, &id) < 0) return nullptr;
  return heap_text(qv::base::hex_encode(std::span<const std::uint8_t>(id.bytes, sizeof id.bytes)));
}

extern "C" void qv_desk_os_version(int64_t* major, int64_t* minor, int64_t* patch) {
  auto os_release = qv::desktop_native::read_file("/etc/os-release");
  if (!os_release) os_release = qv::desktop_native::read_file("/usr/lib/os-release");
  const auto version = qv::desktop_native::os_version_of(
      os_release, qv::desktop_native::read_file("/etc/debian_version"));
  // Each output may be null on its own, for a caller that wants only some of the parts.
  if (major) *major = version.major;
  if (minor) *minor = version.minor;
  if (patch) *patch = version.patch;
}

extern "C" char* qv_desk_bundle_version(void) {
  const auto& bundle = qv::desktop_native::main_bundle();
  return bundle && bundle->version ? heap_text(*bundle->version) : nullptr;
}

extern "C" char* qv_desk_preferred_language(void) {
  const auto tag =
      qv::desktop_native::preferred_language_of([](const char* name) { return std::getenv(name); });
  return tag ? heap_text(*tag) : nullptr;
}

extern "C" int qv_desk_local_hour(void) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return 0;
  return local.tm_hour;
}
