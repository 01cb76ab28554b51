#pragma once

#include <asio/local/stream_protocol.hpp>
#include <filesystem>
#include <string>

#include "qv/base/result.hpp"

namespace qv::xpc {

// Binds `acceptor` at `path` for a service whose every caller is checked after it connected:
// the folder becomes this user's with 0755 (nothing on its path a symbolic link), a socket left
// there by an earlier run is replaced (any other file is an error and stays), and the socket is
// 0666. On failure no socket file of ours is left at `path`.
Result<void, std::string> bind_public_socket(asio::local::stream_protocol::acceptor& acceptor,
                                             const std::filesystem::path& path);

}  // namespace qv::xpc
