#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qv::api::app_auth {

// The form body of the pairs in their order: key=value joined by "&". Every byte other than
// ASCII letters, digits and - . _ ~ is written as %XX with upper-case hexadecimal digits
// (a blank is %20, never "+"). No pairs give the empty text.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace qv::api::app_auth
