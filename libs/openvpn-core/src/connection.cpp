/*
 * Runs one VPN session on the calling thread: run() calls start() to load keys, open the socket
 * and queue the first reset, then repeats loop_once() until a stop or a failure. Control packets
 * go through on_packet, on_control and pump, which drives TLS, exchanges key messages and hands
 * text to on_message; the push reply then installs the data key, builds the tunnel and sets
 * connected_. From then on data packets move between link and tunnel, and keys are renegotiated. A
 * Step error ends the session through fail(), while reconnecting() reports trouble and leaves the
 * loop running.
 */
#include "connection.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "peer_info.hpp"

namespace qv::openvpn_core {
namespace {

// The early negotiation block of the first packet: "the client resends its wrapped key in its
// first control packet", which lets a 2.6 server answer without keeping state.
constexpr std::array<std::uint8_t, 6> kEarlyNegotiation = {0x00, 0x01, 0x00, 0x02, 0x00, 0x01};
constexpr std::string_view kPushRequest = "PUSH_REQUEST";
// Bounds the reads of the tunnel and of the link alike, so that a busy descriptor cannot keep the
// loop from its timers and from the other one.
constexpr std::size_t kTunReadsPerWake = 64;
// The occ message "exit": its magic string and the exit opcode.
constexpr std::array<std::uint8_t, 17> kOccExit = {0x28, 0x7f, 0x34, 0x6b, 0xd4, 0xef,
                                                   0x7a, 0x81, 0x2d, 0x56, 0xb8, 0xd3,
                                                   0xaf, 0xc5, 0x45, 0x9c, 0x06};

std::uint32_t unix_now() {
  return static_cast<std::uint32_t>(std::time(nullptr));
}

}  // namespace

Connection::Connection(Client& client, const Profile& profile, const Config& config,
                       SharedState& shared, StopSignal& stop)
    : client_(client), profile_(profile), config_(config), shared_(shared), stop_(stop) {}

void Connection::emit(std::string_view name, std::string info, bool error, bool fatal) {
  client_.event(Event{error, fatal, std::string(name), std::move(info)});
}

// Turns a failure into its three results: a counted error, a fatal event for the client and the
// status that run() returns.
Status Connection::fail(const Failure& failure) {
  shared_.count_error(failure.name);
  emit(failure.name, failure.info, true, true);
  return {true, failure.name, failure.info};
}

// The flag latches, so only the first cause is counted and announced here. While it is set,
// loop_once leaves the tunnel unread and on_timers skips keepalive and renegotiation.
void Connection::reconnecting(std::string_view counter, std::string_view info) {
  if (reconnecting_) return;
  reconnecting_ = true;
  shared_.count_error(counter);
  emit(counter, std::string(info), true, false);
  emit("RECONNECTING", std::string(info));
}

// Call this only for a packet that has passed its checks: the time it stores is what holds off the
// ping-restart in on_timers.
void Connection::record_received() {
  last_received_ = Clock::now();
  shared_.last_received_ns = last_received_.time_since_epoch().count();
}

Status Connection::run() {
  started_ = Clock::now();
  // A connect time-out of zero or less selects the default. The deadline covers the whole way to
  // CONNECTED, not just the socket's connect.
  const auto timeout =
      config_.conn_timeout > 0
          ? std::chrono::seconds(config_.conn_timeout)
          : std::chrono::duration_cast<std::chrono::seconds>(limits::kDefaultConnectTimeout);
  connect_deadline_ = started_ + timeout;
  next_tick_ = started_ + std::chrono::milliseconds(config_.clock_tick_ms);
  if (auto started = start(); !started) return fail(started.error());
  while (!stop_.raised()) {
    if (auto step = loop_once(); !step) {
      send_exit();
      return fail(step.error());
    }
  }
  // A requested stop is a normal end: the server is told and an empty status is returned. A
  // failure in the loop also tells the server first, but one in start() does not, since no session
  // exists yet.
  send_exit();
  return {};
}

// Nothing is sent to the server from here beyond the socket's own connect. The first reset is only
// queued, and send_due sends it on the first turn of the loop.
Connection::Step Connection::start() {
  auto key = parse_tls_crypt_v2_client_key(profile_.tls_crypt_v2_pem.view());
  if (!key) return std::unexpected(Failure{"TLS_CRYPT_META_FAIL", key.error()});
  tls_crypt_.emplace(key->key.span());
  wrapped_key_ = std::move(key->wrapped);
  auto context = TlsContext::make(profile_);
  if (!context) return std::unexpected(Failure{"SSL_ERROR", context.error()});
  tls_context_ = std::move(*context);
  RAND_bytes(session_.data(), static_cast<int>(session_.size()));

  auto link = Link::open(profile_.remote_host, profile_.remote_port, profile_.tcp);
  if (!link) return std::unexpected(Failure{"TRANSPORT_ERROR", link.error()});
  link_.emplace(std::move(*link));
  // The client sees the descriptor before connect() is called, so it can exempt the socket from
  // the tunnel's routes before any traffic leaves.
  if (!client_.socket_protect(link_->fd(), link_->address(), link_->ipv6())) {
    return std::unexpected(Failure{"SOCKET_PROTECT_ERROR", "the socket could not be protected"});
  }
  if (auto connected = link_->connect(); !connected) {
    return std::unexpected(
        Failure{profile_.tcp ? "TCP_CONNECT_ERROR" : "UDP_CONNECT_ERROR", connected.error()});
  }
  {
    // The lock is needed because the connection info is shared state that may be read while this
    // thread runs the session.
    std::lock_guard lock(shared_.info_mutex);
    shared_.info.server_ip = link_->address();
    shared_.info.server_port = std::to_string(link_->port());
    shared_.info.server_proto = link_protocol(profile_.tcp, link_->ipv6());
  }
  emit("WAIT");
  auto first = std::make_unique<KeyState>(0, tls_context_, started_);
  // The first key has no time-out of its own; it shares the deadline of the whole connection
  // attempt.
  first->deadline = connect_deadline_;
  first->send.queue(Opcode::HardResetClientV3,
                    std::vector<std::uint8_t>(kEarlyNegotiation.begin(), kEarlyNegotiation.end()));
  keys_.push_back(std::move(first));
  return {};
}

// One turn: timers, then due control packets, then a wait for the descriptors. Sending comes
// before the wake time is worked out, so that the resend times it reads are current.
Connection::Step Connection::loop_once() {
  const auto now = Clock::now();
  if (auto timers = on_timers(now); !timers) return timers;
  if (auto sent = send_due(now); !sent) return sent;

  auto wake = next_tick_;
  if (!connected_) wake = std::min(wake, connect_deadline_);
  for (const auto& key : keys_) {
    // Only UDP has resend times to wake for; TCP delivers reliably, and send_due asks for no
    // repeats there.
    if (const auto due = key->send.next_due(); due && !link_->tcp()) wake = std::min(wake, *due);
  }
  if (config_.clock_tick_ms <= 0) wake = std::min(wake, now + std::chrono::seconds(1));
  // Rounding up keeps poll from waking just before a deadline and spinning: 0.4 ms becomes 1 ms.
  // The cap of 1000 ms matters too, because the ping, ping-restart and renegotiation times are not
  // part of the wake time and are checked once per turn.
  const auto wait_ms = std::clamp<std::int64_t>(
      std::chrono::ceil<std::chrono::milliseconds>(wake - now).count(), 0, 1000);

  // The stop descriptor is only there to end the wait; run() does the actual check through
  // stop_.raised().
  pollfd fds[3] = {
      {stop_.fd(), POLLIN, 0},
      {link_->fd(), static_cast<short>(POLLIN | (link_->wants_write() ? POLLOUT : 0)), 0},
      {tun_fd_, POLLIN, 0}};
  // The third entry, the tunnel, is left out until it exists, and again while the link has unsent
  // bytes. Packets then wait in the tunnel's own queue instead of piling up behind the link.
  const nfds_t count = connected_ && !reconnecting_ && !link_->wants_write() ? 3 : 2;
  // An interrupted poll is no error: the revents fields are still zero, so the turn simply ends
  // and run() checks for a stop.
  if (::poll(fds, count, static_cast<int>(wait_ms)) < 0 && errno != EINTR) {
    return std::unexpected(Failure{"CORE_ERROR", "poll failed"});
  }
  if ((fds[1].revents & POLLOUT) != 0) {
    // Before the link is connected, writable means that the TCP connect has ended, well or badly;
    // finish_connect tells which.
    if (!link_->connected()) {
      if (auto finished = link_->finish_connect(); !finished) {
        return std::unexpected(Failure{"TCP_CONNECT_ERROR", finished.error()});
      }
    } else if (auto flushed = link_->flush(); !flushed) {
      return std::unexpected(Failure{"TRANSPORT_ERROR", flushed.error()});
    }
  }
  // Errors and hang-ups on a connected link go through the normal read, so that packets still
  // waiting are handled before the close is reported.
  if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0 && link_->connected()) {
    if (auto read = on_link_readable(); !read) return read;
  } else if ((fds[1].revents & (POLLERR | POLLHUP)) != 0 && !link_->connected()) {
    if (auto finished = link_->finish_connect(); !finished) {
      return std::unexpected(Failure{"TCP_CONNECT_ERROR", finished.error()});
    }
  }
  if (count == 3 && (fds[2].revents & POLLIN) != 0) {
    if (auto read = on_tun_readable(); !read) return read;
  }
  return {};
}

