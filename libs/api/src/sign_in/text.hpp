#pragma once

#include <string>
#include <string_view>

// Text helpers shared by the sign-in readers and the date functions.
namespace qv::api::ios_auth::detail {

// ASCII letters changed case; every other byte kept.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace qv::api::ios_auth::detail
