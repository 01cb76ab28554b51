#pragma once

// The browser's interception on Linux: an nftables table of our own (family inet) sends the
// browser group's TCP, except to local blocks and to port 53, to our listeners on 127.0.0.1 and
// ::1 (nat output, redirect), and rejects the group's UDP, except to local blocks and to port
// 53, when told to. Port 53 is open only to local blocks and to the machine's resolvers (the
// resolver file's nameservers, read at each apply and every second after); the group's TCP or
// UDP to port 53 of any other address is refused while its protocol is intercepted. On a
// machine without ::1 the group's IPv6 TCP is refused instead of redirected. Each redirected
// connection is handed over with its original destination and the browser process behind it.
// A connection that was not redirected is closed at once.
//
// Threads: apply and clear come one at a time from any thread; the handler is called on the
// executor given at creation. Destroying the interception removes its table; a process that dies
// leaves it (redirected flows are then refused until a new interception replaces it).

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/netext/app_proxy.hpp"

namespace qv::netext {

// An executable the browser runs, and the signing identifier it stands for.
struct BrowserExecutable {
  std::filesystem::path path;
  std::string identifier;
  friend bool operator==(const BrowserExecutable&, const BrowserExecutable&) = default;
};

// The configured browser executables, checked as the processes run them: the process's
// executable must be the same file (device and inode) as a configured path, owned by root and
// writable by neither group nor others. Answers are cached per process run (pid and start time).
// Thread-safe.
class BrowserExecutables {
 public:
  explicit BrowserExecutables(std::vector<BrowserExecutable> executables);
  // The identifier of the executable that the token's process runs, while that process still
  // runs with that start time; none otherwise.
  std::optional<std::string> identify(const AuditToken& token) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Twelve bytes as AuditToken::bytes() writes them; none for any other length.
std::optional<AuditToken> audit_token_from_bytes(const std::vector<std::uint8_t>& bytes);

struct BrowserInterceptionOptions {
  std::string table = "quorvel_browser";
  gid_t group = 0;  // the browser group
  std::shared_ptr<const BrowserExecutables> executables;
  std::filesystem::path resolv_conf = "/etc/resolv.conf";  // names the machine's resolvers
};

// What the table does.
struct BrowserRules {
  bool redirect_tcp = false;  // else no TCP rule: every flow goes its normal way
  bool reject_udp = false;    // else no UDP rule
  friend bool operator==(const BrowserRules&, const BrowserRules&) = default;
};

// One redirected connection of the browser group.
struct RedirectedFlow {
  asio::ip::tcp::socket socket;          // accepted, on the interception's executor
  asio::ip::tcp::endpoint destination;   // where the browser sent it (SO_ORIGINAL_DST)
  // The configured identifier and the token of the process behind the socket; both empty when
  // no process with the group holds it or its executable is not a configured browser.
  FlowMetaData metaData;
};

using RedirectedFlowHandler = std::function<void(RedirectedFlow)>;

class BrowserInterception {
 public:
  virtual ~BrowserInterception() = default;
  // Replaces the whole table in one transaction.
  virtual Result<void, std::string> apply(const BrowserRules& rules) = 0;
  // Removes the table; the listeners stay.
  virtual void clear() = 0;
};

// Opens the listeners (any free port) and installs the table with no rule yet. The error is the
// system's text.
Result<std::unique_ptr<BrowserInterception>, std::string> make_browser_interception(
    asio::any_io_executor executor, BrowserInterceptionOptions options,
    RedirectedFlowHandler handler);

}  // namespace qv::netext
