#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::vpn_core::host {

// A copy of a NUL-terminated text from the host; none for NULL or a text that is not valid UTF-8.
std::optional<std::string> string(const char* text);

}  // namespace qv::vpn_core::host
