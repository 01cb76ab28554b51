#pragma once

// Texts from outside the app made fit to pass on.

#include <string>
#include <string_view>

namespace qv::native_vpn {

// `text` with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD.
std::string with_valid_utf8(std::string_view text);

}  // namespace qv::native_vpn
