/*
 * Registers the app to start at login by keeping a desktop entry in the autostart folder, with the
 * file itself as the only state. set_login_item_for writes or deletes it, and
 * login_item_status_for reads it back, so a change made by the user or another program shows in
 * the next status. The entry's command passes --launched-at-login, by which the started process
 * can tell how it was launched. The exported functions supply the running app's bundle, without
 * which nothing is written or removed.
 */
#include "login_item.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files.hpp"
#include "qv/desktop_native/heap_text.hpp"
#include "qv/base/text.hpp"
#include "qv/base/utf8.hpp"
#include "qv/brand/brand.hpp"
#include "qv/desktop_native/native.h"

namespace qv::desktop_native {
namespace {

namespace fs = std::filesystem;

// An Exec argument quoted as the desktop entry format asks: in double quotes with ", `, $ and
// \ escaped by a backslash, '%' doubled, and then, as the value is a string, every backslash
// doubled again.
std::string exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (const char c : argument) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        // Two backslashes reach the file, one from the quoting, doubled by the string rule: $ is
        // written as \\$.
        quoted += "\\\\";
        quoted += c;
        break;
      case '\\':
        // One backslash becomes two by the quoting and four by the string rule.
        quoted += "\\\\\\\\";
        break;
      // A single '%' would be read as the start of a field code such as %f.
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  return quoted + "\"";
}

// Whether a desktop entry can carry `text`: UTF-8 without control characters.
bool fits_an_entry(std::string_view text) {
  // A line break in the path would end the Exec line and let the rest be read as further keys. The
  // bytes are compared as unsigned, since a signed char would put those of non-ASCII letters below
  // 0x20.
  return base::is_utf8(text) && std::none_of(text.begin(), text.end(),
                                             [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Whether the entry's main group turns it off: Hidden=true or X-GNOME-Autostart-enabled=false.
bool turned_off(std::string_view entry) {
  bool in_main_group = false;
  bool off = false;
  base::for_each_piece(entry, '\n', [&](std::string_view line) {
    line = base::trim_white_space(line);
    if (line.starts_with('[')) {
      // Every group header sets this anew, so keys in a group such as [Desktop Action new] are not
      // taken for the entry's own.
      in_main_group = line == "[Desktop Entry]";
      return true;
    }
    const auto equals = line.find('=');
    if (!in_main_group || equals == std::string_view::npos) return true;
    const auto key = base::trim_white_space(line.substr(0, equals));
    const auto value = base::trim_white_space(line.substr(equals + 1));
    // Either key is enough, and a later line does not take it back: Hidden=true followed by
    // Hidden=false still counts as off.
    if ((key == "Hidden" && value == "true") ||
        (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      off = true;
    }
    return true;
  });
  return off;
}

}  // namespace

std::optional<fs::path> autostart_entry_path() {
  auto config = config_home();
  if (!config) return std::nullopt;
  return *config / "autostart" / kAutostartEntryName;
}

std::string autostart_entry(const fs::path& executable) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={} --launched-at-login\n"
      "Icon=com.bransk.quorvel.direct\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      brand::kBrand.name, exec_argument(executable.string()));
}

int login_item_status_for(const std::optional<Bundle>& bundle) {
  // Checked before the file, so an entry left by an installed app does not make a copy outside a
  // bundle report itself as enabled.
  if (!bundle) return QV_DESK_LOGIN_ITEM_NOT_FOUND;
  const auto path = autostart_entry_path();
  if (!path) return QV_DESK_LOGIN_ITEM_NOT_REGISTERED;
  const auto entry = read_file(*path);
  if (!entry || turned_off(*entry)) return QV_DESK_LOGIN_ITEM_NOT_REGISTERED;
  return QV_DESK_LOGIN_ITEM_ENABLED;
}

Result<void, std::string> set_login_item_for(const std::optional<Bundle>& bundle, bool enable) {
  if (!bundle) return unexpected(std::string("the app does not run from its bundle"));
  const auto path = autostart_entry_path();
  if (!path)
    return unexpected(std::string("no configuration folder (neither XDG_CONFIG_HOME nor HOME)"));
  if (enable) {
    const auto executable = bundle->executable.string();
    // Only enabling needs a path that fits; an entry can be removed whatever the path holds.
    if (!fits_an_entry(executable)) {
      return unexpected("the app's path cannot be started from an autostart entry: " + executable);
    }
    return write_file_atomically(*path, autostart_entry(bundle->executable), 0644);
  }
  // An entry that is already gone counts as removed, so disabling twice succeeds.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return unexpected(fmt::format("removing {}: {}", path->string(), std::strerror(errno)));
  }
  return {};
}

}  // namespace qv::desktop_native

extern "C" int qv_desk_login_item_status(void) {
  return qv::desktop_native::login_item_status_for(qv::desktop_native::main_bundle());
}

extern "C" bool qv_desk_login_item_set(bool enable, char** error) {
  // Cleared first, so after a success the caller finds null rather than an old value.
  if (error != nullptr) *error = nullptr;
  auto done = qv::desktop_native::set_login_item_for(qv::desktop_native::main_bundle(), enable);
  if (done) return true;
  if (error != nullptr) *error = qv::desktop_native::heap_text(done.error());
  return false;
}

extern "C" void qv_desk_open_login_items(void) {}
