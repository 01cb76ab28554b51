#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qv/tunnel/key.hpp"
#include "qv/vpn/offer.hpp"
#include "qv/vpn_core/host_platform.hpp"
#include "qv/vpn_core/tun_connector.hpp"
#include "virtual_clock.hpp"

// Fakes of the connector's surroundings (host, engine, peer API, protocol engine) that write
// what happens to one shared event list, and a fixture that drives an attempt on a virtual
// clock with a real blocking pool.
namespace qv::vpn_core::testing {

inline constexpr std::string_view kConnectorLogTarget = "qv_vpn_core::connector";
// WireGuard with no options, the transport most attempts choose.
inline constexpr vpn::TransportPolicy kWireGuard{vpn::PolicyKind::WireGuard, 0};

// What happened, in order, across the fakes. Thread-safe (host calls run on the pool).
class Events {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> list() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

inline int open_null() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// host::Interfaces: "establish <endpoint>" and "block"; descriptors of /dev/null.
class FakeInterfaces final : public host::Interfaces {
 public:
  explicit FakeInterfaces(Events& events) : events_(events) {}

  // The failure of `establish` for a server endpoint.
  std::map<std::string, vpn::Error> refuse;
  std::optional<vpn::Error> block_failure;

  vpn::Result<host::Descriptor> establish(const tunnel::TunnelConfig& config) override {
    const auto endpoint = config.endpoint.to_string();
    events_.add("establish " + endpoint);
    if (auto found = refuse.find(endpoint); found != refuse.end()) {
      return unexpected(found->second);
    }
    return host::Descriptor(open_null());
  }

  vpn::Result<void> block() override {
    events_.add("block");
    if (block_failure) return unexpected(*block_failure);
    return {};
  }

 private:
  Events& events_;
};

// A WireGuard tunnel that answers with a handshake when its endpoint is one of the engine's
// `answering`; "off <endpoint>" when dropped.
class FakeEngineTunnel final : public EngineTunnel {
 public:
  FakeEngineTunnel(Events& events, std::string endpoint, bool answers, std::uint64_t rx)
      : events_(events), endpoint_(std::move(endpoint)), answers_(answers), rx_(rx) {}
  ~FakeEngineTunnel() override { events_.add("off " + endpoint_); }

  tunnel::Result<tunnel::PeerStats> peer_stats(const tunnel::Key&) const override {
    tunnel::PeerStats stats{.rx_bytes = rx_, .tx_bytes = 2 * rx_, .last_handshake = {}};
    if (answers_) stats.last_handshake = std::chrono::system_clock::now();
    return stats;
  }

 private:
  Events& events_;
  std::string endpoint_;
  bool answers_;
  std::uint64_t rx_;
};

class FakeStealthClient final : public StealthClient {
 public:
  FakeStealthClient(Events& events, tunnel::SocketAddress local)
      : events_(events), local_(std::move(local)) {}
  ~FakeStealthClient() override { events_.add("client dropped"); }
  tunnel::SocketAddress local_address() const override { return local_; }
  bool is_running() const override { return running; }
  bool running = true;

 private:
  Events& events_;
  tunnel::SocketAddress local_;
};

// The engine: "start <endpoint>", "carry <server>"; tunnels handshake for `answering`.
class FakeEngine final : public Engine {
 public:
  explicit FakeEngine(Events& events) : events_(events) {}

  std::set<std::string> answering;
  std::uint64_t rx = 7;
  std::optional<vpn::Error> start_failure;
  std::optional<vpn::Error> carry_failure;
  tunnel::SocketAddress client_address = *tunnel::SocketAddress::parse("127.0.0.1:40000");
  bool ping_answer = true;
  std::vector<bool> pinged_open;  // whether each ping's descriptor was open

  vpn::Result<std::unique_ptr<EngineTunnel>> start(int descriptor,
                                                   const tunnel::TunnelConfig& config) override {
    const auto endpoint = config.endpoint.to_string();
    EXPECT_GE(::fcntl(descriptor, F_GETFD), 0);
    if (start_failure) {
      events_.add("refused " + endpoint);
      return unexpected(*start_failure);
    }
    events_.add("start " + endpoint);
    return std::make_unique<FakeEngineTunnel>(events_, endpoint, answering.contains(endpoint), rx);
  }
  tunnel::Result<tunnel::PeerStats> peer_stats(const EngineTunnel& tunnel,
                                               const tunnel::Key& peer) override {
    return tunnel.peer_stats(peer);
  }
  void bump_sockets(const EngineTunnel&) override { events_.add("bump"); }
  asio::awaitable<vpn::Result<std::unique_ptr<StealthClient>>> carry(
      api::StealthTransport, tunnel::SocketAddress server, base::Clock::Duration) override {
    events_.add("carry " + server.to_string());
    if (carry_failure) co_return unexpected(*carry_failure);
    co_return std::make_unique<FakeStealthClient>(events_, client_address);
  }
  bool carrying(const StealthClient& client) override { return client.is_running(); }
  bool ping(int descriptor, asio::ip::address_v4, asio::ip::address_v4,
            std::chrono::nanoseconds) override {
    pinged_open.push_back(::fcntl(descriptor, F_GETFD) >= 0);
    return ping_answer;
  }