Connection::Step Connection::on_timers(Clock::time_point now) {
  if (config_.clock_tick_ms > 0 && now >= next_tick_) {
    // The next tick counts from now, not from the missed time, so a delayed loop does not fire a
    // burst of ticks to catch up.
    next_tick_ = now + std::chrono::milliseconds(config_.clock_tick_ms);
    // The counters are published before clock_tick(), so a callback that reads the statistics sees
    // the values of this tick.
    shared_.bytes_in = static_cast<std::int64_t>(link_->bytes_in);
    shared_.bytes_out = static_cast<std::int64_t>(link_->bytes_out);
    shared_.packets_in = static_cast<std::int64_t>(link_->packets_in);
    shared_.packets_out = static_cast<std::int64_t>(link_->packets_out);
    client_.clock_tick();
  }
  if (!connected_) {
    if (now >= connect_deadline_) {
      return std::unexpected(
          Failure{"CONNECTION_TIMEOUT", "no connection within the connect time-out"});
    }
    // The push request has to wait for the server's key message on the first key. It is then
    // repeated until the whole reply has arrived.
    if (push_done_ || keys_.empty() || !keys_.front()->server) return {};
    if (now >= next_push_request_) {
      next_push_request_ = now + limits::kPushRequestRepeat;
      return write_control_text(*keys_.front(), kPushRequest);
    }
    return {};
  }
  if (reconnecting_) return {};
  // Any authenticated packet counts as a sign of life, control packets and pings included.
  if (now - last_received_ >= ping_restart_) {
    reconnecting("KEEPALIVE_TIMEOUT", "the server sent nothing within ping-restart");
    return {};
  }
  // A ping fills silence on the data channel only: sending a tunnel packet moves last_sent_
  // forward, sending a control packet does not.
  if (now - last_sent_ >= ping_interval_) {
    std::array<std::uint8_t, 128> buffer{};
    const auto ping = data_.seal_ping(buffer);
    if (!ping.empty()) {
      if (auto sent = link_->send(ping); !sent)
        return std::unexpected(Failure{"NETWORK_SEND_ERROR", sent.error()});
      // Moved only when a ping really went out, so an empty result from seal_ping is tried again
      // on the next turn.
      last_sent_ = now;
    }
  }
  // An installed key has met its deadline for good; only a key still being negotiated can time out
  // here.
  for (auto& key : keys_) {
    if (!key->installed && now >= key->deadline) {
      reconnecting("HANDSHAKE_TIMEOUT", "the key renegotiation did not finish in time");
      return {};
    }
  }
  if (retire_previous_at_ && now >= *retire_previous_at_) {
    // The old key has served its transition time. It leaves the data channel first, and then its
    // control state goes, but only where a newer installed key follows it.
    retire_previous_at_.reset();
    data_.retire_previous();
    while (keys_.size() > 1 && keys_.front()->installed && keys_[1]->installed) keys_.pop_front();
  }
  // Requiring the newest key to be installed keeps a second renegotiation from starting while one
  // is under way.
  if (keys_.back()->installed && (now >= renegotiate_at_ || data_.needs_renegotiation())) {
    start_renegotiation(now);
  }
  return {};
}

