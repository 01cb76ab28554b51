#pragma once

// The service's JSON reader for everything a caller sends and everything it reads back from
// its own files. nlohmann's parser itself does not recurse, but copying, printing and
// destroying a document do, so a deep document is refused before it is built; a key given
// twice is refused rather than letting the last one win.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"

namespace qv::netext {

inline constexpr std::size_t kMaxJsonDepth = 64;
// The refusal of text that is no JSON at all.
inline constexpr std::string_view kNotJson = "not JSON";

// The document, or why the text is refused: kNotJson, "nesting deeper than 64 levels",
// "the key \"k\" is repeated".
Result<nlohmann::json, std::string> parse_bounded_json(std::string_view text);

// Overwrites every text in the document (keys stay): a request may carry a sign-in token.
void wipe_texts(nlohmann::json& document);

}  // namespace qv::netext
