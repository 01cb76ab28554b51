/*
 * Describes a network path as the JSON text the core takes; when several interfaces are in use,
 * Wi-Fi wins over cellular, and cellular over wired.
 */
#include "qv/tunnel_extension/path_json.hpp"

#include <fmt/format.h>

namespace qv::tunnel_extension {

std::string path_json(const netext::Path& path) {
  const char* kind = path.uses_wifi       ? "wifi"
                     : path.uses_cellular ? "cellular"
                     : path.uses_wired    ? "wired"
                                          : "other";
  return fmt::format(R"({{"satisfied":{},"interface":"{}","secure":null}})", path.satisfied, kind);
}

}  // namespace qv::tunnel_extension