void Connection::start_renegotiation(Clock::time_point now) {
  const auto id = next_key_id_;
  // Id 0 belongs to the first key of the session, so later ids run 1 to 7 and wrap to 1: 6, 7, 1,
  // 2.
  next_key_id_ = next_key_id_ == 7 ? 1 : next_key_id_ + 1;
  auto key = std::make_unique<KeyState>(id, tls_context_, now);
  key->send.queue(Opcode::ControlSoftReset, {});
  // Only the newest installed key and the one being made are kept.
  while (keys_.size() > 1) keys_.pop_front();
  keys_.push_back(std::move(key));
  // Switches the timer off while this key is negotiated; install_key sets it again.
  renegotiate_at_ = Clock::time_point::max();
}

KeyState* Connection::key_by_id(std::uint8_t id) {
  for (auto& key : keys_) {
    if (key->key_id == id) return key.get();
  }
  return nullptr;
}

Connection::Step Connection::send_due(Clock::time_point now) {
  for (auto& key : keys_) {
    // The second argument allows resends, which only UDP needs. These messages also carry pending
    // acknowledgements, so they go before the bare Ack packets below.
    for (auto& message : key->send.due(now, !link_->tcp())) {
      if (auto sent = send_control(*key, message.opcode, message.packet_id, message.payload);
          !sent) {
        return sent;
      }
    }
    // Each pass takes a batch of acknowledgements in send_control. That needs remote_session_,
    // which is set by then, because on_control accepts no packet before it knows the server's
    // session.
    while (key->receive.acks_pending()) {
      if (auto sent = send_control(*key, Opcode::Ack, std::nullopt, {}); !sent) return sent;
    }
  }
  return {};
}

