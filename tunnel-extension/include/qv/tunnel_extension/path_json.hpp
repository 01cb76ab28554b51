#pragma once

// The network path as the VPN core reads it: one compact line
// {"satisfied":true,"interface":"wifi","secure":null}. The interface is the first kind the
// path uses of "wifi", "cellular", "wired", else "other"; "secure" is always null, since the
// host cannot tell secured from open Wi-Fi.

#include <string>

#include "qv/netext/path_monitor.hpp"

namespace qv::tunnel_extension {

std::string path_json(const netext::Path& path);

}  // namespace qv::tunnel_extension