 private:
  Events& events_;
};

// The service: records releases ("disconnect_v2 <key> <location>", ...) and answers version-2
// WireGuard offers from a queue.
class FakePeerApi final : public vpn::PeerApi {
 public:
  explicit FakePeerApi(Events& events) : events_(events) {}

  std::vector<api::ConnectResponseV2> offers;
  std::optional<api::ApiError> release_failure;

  asio::awaitable<vpn::ApiResult<api::ConnectResponse>> connect(api::ConnectRequest,
                                                                base::SecureString) override {
    co_return unexpected(api::ApiError(api::ApiError::RequestFailed{"no version 1 here"}));
  }
  asio::awaitable<vpn::ApiResult<api::ConnectResponseV2>> connect_v2(api::ConnectRequest,
                                                                     base::SecureString,
                                                                     std::string) override {
    events_.add("connect_v2");
    if (offers.empty()) {
      co_return unexpected(api::ApiError(api::ApiError::RequestFailed{"no offer"}));
    }
    auto offer = offers.front();
    offers.erase(offers.begin());
    co_return offer;
  }
  asio::awaitable<vpn::ApiResult<api::ConnectResponseV2>> connect_protocol_v2(
      api::ConnectRequest, base::SecureString, api::Protocol, std::optional<std::string>,
      std::vector<std::string>) override {
    co_return unexpected(api::ApiError(api::ApiError::RequestFailed{"no protocol offers"}));
  }
  asio::awaitable<vpn::ApiResult<void>> disconnect(base::SecureString, std::string key,
                                                   std::string location) override {
    return release("disconnect " + key + " " + location);
  }
  asio::awaitable<vpn::ApiResult<void>> disconnect_v2(base::SecureString, std::string key,
                                                      std::string location) override {
    return release("disconnect_v2 " + key + " " + location);
  }
  asio::awaitable<vpn::ApiResult<void>> disconnect_lease_v2(base::SecureString, std::string lease,
                                                            std::string location) override {
    return release("disconnect_lease_v2 " + lease + " " + location);
  }

 private:
  asio::awaitable<vpn::ApiResult<void>> release(std::string event) {
    events_.add(std::move(event));
    if (release_failure) co_return unexpected(*release_failure);
    co_return vpn::ApiResult<void>{};
  }

  Events& events_;
};

// A protocol tunnel in state "connected" that reports a TUN descriptor (or nothing) through the
// context's callback when it starts.
class FakeProtocolTunnel final : public vpn::ProtocolTunnel {
 public:
  std::uint8_t state() const override { return state_byte; }
  vpn::Result<tunnel::PeerStats> counters() const override {
    return tunnel::PeerStats{.rx_bytes = 11, .tx_bytes = 12, .last_handshake = {}};
  }
  std::string interface() const override { return "tun9"; }
  vpn::Result<asio::ip::address_v4> ipv4_address() const override {
    return asio::ip::make_address_v4("10.8.0.2");
  }
  vpn::Result<void> stop() override { return {}; }
  std::uint8_t state_byte = vpn::kTunnelConnected;
};

class FakeProtocolEngine final : public vpn::ProtocolEngine {
 public:
  explicit FakeProtocolEngine(Events& events) : events_(events) {}

  bool reports_tun = true;
  // Never connects: the start waits until it is dropped.
  bool hangs = false;

  asio::awaitable<vpn::ProtocolStart> start(vpn::ProtocolDescriptor descriptor,
                                            vpn::TunnelContext context) override {
    events_.add(
        fmt::format("openvpn {}{}", descriptor.tcp ? "tcp " : "udp ", descriptor.port.value_or(0)));
    if (hangs) {
      base::CancelSource never;
      co_await never.token().cancelled();
      co_return unexpected(vpn::Error(vpn::Error::Cancelled{}));
    }
    if (reports_tun) {
      const int fd = open_null();
      auto reported = context.on_tunnel(fd);
      ::close(fd);
      if (!reported) co_return unexpected(std::move(reported.error()));
    }
    co_return std::make_unique<FakeProtocolTunnel>();
  }

