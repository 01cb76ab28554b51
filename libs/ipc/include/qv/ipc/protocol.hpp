#pragma once

#include <cstdint>

namespace qv::ipc {

// The protocol number that this library speaks; a `hello` carries it and a service that
// answers with another number is refused.
inline constexpr std::uint32_t kProtocol = 16;

}  // namespace qv::ipc
