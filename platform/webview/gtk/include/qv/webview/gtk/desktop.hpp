#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"

// What the shell asks of the desktop session beyond its windows.

namespace qv::webview::gtk {

// The app's own data folder: $XDG_DATA_HOME (else ~/.local/share) joined with the identifier.
std::filesystem::path app_data_folder(std::string_view identifier);

// Opens an http, https, mailto or tel address with the session's default handler (GIO; never
// through a shell). Anything else is refused without being opened.
Result<void, std::string> open_url(std::string_view url);

}  // namespace qv::webview::gtk
