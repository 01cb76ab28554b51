#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qv/base/result.hpp"
#include "qv/xpc/peer_policy.hpp"

namespace qv::xpc {

// The serving side of `call`: a socket anyone may connect to (0666, its folder root's 0755),
// where each caller is checked right after it connected, before a byte of it is read, and then
// makes one call. Calls are served on the listener's own thread; their handlers may finish
// later from any thread, so several calls may be pending at once. A handler must not block:
// the listener's thread also accepts and reads every other caller. Refused callers are logged
// a few lines per interval at most.
class Listener {
 public:
  // Finishes a call: the reply's body, or nothing for a null reply. Call it once, from any
  // thread; a reply after the listener closed is dropped.
  using Reply = std::function<void(std::optional<std::string>)>;
  // Runs on the listener's thread for each call of a checked caller.
  using Handler = std::function<void(std::uint8_t kind, std::string body, Reply reply)>;

  struct Options {
    std::filesystem::path socket_path{};
    // Whom the listener serves; without one it refuses every caller.
    std::optional<PeerPolicy> callers{};
    // Longest wait for a caller's call to arrive.
    std::chrono::milliseconds read_timeout{15000};
    // Longest wait for its header: a caller writes it at once.
    std::chrono::milliseconds header_timeout{2000};
    // Calls served at once, in all and of one uid; a caller beyond them is closed at once.
    std::size_t max_calls = 64;
    // A user's programs make a few calls at once; a quarter of all leaves room for the rest.
    std::size_t max_calls_per_uid = 16;
  };

  virtual ~Listener() = default;
  // The socket's path.
  virtual const std::filesystem::path& path() const = 0;

  // Binds the socket (replacing a stale socket left there, never any other file) and starts
  // serving. Dropping the listener stops its thread, closes open calls and removes the socket.
  static Result<std::unique_ptr<Listener>, std::string> open(Options options, Handler handler);
};

}  // namespace qv::xpc
