// Sends an arbitrary request line to a running system VPN service (fake provider and
// network, on a temporary folder) over its socket. Every line gets one answer line, a JSON
// object with a boolean "ok" (and a text "error" when false), and the service keeps
// answering.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "qv/base/clock.hpp"
#include "qv/base/log.hpp"
#include "qv/netext/service_host.hpp"

namespace {

using namespace qv::netext;

// Refuses every start at once: the fuzzed requests reach the session code, no tunnel.
class RefusingProvider final : public PacketTunnelProvider {
 public:
  void start_tunnel(std::optional<nlohmann::json>, StartCompletion completion) override {
    completion(ProviderError{"Quorvel.Fuzz", 1, "no tunnel in the fuzz harness"});
  }
  void stop_tunnel(StopReason, StopCompletion completion) override { completion(); }
  void handle_app_message(std::vector<std::uint8_t> data,
                          std::optional<MessageCompletion> completion) override {
    if (completion) (*completion)(std::move(data));
  }
  void sleep(std::function<void()> completion) override { completion(); }
  void wake() override {}
};

struct Harness {
  std::filesystem::path folder;
  std::filesystem::path socket_path;
  std::unique_ptr<SystemVpnService> service;
};

Harness& harness() {
  static Harness* const running = [] {
    qv::base::log::set_sink({.write = {}, .accepts = [](auto, auto) { return false; }});
    static qv::base::SteadyClock clock;
    auto* h = new Harness;
    // On tmpfs: the saved configurations are flushed to disk.
    std::string pattern = "/dev/shm/qv-request-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    h->folder = pattern;
    h->socket_path = h->folder / "vpn.sock";
    ServiceOptions options;
    options.socket_path = h->socket_path;
    options.state_dir = h->folder / "state";
    options.provider = [](std::shared_ptr<TunnelSystem>) {
      return std::make_shared<RefusingProvider>();
    };
    ServiceHost host{
        .make_network = [](const TunnelNetworkOptions&)
            -> qv::Result<std::unique_ptr<TunnelNetwork>, std::string> {
          return qv::unexpected(std::string("no network in the fuzz harness"));
        },
        .clock = &clock,
        .stop_timeout = std::chrono::seconds(30),
        .watch_sleep = {},
        .restore_network = {},
        .make_interception = {},
        .code_verifier = {},
        .watch_path = {},
        .hold_block = {},
    };
    auto started = start_system_vpn_service(std::move(options), std::move(host));
    if (!started) std::abort();
    h->service = std::move(*started);
    std::atexit([] { std::filesystem::remove_all(harness().folder); });
    return h;
  }();
  return *running;
}

int connect_to(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    std::abort();  // the service stopped listening
  }
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) std::abort();
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// The first answer line; the service must give it within 30 s (ample even on a loaded machine).
std::string read_line(int fd) {
  std::string line;
  char chunk[4096];
  for (;;) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 30'000) != 1) std::abort();
    const auto got = ::recv(fd, chunk, sizeof(chunk), 0);
    if (got <= 0) std::abort();  // closed without an answer
    line.append(chunk, static_cast<std::size_t>(got));
    if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
}

}  // namespace

// The service frees a connection on its own thread after the input ended, so every input
// looks like a leak to the fuzzer's per-input check, whose scans then cost most of the time.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\n'));  // one request per connection

  const int fd = connect_to(harness().socket_path);
  send_all(fd, std::string(line) + "\n");
  const auto answer = nlohmann::json::parse(read_line(fd), nullptr, /*allow_exceptions=*/false);
  ::close(fd);

  if (!answer.is_object()) std::abort();
  const auto ok = answer.find("ok");
  if (ok == answer.end() || !ok->is_boolean()) std::abort();
  if (!ok->get<bool>()) {
    const auto error = answer.find("error");
    if (error == answer.end() || !error->is_string()) std::abort();
  }
  return 0;
}
