#pragma once

#include <string_view>

namespace qv::api {

// True when `text` parses as an absolute URL whose scheme, compared in lower case, is "https".
// Leading and trailing C0 controls and spaces are ignored, as a browser's parser does.
bool is_https_url(std::string_view text);

}  // namespace qv::api
