#pragma once

#include "qv/base/unique_fd.hpp"

namespace qv::ipc {

// Owns one socket descriptor and closes it when dropped. Move-only.
using SocketFd = base::UniqueFd;

}  // namespace qv::ipc
