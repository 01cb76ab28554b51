#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qv/ipc/event.hpp"
#include "qv/ipc/response.hpp"

namespace qv::vpn_core {

// The answer to one app message: the response line {"type":"response","id":…,"response":…}
// and then one line {"type":"event","event":…} per event, oldest first, each compact JSON,
// joined by a single line feed (none after the last line). Compact JSON escapes every line
// break inside a value, so each line holds exactly one message.
std::string frames(std::uint64_t id, const ipc::Response& response,
                   const std::vector<ipc::Event>& events);

}  // namespace qv::vpn_core
