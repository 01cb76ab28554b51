#pragma once

// UTF-8 checks for texts that come from outside the app.

#include <string>
#include <string_view>

namespace qv::apple_vpn {

// The length of the well-formed UTF-8 sequence at the start of `text`, 0 when there is none.
std::size_t utf8_sequence_length(std::string_view text);

bool is_utf8(std::string_view text);

// `text` with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string with_valid_utf8(std::string_view text);

}  // namespace qv::apple_vpn