Connection::Step Connection::send_control(KeyState& key, Opcode opcode,
                                          std::optional<std::uint32_t> packet_id,
                                          std::span<const std::uint8_t> payload) {
  ControlPacket packet;
  packet.opcode = opcode;
  packet.key_id = key.key_id;
  packet.session = session_;
  // An acknowledgement names the session it belongs to, so none can be sent before the server's
  // first reset has told us its id.
  if (remote_session_) {
    packet.acks = key.receive.take_acks();
    packet.remote_session = *remote_session_;
  }
  packet.packet_id = packet_id;
  packet.payload.assign(payload.begin(), payload.end());
  const auto header = encode_header(packet);
  auto body = encode_body(packet);
  auto wire = tls_crypt_->wrap(header, body, unix_now());
  // The body is still plaintext and may hold key material; from here on only the wrapped copy is
  // needed.
  base::wipe(body.data(), body.size());
  if (wire.empty())
    return std::unexpected(Failure{"ENCAPSULATION_ERROR", "control packet wrap failed"});
  // The wrapped client key is appended after the wrap, outside its encryption, because the server
  // needs it to obtain the key that opens the rest.
  if (opcode == Opcode::HardResetClientV3 || opcode == Opcode::ControlWkc) {
    wire.insert(wire.end(), wrapped_key_.begin(), wrapped_key_.end());
  }
  if (auto sent = link_->send(wire); !sent) {
    return std::unexpected(Failure{"NETWORK_SEND_ERROR", sent.error()});
  }
  return {};
}

Connection::Step Connection::on_link_readable() {
  for (std::size_t round = 0; round < kTunReadsPerWake; ++round) {
    std::optional<Failure> failure;
    auto received = link_->receive([&](std::span<std::uint8_t> packet) {
      // The callback cannot stop receive(), so the first failure is kept and the remaining packets
      // of the batch are skipped.
      if (failure) return;
      if (auto handled = on_packet(packet); !handled) failure = handled.error();
    });
    if (!received) return std::unexpected(Failure{"NETWORK_RECV_ERROR", received.error()});
    // Checked before the close, so a server that sends AUTH_FAILED and hangs up is reported by its
    // message and not as a lost connection.
    if (failure) return std::unexpected(*failure);
    if (!received->open) {
      // Once the session is up, a close is not fatal: it is reported as reconnecting. Before that
      // it ends the attempt.
      if (connected_) {
        shared_.count_error("NETWORK_EOF_ERROR");
        reconnecting("TRANSPORT_ERROR", "the server closed the connection");
        return {};
      }
      return std::unexpected(Failure{"NETWORK_EOF_ERROR", "the server closed the connection"});
    }
    if (received->packets == 0) break;
  }
  return {};
}

// Sorts a packet into the data or the control path. Packets that fail authentication or decoding
// are counted and dropped, not returned as errors, so a stray or damaged datagram cannot end the
// session.
Connection::Step Connection::on_packet(std::span<std::uint8_t> packet) {
  if (!connected_ && link_->tcp()) {
    // Until the session is up, the work a server can cause is bounded by its frames.
    if (packet.size() > limits::kFrameBeforeKey) {
      return std::unexpected(
          Failure{"TCP_SIZE_ERROR", "a frame larger than a control packet before the session"});
    }
    // The count covers every frame before CONNECTED, including ones dropped later on; the first
    // frame over the limit fails the attempt.
    if (++frames_before_key_ > limits::kFramesBeforeKey) {
      return std::unexpected(Failure{"TCP_OVERFLOW", "too many frames before the session was up"});
    }
  }
  if (packet.empty()) return {};
  if (data::is_data_packet(packet)) {
    // Until setup is complete there is no tunnel descriptor to write to, so early data is dropped.
    if (!connected_) return {};
    auto opened = data_.open(packet);
    if (!opened) {
      shared_.count_error(opened.error() == data::OpenError::Replay ? "REPLAY_ERROR"
                                                                    : "DECRYPT_ERROR");
      return {};
    }
    record_received();
    // A ping has done its work by being recorded as received; it is not meant for the tunnel.
    if (opened->ping || opened->payload.empty()) return {};
    // The top four bits of an IP packet are its version: 0x45 gives 4 and passes, 0x60 gives 6 and
    // is dropped.
    const auto version = opened->payload[0] >> 4;
    if (version != 4) return {};
    // The descriptor is non-blocking, so a full queue shows up as an error. The packet is lost and
    // counted, and the session goes on.
    if (::write(tun_fd_, opened->payload.data(), opened->payload.size()) < 0) {
      shared_.count_error("TUN_WRITE_ERROR");
    }
    return {};
  }
  auto unwrapped = tls_crypt_->unwrap(packet);
  if (!unwrapped) {
    shared_.count_error("TLS_AUTH_FAIL");
    return {};
  }
  auto decoded = decode_packet(unwrapped->header, unwrapped->body);
  // The decrypted body is wiped before the result is looked at, so the failure path leaves no copy
  // either.
  base::wipe(unwrapped->body.data(), unwrapped->body.size());
  if (!decoded) {
    shared_.count_error("BUFFER_ERROR");
    return {};
  }
  return on_control(std::move(*decoded));
}

