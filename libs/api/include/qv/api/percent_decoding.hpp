#pragma once

#include <string>
#include <string_view>

namespace qv::api {

// The value of a hexadecimal digit, or -1 for any other character.
int hex_value(char c);

// "%XY" becomes the byte XY; a '%' not followed by two hex digits stays as it is.
std::string percent_decoded(std::string_view text);

}  // namespace qv::api
