#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::vpn_core::host {

// A copy of a NUL-terminated text from the host; none for NULL or a text that is not valid UTF-8.
std::optional<std::string> string(const char* text);

// Whether `bytes` are well-formed UTF-8: no overlong forms, surrogates or code points above
// U+10FFFF.
bool valid_utf8(std::string_view bytes);

}  // namespace qv::vpn_core::host
