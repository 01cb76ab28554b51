#pragma once

#include <string>
#include <string_view>

namespace qv::api {

// `bytes` as UTF-8 text: each maximal invalid subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qv::api
