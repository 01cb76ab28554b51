/*
 * Copies well-formed sequences whole and replaces other bytes one at a time, so the bytes 61 FF FE
 * 62 give "a", two replacement characters and "b".
 */
#include "utf8.hpp"

#include "qv/base/utf8.hpp"

namespace qv::native_vpn {

std::string with_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto sequence = base::next_utf8_sequence(text);
    if (!sequence.well_formed) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, sequence.length));
      text.remove_prefix(sequence.length);
    }
  }
  return out;
}

}  // namespace qv::native_vpn
