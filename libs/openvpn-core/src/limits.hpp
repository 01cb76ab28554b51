#pragma once

#include <chrono>
#include <cstddef>

// Every time limit and size the profile leaves to this library, in one place.
namespace qv::openvpn_core::limits {

using namespace std::chrono_literals;

// Retransmission of unacknowledged control packets (UDP): the first wait, doubled per resend.
inline constexpr auto kRetransmitFirst = 1s;
inline constexpr auto kRetransmitMax = 8s;
// How long the TLS handshake and key exchange of one key may take, once the server answered.
inline constexpr auto kHandshakeWindow = 60s;
// Connecting when the configuration sets no connect time-out.
inline constexpr auto kDefaultConnectTimeout = 120s;
// The old data key stays usable for receiving this long after a new one is installed.
inline constexpr auto kKeyTransition = 60s;
// The push request is repeated this often until the reply arrives.
inline constexpr auto kPushRequestRepeat = 5s;
// How long a stop waits for the server to acknowledge the exit notification.
inline constexpr auto kExitNotifyWait = 300ms;
// Keepalive when the server pushes none.
inline constexpr auto kDefaultPing = 10s;
inline constexpr auto kDefaultPingRestart = 120s;
// Renegotiation of the data key when the server pushes no reneg-sec.
inline constexpr auto kDefaultRenegotiation = 3600s;

// Unacknowledged control packets in flight, and the largest control payload.
inline constexpr std::size_t kReliableWindow = 8;
inline constexpr std::size_t kControlPayload = 1100;
// The largest datagram or TCP frame.
inline constexpr std::size_t kMaxPacket = 65535;
// TCP frames a server may send before the session is up, and the largest of them: a handshake
// takes a few dozen control packets of at most about 1.2 kB, so more is a hostile server.
inline constexpr std::size_t kFramesBeforeKey = 512;
inline constexpr std::size_t kFrameBeforeKey = 2048;

}  // namespace qv::openvpn_core::limits
