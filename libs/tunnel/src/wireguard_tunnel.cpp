/*
 * Owns one tunnel of the WireGuard bridge through its integer handle, from wgTurnOn in start() to
 * wgTurnOff in the destructor. Configuration goes down as UAPI text, and the bridge's get text
 * comes back through take_secret() to the peer_stats parser. Strings the bridge returns are
 * released here with wgFreeString once they are copied. Log lines take a separate path, through a
 * static callback registered once per process.
 */
#include "qv/tunnel/wireguard_tunnel.hpp"

#include <cstring>
#include <mutex>
#include <utility>

#include "bridge_text.hpp"
#include "libwireguard_bridge.h"
#include "qv/base/log.hpp"
#include "qv/base/secure_buffer.hpp"

namespace qv::tunnel {
namespace {

// start() calls this before wgTurnOn, so messages from the start itself are already forwarded. The
// once_flag lets several threads start tunnels at the same time.
void register_logger_once() {
  static std::once_flag registered;
  std::call_once(registered, [] { wgSetLogger(nullptr, &WireGuardTunnel::forward_log); });
}

// The bridge takes its input texts as `char*` but only reads them.
char* bridge_input(const base::SecureString& text) {
  return const_cast<char*>(text.c_str());
}

// Takes over the bridge's error text and frees it; a null pointer gives an empty reason.
Error did_not_start(char* error) {
  return Error::DidNotStart{WireGuardTunnel::take_string(error).value_or(std::string())};
}

// The UAPI get text holds the private key: it is copied into a base::SecureString and the bridge's
// copy is wiped before it is freed. No repair of its bytes is needed: a byte that is not
// UTF-8 fails the value it stands in just the same.
std::optional<base::SecureString> take_secret(char* text) {
  if (text == nullptr) return std::nullopt;
  const auto size = std::strlen(text);
  base::SecureString copy(std::string_view(text, size));
  base::wipe(text, size);
  wgFreeString(text);
  return copy;
}

}  // namespace

Result<WireGuardTunnel> WireGuardTunnel::start(int tun_fd, const TunnelConfig& config,
                                               std::uint8_t log_level,
                                               std::optional<std::uint32_t> socket_mark) {
  register_logger_once();
  const auto text = settings(config, socket_mark);
  // Starts as null because did_not_start() reads it even if the bridge wrote no text.
  char* error = nullptr;
  const auto handle = wgTurnOn(tun_fd, bridge_input(text), log_level, &error);
  if (handle < 0) return qv::unexpected(did_not_start(error));
  return WireGuardTunnel(handle, socket_mark);
}

// The source is left with kNoHandle, so its destructor does not turn off the tunnel that moved
// away.
WireGuardTunnel::WireGuardTunnel(WireGuardTunnel&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), socket_mark_(other.socket_mark_) {}

WireGuardTunnel& WireGuardTunnel::operator=(WireGuardTunnel&& other) noexcept {
  if (this != &other) {
    // The tunnel held so far is turned off before its handle is overwritten. On self-assignment
    // this would stop the very tunnel being kept, hence the check above.
    if (handle_ != kNoHandle) wgTurnOff(handle_);
    handle_ = std::exchange(other.handle_, kNoHandle);
    socket_mark_ = other.socket_mark_;
  }
  return *this;
}

WireGuardTunnel::~WireGuardTunnel() {
  if (handle_ != kNoHandle) wgTurnOff(handle_);
}

Result<void> WireGuardTunnel::set_config(const TunnelConfig& config) const {
  // Repeats the socket mark given at start, so a new configuration carries the same fwmark line.
  const auto text = settings(config, socket_mark_);
  char* error = nullptr;
  if (wgSetConfig(handle_, bridge_input(text), &error) < 0) {
    return qv::unexpected(did_not_start(error));
  }
  return {};
}

Result<PeerStats> WireGuardTunnel::peer_stats(const Key& peer) const {
  const auto text = take_secret(wgGetConfig(handle_));
  if (!text) return qv::unexpected(Error::NotRunning{});
  // The qualified name picks the free function; plain `peer_stats` would find this member.
  return tunnel::peer_stats(text->view(), peer);
}

void WireGuardTunnel::bump_sockets() const {
  wgBumpSockets(handle_);
}

void WireGuardTunnel::disable_some_roaming() const {
  wgDisableSomeRoamingForBrokenMobileSemantics(handle_);
}

std::optional<std::string> WireGuardTunnel::take_string(char* text) {
  if (text == nullptr) return std::nullopt;
  auto copy = bridge_text::repair_utf8(text);
  wgFreeString(text);
  return copy;
}

std::string WireGuardTunnel::version() {
  return take_string(wgVersion()).value_or(std::string());
}

void WireGuardTunnel::forward_log(void* /*context*/, std::int32_t level, const char* message) {
  if (message == nullptr) return;
  const auto log_level = level >= 2 ? base::log::Level::debug : base::log::Level::error;
  // Asked before the repair, so a message that is filtered out costs no copy.
  if (!base::log::enabled(log_level, kWireGuardLogTarget)) return;
  const auto text = bridge_text::repair_utf8(message);
  const auto line = bridge_text::trim_end(text);
  base::log::emit(log_level, kWireGuardLogTarget, "{}", line);
}

}  // namespace qv::tunnel