 private:
  Events& events_;
};

// A key pair's Base64 texts.
inline std::string new_key() {
  return std::string(tunnel::Key::generate_pair().value().public_key.to_base64().view());
}
inline std::string new_private_key() {
  return std::string(tunnel::Key::generate_pair().value().private_key.to_base64().view());
}

// The server endpoint text of endpoint `i`.
inline std::string server_of(std::size_t i) {
  return fmt::format("198.51.100.{}:51820", i + 1);
}

// A WireGuard endpoint `i` that reads well, with the given transports.
inline api::EndpointV2 wireguard_endpoint(std::size_t i, std::vector<api::Transport> transports) {
  api::EndpointV2 endpoint;
  endpoint.endpoint.endpoint_id = std::to_string(i);
  endpoint.endpoint.server = fmt::format("server-{}", i);
  endpoint.endpoint.server_endpoint = server_of(i);
  endpoint.endpoint.server_public_key = new_key();
  endpoint.endpoint.internal_ip = "10.64.0.2";
  endpoint.endpoint.dns = "10.64.0.1";
  endpoint.endpoint.allowed_ips = "0.0.0.0/0";
  endpoint.endpoint.mtu = 1380;
  endpoint.transports = std::move(transports);
  return endpoint;
}

inline api::Transport wireguard_transport() {
  return {api::Transport::WireGuard{}};
}

inline vpn::Issued issued_of(std::vector<api::EndpointV2> endpoints,
                             std::optional<std::string> lease = std::nullopt,
                             vpn::Api version = vpn::Api::V2) {
  vpn::Issued issued;
  issued.request.location = "de";
  issued.offer.private_key = base::SecureString(new_private_key());
  issued.offer.public_key = "peer-key";
  issued.offer.endpoints = std::move(endpoints);
  issued.offer.lease_id = std::move(lease);
  issued.offer.api = version;
  return issued;
}

inline vpn::Issued wireguard_issued(std::size_t count) {
  std::vector<api::EndpointV2> endpoints;
  for (std::size_t i = 0; i < count; ++i) {
    endpoints.push_back(wireguard_endpoint(i, {wireguard_transport()}));
  }
  return issued_of(std::move(endpoints));
}

// The connector over the fakes, with a one-thread blocking pool, and a driver that runs an
// operation to its end on the virtual clock.
class ConnectorFixture : public ::testing::Test {
 protected:
  ConnectorFixture()
      : host(events),
        engine(std::make_shared<FakeEngine>(events)),
        api(std::make_shared<FakePeerApi>(events)),
        connector(api, engine, pool, clock, true) {}

  ~ConnectorFixture() override {
    context.stop();
    pool.join();
  }

  // Runs until the io_context has nothing to do and the pool has finished everything it was
  // given. A marker posted to the one-thread pool runs after all earlier work, whose
  // completions are then posted to the context.
  void settle() {
    for (;;) {
      context.restart();
      context.poll();
      std::promise<void> marker;
      asio::post(pool, [&marker] { marker.set_value(); });
      marker.get_future().wait();
      context.restart();
      if (context.poll() == 0) return;
    }
  }

  // Runs `operation` to its end, moving the virtual clock to each next alarm while it waits.
  template <class T>
  T run(asio::awaitable<T> operation) {
    std::optional<T> result;
    asio::co_spawn(context, std::move(operation), [&result](std::exception_ptr error, T value) {
      if (error) std::rethrow_exception(error);
      result.emplace(std::move(value));
    });
    settle();
    while (!result) {
      const auto next = clock.next_deadline();
      if (!next) {
        ADD_FAILURE() << "the operation waits for nothing";
        return T{};
      }
      clock.advance(*next - clock.now(), context);
      settle();
    }
    return std::move(*result);
  }

  PhaseResult try_endpoints(vpn::Issued issued, vpn::TransportPolicy phase,
                            base::CancelToken cancel = {}) {
    return run(connector.try_endpoints(host, cancel, std::move(issued), phase));
  }

  std::vector<std::string> events_named(std::string_view prefix) const {
    std::vector<std::string> found;
    for (auto& event : events.list()) {
      if (event.starts_with(prefix)) found.push_back(event);
    }
    return found;
  }

 public:  // the parts a table's arrange step changes
  Events events;
  base::VirtualClock clock;
  asio::io_context context;
  asio::thread_pool pool{1};
  FakeInterfaces host;
  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<FakePeerApi> api;
  TunConnector connector;
};

}  // namespace qv::vpn_core::testing
