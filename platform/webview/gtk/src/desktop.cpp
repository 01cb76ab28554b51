/*
 * Finds the user's data folder through GLib and opens addresses through GIO, once openable_url has
 * accepted them.
 */
#include "qv/webview/gtk/desktop.hpp"

#include <gio/gio.h>

#include "qv/webview/opener.hpp"

namespace qv::webview::gtk {

std::filesystem::path app_data_folder(std::string_view identifier) {
  return std::filesystem::path(g_get_user_data_dir()) / std::string(identifier);
}

Result<void, std::string> open_url(std::string_view url) {
  if (!openable_url(url)) return unexpected(std::string("not a web, mail or phone address"));
  GError* error = nullptr;
  // The copy supplies the terminating null that a string_view may lack.
  if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "no handler";
    // The message was copied first, because this frees it.
    g_clear_error(&error);
    return unexpected(std::move(message));
  }
  return {};
}

}  // namespace qv::webview::gtk
