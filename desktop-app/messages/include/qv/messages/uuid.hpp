#pragma once

#include <string>

namespace qv::messages {

// A random version-4 UUID from the system's random source: 36 lower-case hexadecimal digits
// and hyphens in groups of 8, 4, 4, 4 and 12.
std::string random_uuid();

}  // namespace qv::messages
