#pragma once

#include <string>
#include <string_view>

// Texts that arrive from the WireGuard bridge: bytes that should be UTF-8 but are not checked.
namespace qv::tunnel::bridge_text {

// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);

// `text` (well-formed UTF-8) without the Unicode white-space characters at its end.
std::string_view trim_end(std::string_view text);

}  // namespace qv::tunnel::bridge_text
