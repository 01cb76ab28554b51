#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "key_exchange.hpp"
#include "limits.hpp"
#include "reliable.hpp"
#include "tls_client.hpp"

// One key of the control channel: its reliability layer, its TLS session and its key exchange.
namespace qv::openvpn_core {

struct KeyState {
  KeyState(std::uint8_t id, std::shared_ptr<TlsContext> context, Clock::time_point now)
      : key_id(id), tls(std::move(context)), deadline(now + limits::kHandshakeWindow) {}

  std::uint8_t key_id;
  ReliableSend send{limits::kReliableWindow};
  ReliableReceive receive{limits::kReliableWindow};
  TlsClient tls;
  Clock::time_point deadline;  // the key exchange must be done by then
  bool peer_reset = false;     // the server's reset for this key has arrived
  bool key_message_sent = false;
  bool wrapped_key_sent = false;  // the first control message went with the wrapped client key
  std::optional<ClientKeySource> source;
  std::optional<ServerKeySource> server;
  base::SecureBuffer text;  // clear text from the server not read yet
  bool installed = false;   // its data key is in the data channel
};

}  // namespace qv::openvpn_core
