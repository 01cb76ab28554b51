#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "qv/openvpn_core/protocol.hpp"

// A scripted protocol for tests of what runs on the client API: each connect plays the same
// steps against the client (events, tun-builder calls, establish, error counts), then ends or
// runs until it is stopped, or ignores the stop for a while.
namespace qv::openvpn_core::script {

// The library's event, with the connection information it reports from then on.
struct Emit {
  std::string name;
  bool error = false;
  bool fatal = false;
};
// Any tun-builder call; false fails the tunnel's set-up as the library does.
struct Build {
  std::function<bool(Client&)> call;
};
// tun_builder_establish; a negative descriptor fails the tunnel's set-up.
struct Establish {};
struct CountError {
  std::string name;  // one of kErrorNames
};
struct Connected {
  ConnectionInfo info;
};
struct Traffic {
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
  std::int64_t last_packet_received = -1;
};
using Step = std::variant<Emit, Build, Establish, CountError, Connected, Traffic>;

struct Script {
  bool reject_profile = false;
  std::vector<Step> steps{};
  // After the steps: run until stopped (ticking the clock), or end at once with `status`.
  bool until_stopped = true;
  // Once stopped, keep running this long as a library that does not hear the stop.
  std::chrono::milliseconds ignore_stop{0};
  Status status{};
};

// What the scripted clients saw; shared with the test.
struct Trace {
  std::mutex mutex;
  std::vector<std::string> profiles;  // every evaluated profile text
  std::vector<Config> configs;        // every evaluated configuration
  std::vector<int> descriptors;       // every establish result
  std::atomic<int> runs = 0;
  std::atomic<int> ended = 0;
};

// The tunnel a typical server pushes: 10.8.0.2/24, all IPv4 through the tunnel, DNS 10.8.0.1,
// MTU 1500, server 10.99.0.4; then establish, the connection information and CONNECTED.
std::vector<Step> connects();

// Clients made from now on play `script`; until reset() (the library's own protocol again).
std::shared_ptr<Trace> install(Script script);
void reset();

}  // namespace qv::openvpn_core::script
