#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "qv/world/service_world.hpp"

// Debian's openvpn 2.6 client as a test peer in a world.
namespace qv::world {

// The first endpoint (JSON, as the API answers) of the OpenVPN offer the world's service makes
// for the PKCS#10 request `csr`.
Result<nlohmann::json> openvpn_endpoint(const ServiceWorld& world, const std::string& csr);

// Starts Debian's client in `where`, reading its whole configuration from a pipe, so that the
// key in it never reaches a file or the command line. DCO off, verbosity 3. `environment`:
// extra NAME=value settings for the client.
Result<Process*> start_openvpn_client(const Namespace& where, std::string_view configuration,
                                      const std::vector<std::string>& environment = {});

// Waits until the process's log holds `text`; false once the process ended or `budget` passed.
bool wait_for_log(Process& process, std::string_view text, std::chrono::seconds budget);

}  // namespace qv::world
