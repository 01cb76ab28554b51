#pragma once

// The system facts, with their readers apart from where the inputs come from.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/desktop_native/native.hpp"

namespace qv::desktop_native {

// A locale name as a language tag: "de_AT.UTF-8" gives "de-AT", "sr_RS@latin" "sr-RS";
// none for "C", "POSIX" (with any encoding) and for names that are no tag.
std::optional<std::string> language_tag(std::string_view locale);

// The preferred language from the first set of LANGUAGE (its first entry), LC_ALL,
// LC_MESSAGES and LANG, as `variable` gives them.
std::optional<std::string> preferred_language_of(
    const std::function<const char*(const char*)>& variable);

// The version from os-release's VERSION_ID and debian_version's text: debian_version when it
// is numeric and agrees with VERSION_ID's major ("12" and "12.8" give 12.8.0), VERSION_ID
// otherwise ("22.04" with "bookworm/sid" gives 22.4.0); 0.0.0 when neither reads.
OsVersion os_version_of(const std::optional<std::string>& os_release,
                        const std::optional<std::string>& debian_version);

// Whether a process's arguments (each NUL-terminated, as /proc/<pid>/cmdline has them) hold
// --launched-at-login after the program's name.
bool has_login_argument(std::string_view command_line);

}  // namespace qv::desktop_native
