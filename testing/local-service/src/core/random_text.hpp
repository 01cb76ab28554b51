#pragma once

#include <cstddef>
#include <string>

namespace qv::local_service {

// Random texts from OpenSSL's secure generator, for identifiers and per-lease credentials.
std::string random_hex(std::size_t bytes);
// A version-4 UUID in its usual lower-case text form.
std::string random_uuid();

}  // namespace qv::local_service
