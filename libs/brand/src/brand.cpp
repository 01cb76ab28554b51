/*
 * Builds the user agent from a copy of the name, because the field is only a read-only view.
 */
#include "qv/brand/brand.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qv::brand {

std::string Brand::user_agent() const {
  std::string product(name);
  std::erase(product, ' ');
  return fmt::format("{}/{} ({})", product, kVersion, kPlatform);
}

}  // namespace qv::brand