Connection::Step Connection::on_control(ControlPacket packet) {
  // The first server reset fixes the session id for good. A later reset with another id fails the
  // next check and is dropped.
  if (packet.opcode == Opcode::HardResetServerV2 && !remote_session_) {
    remote_session_ = packet.session;
  }
  if (!remote_session_ || packet.session != *remote_session_) return {};
  // Acknowledgements for another session id, such as one from an earlier run, must not clear our
  // send queue.
  if (!packet.acks.empty() && packet.remote_session != session_) return {};
  record_received();
  KeyState* key = key_by_id(packet.key_id);
  // Only an unknown id makes a new key. The server's answer to our own soft reset carries an id we
  // already hold and goes to that key.
  if (key == nullptr && packet.opcode == Opcode::ControlSoftReset && connected_) {
    // The server starts a new key.
    auto fresh = std::make_unique<KeyState>(packet.key_id, tls_context_, Clock::now());
    // Both sides must reset a key before TLS starts on it, so the server's reset is answered with
    // ours.
    fresh->send.queue(Opcode::ControlSoftReset, {});
    while (keys_.size() > 1) keys_.pop_front();
    keys_.push_back(std::move(fresh));
    key = keys_.back().get();
  }
  if (key == nullptr) return {};
  // This comes before the packet id test, because a bare Ack has no id and ends there.
  for (const auto id : packet.acks) key->send.acknowledge(id);
  if (!packet.packet_id) return {};
  key->receive.receive(*packet.packet_id, std::move(packet.payload));
  for (auto& message : key->receive.take_in_order()) {
    // The first message in order on a key is the peer's reset. It holds no TLS data, so it only
    // opens the key for pump.
    if (!key->peer_reset) {
      key->peer_reset = true;
      if (!connecting_announced_) {
        connecting_announced_ = true;
        emit("CONNECTING");
      }
      continue;
    }
    // TLS needs its bytes in order, which is why it is fed from take_in_order and not straight
    // from the packet.
    auto received = key->tls.receive(message);
    base::wipe(message.data(), message.size());
    if (!received) {
      const bool certificate = received.error().kind == TlsFailure::Certificate;
      return std::unexpected(
          Failure{certificate ? "CERT_VERIFY_FAIL" : "TLS_ERROR", received.error().text});
    }
  }
  return pump(*key);
}

// Moves one key as far as its input allows and returns without error when more is needed. It runs
// after received messages and after our own writes, since both can leave TLS records to queue.
Connection::Step Connection::pump(KeyState& key) {
  if (!key.peer_reset) return {};
  if (auto driven = key.tls.drive(); !driven) {
    const bool certificate = driven.error().kind == TlsFailure::Certificate;
    return std::unexpected(
        Failure{certificate ? "CERT_VERIFY_FAIL" : "TLS_ERROR", driven.error().text});
  }
  // The key message goes out once, as soon as the handshake is done. The source stays in the key
  // because install_key needs it for the PRF.
  if (key.tls.established() && !key.key_message_sent) {
    auto source = make_client_key_source();
    if (!source) return std::unexpected(Failure{"CORE_ERROR", source.error()});
    key.source = std::move(*source);
    const auto message = client_key_message(
        *key.source, options_string(profile_.tcp, link_->ipv6(), profile_.tun_mtu),
        peer_info(profile_.data_ciphers, profile_.tun_mtu));
    if (auto written = key.tls.write(message.span()); !written) {
      return std::unexpected(Failure{"SSL_ERROR", written.error().text});
    }
    key.key_message_sent = true;
    if (!connected_) emit("AUTH");
  }
  // Records are cut to kControlPayload so that each piece fits one control packet. They are queued
  // here and sent by send_due.
  while (true) {
    auto records = key.tls.take_records(limits::kControlPayload);
    if (records.empty()) break;
    // The first control message of the first key carries the wrapped client key again.
    const bool with_key = key.key_id == 0 && !std::exchange(key.wrapped_key_sent, true);
    key.send.queue(with_key ? Opcode::ControlWkc : Opcode::Control, std::move(records));
  }
  auto text = key.tls.take_text();
  // The text may end in the middle of a message, so it gathers in key.text across calls.
  if (!text.empty()) key.text.append(text.span());
  if (!key.server && !key.text.empty()) {
    std::size_t consumed = 0;
    auto server = read_server_key_message(key.text.span(), consumed);
    if (!server) return std::unexpected(Failure{"KEY_STATE_ERROR", server.error()});
    // No error but no value either means that the message is incomplete; the text is kept for the
    // next call.
    if (!*server) return {};
    key.server = std::move(**server);
    // Control text may follow the key message in the same read; what was not consumed becomes
    // input for the loop below.
    key.text.assign(key.text.span().subspan(consumed));
    // The first key waits for the push reply, which names the cipher and the derivation. Later
    // keys reuse those choices and are installed at once.
    if (connected_) {
      if (auto installed = install_key(key); !installed) return installed;
    }
  }
  // Messages end in a zero byte and may arrive joined or split: from "RESTART\0PUSH" the first is
  // handled and "PUSH" waits for its rest.
  while (key.server) {
    const auto view =
        std::string_view(reinterpret_cast<const char*>(key.text.data()), key.text.size());
    const auto end = view.find('\0');
    if (end == std::string_view::npos) break;
    // A copy is needed because view points into key.text, which the next line changes.
    const std::string message(view.substr(0, end));
    key.text.assign(key.text.span().subspan(end + 1));
    if (auto handled = on_message(key, message); !handled) return handled;
  }
  return {};
}

