/*
 * Asks the world's service for an OpenVPN endpoint, starts an openvpn client in a namespace and
 * waits for text in a process's log. The client gets its configuration through a pipe, so nothing
 * is written to disk for it. A started client has only been launched; wait_for_log is the way to
 * learn how far it has come.
 */
#include "qv/world/openvpn_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <thread>

namespace qv::world {

Result<nlohmann::json> openvpn_endpoint(const ServiceWorld& world, const std::string& csr) {
  const nlohmann::json body = {{"location", "local"},           {"ad_block_enabled", false},
                               {"anti_malware_enabled", false}, {"family_safe_mode_enabled", false},
                               {"protocol", "openvpn"},         {"csr", csr}};
  // The body goes through standard input ("@-"), and curl runs in the machine's namespace, so the
  // request takes the machine's route and name lookup. --fail-with-body makes an HTTP error status
  // a failed command that still shows the answer.
  const auto answer = world.machine().check(
      {"curl", "-sS", "--fail-with-body", "--max-time", "30", "-H", "Authorization: Bearer t", "-H",
       "Content-Type: application/json", "--data-binary", "@-",
       fmt::format("https://{}/v2/vpn/connect", ServiceWorld::kServiceHostNames[0])},
      body.dump());
  if (!answer) return qv::unexpected(answer.error());
  const auto parsed = nlohmann::json::parse(*answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("endpoints") || parsed["endpoints"].empty()) {
    return qv::unexpected(fmt::format("no OpenVPN endpoint in {}", *answer));
  }
  return parsed["endpoints"][0];
}

Result<Process*> start_openvpn_client(const Namespace& where, std::string_view configuration,
                                      const std::vector<std::string>& environment) {
  int ends[2];
  // Both ends start as close-on-exec, and only the read end loses that. A child that inherited the
  // write end would hold its own input open and never see end of file.
  if (::pipe2(ends, O_CLOEXEC) != 0) return qv::unexpected(std::string("pipe"));
  ::fcntl(ends[0], F_SETFD, 0);  // the child's end only
  std::vector<std::string> argv{"env"};
  argv.insert(argv.end(), environment.begin(), environment.end());
  argv.insert(argv.end(), {"openvpn", "--config", fmt::format("/dev/fd/{}", ends[0]),
                           "--disable-dco", "--verb", "3"});
  auto client = where.spawn(argv);
  ::close(ends[0]);
  // Written after the spawn, so that the client can drain a configuration larger than the pipe's
  // buffer. Closing the end afterwards marks the end of the configuration.
  const auto written = ::write(ends[1], configuration.data(), configuration.size());
  ::close(ends[1]);
  if (!client) return qv::unexpected(client.error());
  if (written != static_cast<ssize_t>(configuration.size())) {
    return qv::unexpected(std::string("cannot write the client's configuration"));
  }
  return *client;
}

bool wait_for_log(Process& process, std::string_view text, std::chrono::seconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (process.log().find(text) == std::string::npos) {
    if (!process.running() || std::chrono::steady_clock::now() > deadline) {
      // One more look, because the text may have been written between the last read of the log and
      // the end of the process.
      return process.log().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace qv::world
