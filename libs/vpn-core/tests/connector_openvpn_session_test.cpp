// OpenVPN steps through the connector, the OpenVPN adapter, the session and the glue over the
// scripted protocol, with the core's platform applying the tunnel through a recording host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "connector_test_support.hpp"
#include "host_test_support.hpp"
#include "qv/engines/openvpn_adapter.hpp"
#include "qv/vpn_core/openvpn_platform.hpp"
#include "scripted_protocol.hpp"

namespace qv::vpn_core::testing {
namespace {

namespace script = openvpn_core::script;
using namespace std::chrono_literals;

constexpr std::string_view kPem = "-----BEGIN CERTIFICATE-----\nQ0E=\n-----END CERTIFICATE-----";
constexpr std::string_view kKey = "-----BEGIN PRIVATE KEY-----\nS0VZ\n-----END PRIVATE KEY-----";
constexpr vpn::TransportPolicy kOpenVpnUdp{vpn::PolicyKind::OpenVpnUdp, 0};

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

vpn::Issued openvpn_offer() {
  api::Transport::OpenVpn openvpn{
      "10.99.0.4",       {1194},   {443}, std::string(kPem), std::string(kPem),
      std::string(kPem), "local-1"};
  auto issued = issued_of({wireguard_endpoint(0, {{openvpn}})}, "lease-1");
  issued.offer.endpoints[0].endpoint.internal_ip = "10.8.0.2";
  issued.offer.private_key = base::SecureString(kKey);
  return issued;
}

class ConnectorOpenVpnSession : public ConnectorFixture {
 protected:
  ConnectorOpenVpnSession() {
    connector.with_protocol_engines(
        {.openvpn = std::make_shared<engines::OpenVpnAdapter>(openvpn::engine(core_host)),
         .ikev2 = nullptr});
  }
  ~ConnectorOpenVpnSession() override { script::reset(); }

  // Runs the step on real time as well: the session's threads deliver its events. With
  // `to_deadline` the virtual clock jumps to the next deadline once nothing else moves.
  // With `cancel_when_up` the attempt is cancelled once the session has its tunnel.
  PhaseResult try_openvpn(bool to_deadline = false, bool cancel_when_up = false,
                          script::Trace* trace = nullptr) {
    std::optional<PhaseResult> result;
    base::CancelSource cancel;
    asio::co_spawn(context,
                   connector.try_endpoints(host, cancel.token(), openvpn_offer(), kOpenVpnUdp),
                   [&result](std::exception_ptr error, PhaseResult value) {
                     if (error) std::rethrow_exception(error);
                     result.emplace(std::move(value));
                   });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!result && std::chrono::steady_clock::now() < deadline) {
      settle();
      context.restart();
      context.run_for(20ms);
      if (cancel_when_up && trace != nullptr) {
        std::lock_guard lock(trace->mutex);
        if (!trace->descriptors.empty()) cancel.cancel();
      }
      if (!result && to_deadline) {
        if (const auto next = clock.next_deadline()) clock.advance(*next - clock.now(), context);
      }
    }
    EXPECT_TRUE(result) << "the step did not end";
    return result
               ? std::move(*result)
               : PhaseResult(unexpected(vpn::Failure{vpn::Error::Cancelled{}, std::nullopt, {}}));
  }

  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  FakeHost fake;
  Pipe pipe;
  std::shared_ptr<host::Host> core_host =
      std::make_shared<host::Host>(fake.callbacks(), "/nonexistent/vpn/split.json", clock);
  const std::size_t descriptors_before = open_descriptors();
};

TEST_F(ConnectorOpenVpnSession, AStepConnectsAppliesTheTunnelAndLeavesNoDescriptor) {
  auto steps = script::connects();
  // A second establish in one session: the first descriptor must not be leaked.
  steps.insert(steps.begin() + 7, script::Establish{});
  const auto trace = script::install({.steps = steps});
  fake.apply_results = {pipe.tunnel(), pipe.tunnel()};

  auto result = try_openvpn();
  ASSERT_TRUE(result.has_value()) << result.error().error.text();
  auto& connection = dynamic_cast<TunConnection&>(**result);
  EXPECT_EQ(connection.transport(), ipc::TransportInfo(ipc::transport_info::OpenVpn{}));
  EXPECT_TRUE(connection.protocol_running());
  ASSERT_EQ(fake.applied.size(), 2u);
  EXPECT_EQ(fake.applied[0], R"({"mode":"tunnel","remote_address":"10.99.0.4",)"
                             R"("addresses":["10.8.0.2/24","fd00:7176:726c::1/128"],)"
                             R"("included_routes":["0.0.0.0/0","::/0"],"excluded_routes":[],)"
                             R"("dns_servers":["10.8.0.1"],"mtu":1500,"kill_switch":false})");
  EXPECT_EQ(trace->descriptors.size(), 2u);

  connection.close();
  result->reset();
  EXPECT_TRUE(eventually([&] { return trace->ended == 1; }));
  EXPECT_TRUE(eventually([&] { return open_descriptors() == descriptors_before; }))
      << open_descriptors() << " open, " << descriptors_before << " before";
}

TEST_F(ConnectorOpenVpnSession, FailedAndDroppedStartsLeaveNoDescriptor) {
  struct Case {
    const char* name;
    script::Script script;
    bool to_deadline;
    bool cancel_when_up;
    const char* error;
  };
  auto established = script::connects();
  established.resize(7);  // the tunnel is up, CONNECTED never comes
  const Case cases[] = {
      {"the server refuses",
       {.steps = {script::Emit{"AUTH_FAILED", true, true}}},
       false,
       false,
       "OpenVPN authentication failed"},
      {"the start is dropped at its time-out",
       {.steps = established},
       true,
       false,
       "protocol attempt timed out"},
      {"the attempt is cancelled",
       {.steps = established},
       false,
       true,
       "the connection attempt was cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto trace = script::install(c.script);
    fake.apply_results = {pipe.tunnel()};
    const auto result = try_openvpn(c.to_deadline, c.cancel_when_up, trace.get());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error.text(), c.error);
    EXPECT_TRUE(eventually([&] { return trace->ended == 1; }));
    EXPECT_TRUE(eventually([&] { return open_descriptors() == descriptors_before; }))
        << open_descriptors() << " open, " << descriptors_before << " before";
  }
}

}  // namespace
}  // namespace qv::vpn_core::testing
