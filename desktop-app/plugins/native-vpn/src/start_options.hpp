#pragma once

#include <nlohmann/json.hpp>

namespace qv::native_vpn {

// The start options without nulls: members and elements whose cleaned value is null are left
// out, recursively.
nlohmann::json clean_start_options(const nlohmann::json& options);

}  // namespace qv::native_vpn
