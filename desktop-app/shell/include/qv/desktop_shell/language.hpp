#pragma once

// The app's language on the native side (menu, notifications, splash, website pages): one of
// "en", "fr", "de", "ja"; and the process-wide current language the update splash is given.

#include <optional>
#include <string>
#include <string_view>

namespace qv::desktop_shell {

// The supported language of a system tag such as "fr-CA", "de_DE" or "JA": its part before the
// first "-" or "_", lower-cased, when that is "en", "fr", "de" or "ja"; none otherwise.
std::optional<std::string> supported_system_language(std::optional<std::string_view> tag);

// The chosen language unchanged when present; otherwise the system's (the first preferred
// language of the session, qv_desk_preferred_language) when supported.
std::optional<std::string> system_language(std::optional<std::string> chosen);

// system_language(chosen), "en" when that gives none.
std::string app_language(std::optional<std::string> chosen);

// The label of the "check for updates" menu item in `language`; English for any language other
// than "fr", "de", "ja".
std::string_view check_for_updates_title(std::string_view language);

// The current language, empty at start; read by the update splash launcher.
void set_current_language(std::string_view language);
std::string current_language();

}  // namespace qv::desktop_shell
