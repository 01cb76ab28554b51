/*
 * Cleans depth first: a child is cleaned before it is tested for null. A container emptied this
 * way stays, so {"a":{"b":null}} becomes {"a":{}}, and a null passed in at the top comes back as
 * null.
 */
#include "start_options.hpp"

namespace qv::native_vpn {

nlohmann::json clean_start_options(const nlohmann::json& options) {
  if (options.is_object()) {
    nlohmann::json cleaned = nlohmann::json::object();
    for (const auto& [key, value] : options.items()) {
      auto member = clean_start_options(value);
      if (!member.is_null()) cleaned[key] = std::move(member);
    }
    return cleaned;
  }
  if (options.is_array()) {
    nlohmann::json cleaned = nlohmann::json::array();
    for (const auto& element : options) {
      auto item = clean_start_options(element);
      if (!item.is_null()) cleaned.push_back(std::move(item));
    }
    return cleaned;
  }
  return options;
}

}  // namespace qv::native_vpn
