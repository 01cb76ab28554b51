#pragma once

// Who may use the service: root, the allowed user or a member of the allowed group (the
// socket's peer credentials and groups, fixed when the peer connected) and, when an
// executable is required, a non-root peer must be running that file (/proc/<pid>/exe).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "qv/base/result.hpp"

namespace qv::netext {

struct PeerPolicy {
  std::optional<uid_t> allowed_uid;
  std::optional<gid_t> allowed_gid;
  std::optional<std::filesystem::path> allowed_executable;
};

// Succeeds for an allowed peer of the connected socket `fd`; the error says who was refused
// and why, for the log.
Result<void, std::string> check_peer(int fd, const PeerPolicy& policy);

}  // namespace qv::netext
