#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control_packet.hpp"
#include "data/data_channel.hpp"
#include "engine_state.hpp"
#include "key_state.hpp"
#include "link.hpp"
#include "profile.hpp"
#include "push_options.hpp"
#include "tls_crypt.hpp"

// One session from the first packet to its end, on the caller's thread: the control channel
// and its keys, the push, the tunnel's set-up and the data path between the TUN and the link.
namespace qv::openvpn_core {

// An error that ends the session: an event name of kErrorNames and its text.
struct Failure {
  std::string name;
  std::string info;
};

class Connection {
 public:
  Connection(Client& client, const Profile& profile, const Config& config, SharedState& shared,
             StopSignal& stop);
  Status run();

 private:
  using Step = std::expected<void, Failure>;

  Step start();
  Step loop_once();
  Step on_timers(Clock::time_point now);
  Step on_link_readable();
  Step on_packet(std::span<std::uint8_t> packet);
  Step on_control(ControlPacket packet);
  Step pump(KeyState& key);
  Step on_message(KeyState& key, std::string_view message);
  Step on_push_complete();
  Step install_key(KeyState& key);
  Step setup_tunnel();
  Step send_due(Clock::time_point now);
  Step send_control(KeyState& key, Opcode opcode, std::optional<std::uint32_t> packet_id,
                    std::span<const std::uint8_t> payload);
  Step write_control_text(KeyState& key, std::string_view text);
  Step on_tun_readable();
  Step send_data(std::span<const std::uint8_t> packet);
  void send_exit();
  void start_renegotiation(Clock::time_point now);
  void reconnecting(std::string_view counter, std::string_view info);
  void emit(std::string_view name, std::string info = {}, bool error = false, bool fatal = false);
  Status fail(const Failure& failure);
  KeyState* key_by_id(std::uint8_t id);
  void record_received();

  Client& client_;
  const Profile& profile_;
  const Config& config_;
  SharedState& shared_;
  StopSignal& stop_;

  std::optional<Link> link_;
  std::optional<TlsCrypt> tls_crypt_;
  std::vector<std::uint8_t> wrapped_key_;
  std::shared_ptr<TlsContext> tls_context_;
  SessionId session_{};
  std::optional<SessionId> remote_session_;
  std::deque<std::unique_ptr<KeyState>> keys_;  // the current key first, a new one after it
  std::uint8_t next_key_id_ = 1;

  PushedOptions pushed_;
  bool push_done_ = false;
  bool use_ekm_ = false;
  std::optional<data::Cipher> cipher_;
  data::DataChannel data_{data::kNoPeerId};
  int tun_fd_ = -1;
  bool connected_ = false;
  bool reconnecting_ = false;
  bool connecting_announced_ = false;
  std::size_t frames_before_key_ = 0;  // TCP frames received before the session was up

  Clock::time_point started_;
  Clock::time_point connect_deadline_;
  Clock::time_point next_tick_;
  Clock::time_point next_push_request_{};
  Clock::time_point last_sent_{};
  Clock::time_point last_received_{};
  Clock::time_point renegotiate_at_{};
  std::optional<Clock::time_point> retire_previous_at_;
  Clock::duration ping_interval_ = limits::kDefaultPing;
  Clock::duration ping_restart_ = limits::kDefaultPingRestart;

  std::vector<std::uint8_t> tun_buffer_;
  std::vector<std::uint8_t> sealed_buffer_;
};

}  // namespace qv::openvpn_core
