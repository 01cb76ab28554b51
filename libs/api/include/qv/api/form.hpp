#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// application/x-www-form-urlencoded, as browsers write and read it.
namespace qv::api::form {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Letters, digits and "*-._" stay, a blank becomes '+', every other byte %XX.
std::string encode(std::string_view text);
// "k=v&k2=v2" of the pairs, each side encoded.
std::string encode_pairs(const Pairs& pairs);
// The pairs of `query` in order: empty pieces skipped, a piece without '=' has an empty
// value, '+' and %XX decoded, invalid UTF-8 replaced.
Pairs decode_pairs(std::string_view query);

}  // namespace qv::api::form
