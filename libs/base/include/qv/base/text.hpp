#pragma once

#include <string>
#include <string_view>

namespace qv::base {

// `text` without the Unicode White_Space characters (in UTF-8) at either end.
std::string_view trim_white_space(std::string_view text);

// `text` whole when it has at most `max_bytes` bytes; otherwise its first bytes, up to
// `max_bytes` and never inside a UTF-8 sequence, followed by "… [N bytes cut]".
std::string cut_text(std::string_view text, std::size_t max_bytes);

// Calls `each` with every piece of `text` between the separators, empty pieces included;
// stops at the first call that returns false and reports whether all returned true.
template <class Each>
bool for_each_piece(std::string_view text, char separator, Each&& each) {
  while (true) {
    const auto end = text.find(separator);
    if (!each(text.substr(0, end))) return false;
    if (end == std::string_view::npos) return true;
    text.remove_prefix(end + 1);
  }
}

}  // namespace qv::base
