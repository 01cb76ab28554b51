#pragma once

// Strict UTF-8, by the Unicode standard's table of well-formed byte sequences: no overlong
// forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string_view>

namespace qv::base {

struct Utf8Sequence {
  // The well-formed sequence's length; for an ill-formed one, the length of its maximal
  // subpart (at least 1), which a lossy reader replaces with one U+FFFD.
  std::size_t length = 0;
  bool well_formed = false;
};

// The sequence at the start of `bytes`, which must not be empty.
Utf8Sequence next_utf8_sequence(std::string_view bytes);

bool is_utf8(std::string_view text);

}  // namespace qv::base
