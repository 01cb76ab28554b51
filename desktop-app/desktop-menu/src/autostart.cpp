/*
 * Reads and changes the login item only through the callbacks in LoginItems, so the same logic
 * runs over the native library or over a test's functions. set_autostart serves a switch: it
 * changes the item only when the wish differs from the state, then reads the state back.
 * decide_autostart_default registers the item by itself and leaves a marker file, so that a later
 * start does not override what the user chose since.
 */
#include "qv/desktop_menu/autostart.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "qv/base/log.hpp"
#include "qv/desktop_native/native.hpp"

namespace qv::desktop_menu {
namespace {

constexpr std::string_view kLog = "qv_desktop_menu";

LoginItemState read_state(const LoginItems& items) {
  const int status = items.status();
  // Checked before the cast, so that the enum holds only its named values: -1 and 4 both read as
  // NotRegistered.
  if (status < 0 || status > 3) return LoginItemState::NotRegistered;
  return static_cast<LoginItemState>(status);
}

bool is_on(LoginItemState state) {
  return state == LoginItemState::Enabled || state == LoginItemState::RequiresApproval;
}

}  // namespace

std::string_view login_item_state_name(LoginItemState state) {
  switch (state) {
    case LoginItemState::Enabled:
      return "Enabled";
    case LoginItemState::RequiresApproval:
      return "RequiresApproval";
    case LoginItemState::NotFound:
      return "NotFound";
    case LoginItemState::NotRegistered:
      break;
  }
  return "NotRegistered";
}

LoginItems system_login_items() {
  return {.status = [] { return static_cast<int>(desktop_native::login_item_status()); },
          .set = [](bool enable) { return desktop_native::set_login_item(enable); },
          .open_settings = [] { desktop_native::open_login_items(); }};
}

Result<void, std::string> set_login_item(const LoginItems& items, bool enable) {
  auto done = items.set(enable);
  if (!done) return unexpected(done.error().empty() ? std::string("failed") : done.error());
  return {};
}

bool autostart_enabled(const LoginItems& items) {
  return is_on(read_state(items));
}

Result<bool, std::string> set_autostart(const LoginItems& items, bool enabled) {
  const auto before = read_state(items);
  // RequiresApproval already counts as on, so asking for on again skips the registration and only
  // opens the settings below.
  if (enabled != is_on(before)) {
    auto done = set_login_item(items, enabled);
    if (!done) return unexpected(fmt::format("launch at login: {}", done.error()));
    const auto now = read_state(items);
    base::log::info(kLog, "launch at login {}: {}", enabled ? "on" : "off",
                    login_item_state_name(now));
    // Registering is not enough in this state: the user still has to approve the item, so the
    // settings are opened.
    if (enabled && now == LoginItemState::RequiresApproval) items.open_settings();
    return is_on(now);
  }
  if (enabled && before == LoginItemState::RequiresApproval) items.open_settings();
  return is_on(read_state(items));
}

std::filesystem::path install_prefix() {
  return QV_AUTOSTART_INSTALL_PREFIX;
}

bool lies_under(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  // Compares text only and does not resolve links. With prefix "/opt/", the path "/opt/qv/app"
  // matches "/" and "opt", the empty last part is skipped, and the answer is true;
  // "/opt/../usr/app" becomes "/usr/app" and fails at "usr". An empty prefix has no parts to
  // compare and matches every path.
  const auto normal = path.lexically_normal();
  auto at = normal.begin();
  for (const auto& part : prefix.lexically_normal()) {
    if (part.empty()) continue;  // a trailing separator
    if (at == normal.end() || *at != part) return false;
    ++at;
  }
  return true;
}

void decide_autostart_default(const LoginItems& items, const std::filesystem::path& data_folder,
                              const std::optional<std::filesystem::path>& executable,
                              const std::filesystem::path& install_prefix) {
  if (!executable || !lies_under(*executable, install_prefix)) return;
  const auto marker = data_folder / kAutostartDecidedFile;
  std::error_code error;
  // The marker's presence alone counts; its content is not read. A failed check gives false and
  // goes on as if there were no marker.
  if (std::filesystem::exists(marker, error)) return;
  auto done = set_login_item(items, true);
  // Returning before the marker is written means that a failed registration is tried again at the
  // next call.
  if (!done) {
    base::log::warn(kLog, "launch at login: {}", done.error());
    return;
  }
  std::filesystem::create_directories(data_folder, error);
  // A folder that could not be made skips the open, and fd = -1 leads both failures to the same
  // warning, which takes its text from error or errno accordingly.
  const int fd = error ? -1 : ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    const auto text = error ? error.message() : std::string(std::strerror(errno));
    base::log::warn(kLog, "remembering the launch-at-login default: {}: {}", marker.native(), text);
    return;
  }
  ::close(fd);
}

}  // namespace qv::desktop_menu
