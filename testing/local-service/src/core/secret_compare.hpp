#pragma once

#include <string_view>

namespace qv::local_service {

// Whether two secrets (passwords, codes, signatures) are equal, in time that depends on neither
// their contents nor their lengths: both are hashed first and the hashes compared in constant
// time.
bool same_secret(std::string_view given, std::string_view expected);

}  // namespace qv::local_service
