/*
 * Defines the names as compile-time string constants, then gathers them in one array, so code can
 * compare a command with a single name or walk the whole set. A new constant joins that set only
 * when it is also added to the array.
 */
#pragma once

#include <array>
#include <string_view>

// The shell's own operations a page may be granted, beside the app's commands.

namespace qv::webview {

inline constexpr std::string_view kAppVersion = "shell:app_version";
inline constexpr std::string_view kListen = "shell:listen";
inline constexpr std::string_view kUnlisten = "shell:unlisten";
inline constexpr std::string_view kEmit = "shell:emit";
inline constexpr std::string_view kEmitTo = "shell:emit_to";
inline constexpr std::string_view kClose = "shell:close";
inline constexpr std::string_view kMinimize = "shell:minimize";
inline constexpr std::string_view kToggleMaximize = "shell:toggle_maximize";
inline constexpr std::string_view kInternalToggleMaximize = "shell:internal_toggle_maximize";
inline constexpr std::string_view kStartDragging = "shell:start_dragging";

// The count is written by hand: an eleventh entry fails to compile until 10 is raised, while
// removing one without lowering it leaves an empty name at the end.
inline constexpr std::array<std::string_view, 10> kShellOperations = {
    kAppVersion,    kListen,         kUnlisten,
    kEmit,          kEmitTo,         kClose,
    kMinimize,      kToggleMaximize, kInternalToggleMaximize,
    kStartDragging,
};

}  // namespace qv::webview
