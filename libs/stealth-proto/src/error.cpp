/*
 * Puts an error's kind and noun into words, such as "malformed message".
 */
#include "qv/stealth_proto/error.hpp"

namespace qv::stealth_proto {

std::string Error::text() const {
  if (kind == Kind::TooLong) return fmt::format("{} is too long", noun);
  return fmt::format("malformed {}", noun);
}

}  // namespace qv::stealth_proto