Connection::Step Connection::write_control_text(KeyState& key, std::string_view text) {
  std::vector<std::uint8_t> message(text.begin(), text.end());
  // The server finds the end of a control message by this zero byte, just as pump does.
  message.push_back(0);
  if (auto written = key.tls.write(message); !written) {
    return std::unexpected(Failure{"SSL_ERROR", written.error().text});
  }
  return pump(key);
}

Connection::Step Connection::on_message(KeyState&, std::string_view message) {
  if (message.starts_with("PUSH_REPLY")) {
    // Repeated requests can bring repeated replies; once the options are applied, the rest are
    // ignored.
    if (push_done_) return {};
    // Eleven characters cover "PUSH_REPLY," with its comma. The min keeps a bare "PUSH_REPLY" of
    // ten from throwing and gives empty options.
    auto options = message.substr(std::min<std::size_t>(message.size(), 11));
    auto status = add_push_reply(pushed_, options);
    if (!status)
      return std::unexpected(Failure{"CORE_ERROR", "unreadable pushed option " + status.error()});
    // A long reply comes in several messages; pushed_ collects them until the last one.
    if (*status == PushStatus::More) return {};
    push_done_ = true;
    return on_push_complete();
  }
  if (message.starts_with("AUTH_FAILED")) {
    // Twelve characters skip "AUTH_FAILED,", so "AUTH_FAILED,expired" gives "expired" and a bare
    // "AUTH_FAILED" gives an empty reason.
    return std::unexpected(Failure{
        "AUTH_FAILED", std::string(message.substr(std::min<std::size_t>(message.size(), 12)))});
  }
  if (message.starts_with("HALT"))
    return std::unexpected(Failure{"CLIENT_HALT", "the server halted the session"});
  if (message.starts_with("RESTART")) {
    if (!connected_)
      return std::unexpected(Failure{"CLIENT_RESTART", "the server restarted the session"});
    reconnecting("CLIENT_RESTART", "the server restarted the session");
  }
  return {};  // INFO, AUTH_PENDING and other notices are not acted on
}

// Applies the complete push reply in a fixed order: cipher and peer id, then the data key, then
// the tunnel, and last connected_, which lets packets flow. A failure on the way leaves connected_
// false.
Connection::Step Connection::on_push_complete() {
  emit("GET_CONFIG");
  if (pushed_.cipher.empty())
    return std::unexpected(Failure{"CORE_ERROR", "the server chose no data cipher"});
  // Names are compared by the cipher they map to, so two spellings of one cipher match.
  const bool offered = std::ranges::any_of(profile_.data_ciphers, [&](const std::string& name) {
    return data::cipher_from_name(name) == data::cipher_from_name(pushed_.cipher);
  });
  cipher_ = data::cipher_from_name(pushed_.cipher);
  // Both tests are needed: two unknown names both map to no value and would compare equal, so
  // offered alone does not prove that the cipher is usable.
  if (!cipher_ || !offered) {
    return std::unexpected(
        Failure{"CORE_ERROR", "the server chose a data cipher not offered: " + pushed_.cipher});
  }
  use_ekm_ = pushed_.tls_ekm;
  if (pushed_.peer_id) data_.set_peer_id(*pushed_.peer_id);
  // A missing or zero value keeps the interval already set.
  if (pushed_.ping_seconds && *pushed_.ping_seconds > 0)
    ping_interval_ = std::chrono::seconds(*pushed_.ping_seconds);
  if (pushed_.ping_restart_seconds && *pushed_.ping_restart_seconds > 0) {
    ping_restart_ = std::chrono::seconds(*pushed_.ping_restart_seconds);
  }
  // The front key is the only one here, since no new key is accepted or started before connected_
  // is set.
  if (auto installed = install_key(*keys_.front()); !installed) return installed;
  emit("ASSIGN_IP");
  if (auto setup = setup_tunnel(); !setup) return setup;
  {
    std::lock_guard lock(shared_.info_mutex);
    shared_.info.defined = true;
    shared_.info.vpn_ip4 = pushed_.ifconfig_local;
  }
  connected_ = true;
  const auto now = Clock::now();
  // Both idle timers start now, so the time spent connecting does not count as silence.
  last_sent_ = now;
  record_received();
  renegotiate_at_ = now + (pushed_.reneg_seconds && *pushed_.reneg_seconds > 0
                               ? Clock::duration(std::chrono::seconds(*pushed_.reneg_seconds))
                               : Clock::duration(limits::kDefaultRenegotiation));
  emit("CONNECTED");
  return {};
}

