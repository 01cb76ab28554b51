#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"

namespace qv::local_service {

// wireguard-go's control socket of an interface: /var/run/wireguard/<interface>.sock.
std::filesystem::path uapi_socket_path(const std::string& interface);

// Sends one request on a new connection and gives the whole answer (up to its empty line).
// Gives up after a few seconds without an answer.
Result<std::string, std::string> uapi_exchange(const std::filesystem::path& socket,
                                               std::string_view request);

}  // namespace qv::local_service