Connection::Step Connection::install_key(KeyState& key) {
  // A key that is already installed or still lacks an input is left alone without an error.
  if (key.installed || !key.server || !key.source || !cipher_) return {};
  // The server's pushed choice decides the derivation. Both ends must use the same one, or neither
  // could read the other's packets.
  std::expected<base::SecureBuffer, std::string> block =
      use_ekm_ ? key.tls.export_keying_material(kExporterLabel, kKeyBlockBytes)
               : prf_key_block(*key.source, *key.server, session_, *remote_session_);
  if (!block) return std::unexpected(Failure{"KEY_STATE_ERROR", block.error()});
  auto data_key = data::DataKey::make(*cipher_, std::span<const std::uint8_t, data::kKeyBlockSize>(
                                                    block->data(), data::kKeyBlockSize));
  if (!data_key) return std::unexpected(Failure{"KEY_STATE_ERROR", data_key.error()});
  // This must be read before install(), after which a key is always present.
  const bool first = !data_.has_key();
  data_.install(key.key_id, std::move(*data_key));
  key.installed = true;
  // The client's key source is secret and has no further use once the data key exists.
  key.source.reset();
  // On a rekey the old key stays for a transition time, because packets sealed with it may still
  // be on their way. For the first key there is nothing to retire, and on_push_complete sets the
  // renegotiation time.
  if (!first) {
    retire_previous_at_ = Clock::now() + limits::kKeyTransition;
    renegotiate_at_ =
        Clock::now() + (pushed_.reneg_seconds && *pushed_.reneg_seconds > 0
                            ? Clock::duration(std::chrono::seconds(*pushed_.reneg_seconds))
                            : Clock::duration(limits::kDefaultRenegotiation));
  }
  return {};
}

// Hands the pushed settings to the client's tunnel builder: tun_builder_new opens the sequence,
// establish closes it and returns the descriptor. The first refusal ends the attempt.
Connection::Step Connection::setup_tunnel() {
  const Failure refused{"TUN_SETUP_FAILED", "the tunnel settings were refused"};
  if (pushed_.ifconfig_local.empty())
    return std::unexpected(Failure{"TUN_SETUP_FAILED", "the server pushed no address"});
  if (!client_.tun_builder_new()) return std::unexpected(refused);
  if (!client_.tun_builder_set_remote_address(link_->address(), link_->ipv6()))
    return std::unexpected(refused);
  int prefix = 30;
  std::string gateway = pushed_.ifconfig_second;
  const bool net30 = pushed_.topology != "subnet";
  if (!net30) {
    const auto mask = netmask_prefix(pushed_.ifconfig_second);
    if (!mask) return std::unexpected(Failure{"TUN_SETUP_FAILED", "the pushed netmask is invalid"});
    prefix = *mask;
    gateway = pushed_.route_gateway;
  }
  if (pushed_.topology == "p2p") prefix = 32;
  if (!client_.tun_builder_add_address(pushed_.ifconfig_local, prefix, gateway, false, net30)) {
    return std::unexpected(refused);
  }
  for (const auto& address : pushed_.ifconfig_ipv6) {
    const auto slash = address.find('/');
    // "fd00::2/64" gives the address "fd00::2" and length 64; without a slash it is a single host,
    // length 128.
    const int length = slash == std::string::npos ? 128 : std::atoi(address.c_str() + slash + 1);
    if (!client_.tun_builder_add_address(address.substr(0, slash), length, "", true, false)) {
      return std::unexpected(refused);
    }
  }
  if ((pushed_.redirect_ipv4 || pushed_.redirect_ipv6) &&
      !client_.tun_builder_reroute_gw(pushed_.redirect_ipv4, pushed_.redirect_ipv6,
                                      pushed_.redirect_flags)) {
    return std::unexpected(refused);
  }
  for (const auto& route : pushed_.routes) {
    if (!client_.tun_builder_add_route(route.address, route.prefix_length, route.metric,
                                       route.ipv6)) {
      return std::unexpected(refused);
    }
  }
  DnsOptions dns = pushed_.dns;
  // The DHCP-style DNS addresses are a fallback, used only when no DNS servers were pushed in the
  // newer form.
  if (dns.servers.empty() && !pushed_.dhcp_dns.empty()) {
    auto& server = dns.servers[0];
    for (const auto& address : pushed_.dhcp_dns) server.addresses.push_back({address, 0});
  }
  if (!dns.servers.empty() && !client_.tun_builder_set_dns_options(dns))
    return std::unexpected(refused);
  // A pushed MTU takes precedence over the profile's.
  if (!client_.tun_builder_set_mtu(pushed_.tun_mtu.value_or(profile_.tun_mtu)))
    return std::unexpected(refused);
  if (!client_.tun_builder_set_session_name(profile_.server_name)) return std::unexpected(refused);
  // IPv6 is blocked if the profile or the server asks for it, or if unused families are set to
  // "no" and the server pushed no IPv6 address.
  const bool block_ipv6 =
      profile_.block_ipv6 || pushed_.block_ipv6 ||
      (config_.allow_unused_addr_families == "no" && pushed_.ifconfig_ipv6.empty());
  if (block_ipv6 && !client_.tun_builder_set_allow_family(kFamilyIpv6, false))
    return std::unexpected(refused);
  const int fd = client_.tun_builder_establish();
  if (fd < 0)
    return std::unexpected(Failure{"TUN_SETUP_FAILED", "the tunnel could not be established"});
  // on_tun_readable reads until nothing is left; on a blocking descriptor its last read would halt
  // the whole session loop.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(Failure{"TUN_SETUP_FAILED", "the tunnel descriptor is unusable"});
  }
  tun_fd_ = fd;
  tun_buffer_.resize(limits::kMaxPacket);
  // A sealed packet is longer than its plaintext, so this buffer has 64 bytes more than the one
  // for reading.
  sealed_buffer_.resize(limits::kMaxPacket + 64);
  return {};
}

Connection::Step Connection::on_tun_readable() {
  for (std::size_t round = 0; round < kTunReadsPerWake; ++round) {
    const auto read = ::read(tun_fd_, tun_buffer_.data(), tun_buffer_.size());
    if (read < 0) {
      // An empty queue is the normal end of the loop, and an interrupted read is taken up again on
      // the next turn.
      if (errno == EAGAIN || errno == EINTR) return {};
      shared_.count_error("TUN_READ_ERROR");
      return {};
    }
    if (read == 0) return {};
    const std::span<const std::uint8_t> packet(tun_buffer_.data(), static_cast<std::size_t>(read));
    if ((packet[0] >> 4) != 4) continue;  // IPv6 and anything else stay out of the tunnel
    if (auto sent = send_data(packet); !sent) return sent;
    // The link could not take everything, so reading stops here; loop_once leaves the tunnel out
    // of poll until the backlog is gone.
    if (link_->wants_write()) return {};
  }
  return {};
}

Connection::Step Connection::send_data(std::span<const std::uint8_t> packet) {
  auto sealed = data_.seal(packet, sealed_buffer_);
  // A packet that cannot be sealed is dropped and counted, while a link that cannot send ends the
  // session.
  if (!sealed) {
    shared_.count_error("ENCAPSULATION_ERROR");
    return {};
  }
  if (auto sent = link_->send(*sealed); !sent)
    return std::unexpected(Failure{"NETWORK_SEND_ERROR", sent.error()});
  // Tunnel traffic also tells the server that we are here, so it puts off the next ping.
  last_sent_ = Clock::now();
  return {};
}

// Tells the server that the client is leaving, as far as that is possible. Failures are ignored,
// because the session is ending anyway.
void Connection::send_exit() {
  if (!connected_ || keys_.empty() || !link_) return;
  // The exit notification on the control channel; UDP waits briefly for its acknowledgement.
  // The notice goes with the newest key the data channel uses.
  const auto newest =
      std::find_if(keys_.rbegin(), keys_.rend(), [](const auto& key) { return key->installed; });
  // A key still in negotiation is passed over, since its TLS session may not be able to carry text
  // yet.
  if (newest == keys_.rend()) return;
  KeyState& key = **newest;
  if (!pushed_.cc_exit) {
    // Without the control-channel exit, the notice goes as an occ message in the data channel.
    std::array<std::uint8_t, kOccExit.size() + 64> buffer{};
    if (auto sealed = data_.seal(kOccExit, buffer)) (void)link_->send(*sealed);
    return;
  }
  if (!write_control_text(key, "EXIT")) return;
  const auto deadline = Clock::now() + limits::kExitNotifyWait;
  // The wait is bounded by kExitNotifyWait. TCP is done when its buffer is flushed, UDP when the
  // server has acknowledged the queue; until then send_due repeats what is lost.
  while (Clock::now() < deadline) {
    if (!send_due(Clock::now())) return;
    if (link_->tcp()) {
      (void)link_->flush();
      if (!link_->wants_write()) return;
    } else if (key.send.idle()) {
      return;
    }
    pollfd fd{link_->fd(), static_cast<short>(POLLIN | (link_->wants_write() ? POLLOUT : 0)), 0};
    ::poll(&fd, 1, 20);
    // Reading has to go on here, because the acknowledgement that empties the send queue arrives
    // this way.
    if ((fd.revents & POLLIN) != 0 && !on_link_readable()) return;
  }
}

}  // namespace qv::openvpn_core
