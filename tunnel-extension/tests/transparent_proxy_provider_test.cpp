/*
 * Checks which flows a transparent proxy takes, which traffic it asks the system to intercept, and
 * how it starts, changes its rules and stops. The fixture joins a provider to a fake system and to
 * a link that reports the tunnel's state. A test starts the proxy, announces tunnel settings over
 * the link, then offers flows or sends rule messages. Requests for new settings stay pending until
 * the test completes them, and relay work runs only when the test polls the queue, so each
 * intermediate state can be observed.
 */
#include "qv/tunnel_extension/transparent_proxy_provider.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "split_fakes.hpp"
#include "virtual_clock.hpp"

namespace qv::tunnel_extension {
namespace {

using netext::AuditToken;
using netext::FlowMetaData;
using netext::HostEndpoint;
using netext::NetworkRule;
using testing::FakeProxySystem;
using testing::FakeTcpFlow;
using testing::FakeUdpFlow;

// Both tokens are registered with the verifier in SetUp, so both apps verify. Only the rules make
// one of them chosen.
const AuditToken kChosenToken{100, 5};
const AuditToken kOtherToken{200, 5};
const FlowMetaData kChosen{"/opt/chosen/app", kChosenToken};
const FlowMetaData kOther{"/opt/other/app", kOtherToken};

// The address is a /32 and covers only 10.2.0.5. The DNS server lies outside it, so it has to be
// recognised from its own list.
TunnelSettings tunnel(std::string mode = "tunnel") {
  TunnelSettings settings;
  settings.mode = std::move(mode);
  settings.addresses = {"10.2.0.5/32"};
  settings.dnsServers = {"10.2.0.1"};
  return settings;
}

class TransparentProxyProviderTest : public ::testing::Test {
 protected:
  // Prepares the system but doesn't start the proxy, so derived fixtures can still change the
  // configuration first.
  void SetUp() override {
    system_->verifier->add({kChosenToken, "/opt/chosen/app", "", true, std::nullopt});
    system_->verifier->add({kOtherToken, "/opt/other/app", "", true, std::nullopt});
    system_->configuration["split"] =
        R"({"apps": [{"id": "/opt/chosen/app"}], "ranges": ["192.0.2.0/24"]})";
  }

  // The start completes only after the system has applied the settings, hence settingsDone()
  // before the check. A failed ASSERT leaves this helper only, not the calling test.
  void start() {
    bool done = false;
    provider_->start_proxy(std::nullopt, [&](auto error) { done = !error.has_value(); });
    system_->settingsDone();
    ASSERT_TRUE(done);
  }

  // The result says whether the provider took the flow.
  bool tcp(const FlowMetaData& metaData, std::string host, std::string port = "443") {
    return provider_->handle_new_flow(
        std::make_shared<FakeTcpFlow>(metaData, HostEndpoint{std::move(host), std::move(port)}));
  }
  bool udp(const FlowMetaData& metaData) {
    return provider_->handle_new_flow(std::make_shared<FakeUdpFlow>(metaData));
  }
  void message(std::string_view text) {
    provider_->handle_app_message(std::vector<std::uint8_t>(text.begin(), text.end()),
                                  std::nullopt);
  }

  // Members are built in order and destroyed in reverse: the queue, clock and link must exist
  // before provider_, whose options refer to them, and must outlive it.
  asio::io_context queue_;
  base::VirtualClock clock_;
  std::shared_ptr<SplitProxyLink> link_ = std::make_shared<SplitProxyLink>();
  std::shared_ptr<FakeProxySystem> system_ = std::make_shared<FakeProxySystem>();
  std::shared_ptr<TransparentProxyProvider> provider_ = std::make_shared<TransparentProxyProvider>(
      SplitProxyOptions{link_, queue_.get_executor(), &clock_}, system_);
};

TEST_F(TransparentProxyProviderTest, EveryFlowIsDeclinedBeforeTunnelSettingsAndUnderBlock) {
  start();
  // The app matches the rules and the address is an ordinary one, so throughout this test only the
  // tunnel's state can change the answer.
  EXPECT_FALSE(tcp(kChosen, "203.0.113.9"));
  EXPECT_FALSE(udp(kChosen));
  link_->tunnelApplied(tunnel("block"));
  EXPECT_FALSE(tcp(kChosen, "203.0.113.9"));
  link_->tunnelApplied(tunnel());
  EXPECT_TRUE(tcp(kChosen, "203.0.113.9"));
  // The end of the tunnel takes its settings away, which brings back the state before the first
  // tunnelApplied().
  link_->tunnelEnded(false);
  EXPECT_FALSE(tcp(kChosen, "203.0.113.9"));
}

TEST_F(TransparentProxyProviderTest, DecidesTcpFlowsByTunnelRangesLocalAddressesRangesAndApps) {
  start();
  link_->tunnelApplied(tunnel());
  struct Case {
    const FlowMetaData* app;
    std::string host;
    bool taken;
  };
  // The chosen app appears with the excluded addresses on purpose: its rule would take any of
  // them, so a refusal shows that these checks come before the app rule.
  const std::vector<Case> cases = {
      {&kChosen, "10.2.0.1", false},  // the tunnel's DNS server stays inside
      {&kChosen, "10.2.0.5", false},  // so does the tunnel's own address
      {&kChosen, "127.0.0.1", false},   {&kChosen, "::1", false},
      {&kChosen, "169.254.3.4", false}, {&kChosen, "fe80::1", false},
      {&kChosen, "10.1.2.3", true},   // by app
      {&kOther, "10.1.2.3", false},   // neither app nor range
      {&kOther, "192.0.2.77", true},  // by range
      {&kOther, "2001:db8::1", false},
      {&kChosen, "2001:db8::1", true},
      // Link-local IPv6 with its interface, as an intercepted flow names it.
      {&kChosen, "fe80::1%eth0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tcp(*c.app, c.host), c.taken) << c.app->sourceAppSigningIdentifier << " " << c.host;
  }
  // Without a remote endpoint there is nothing to connect to, so even the chosen app's flow is
  // declined.
  EXPECT_FALSE(provider_->handle_new_flow(std::make_shared<FakeTcpFlow>(kChosen, std::nullopt)));
  EXPECT_EQ(system_->connected.size(), 3u);
  EXPECT_EQ(system_->connected[1].second, (HostEndpoint{"192.0.2.77", "443"}));
  EXPECT_EQ(provider_->relayCount(), 3u);
}

TEST_F(TransparentProxyProviderTest, UdpFlowsAreTakenOnlyForTheirApp) {
  start();
  link_->tunnelApplied(tunnel());
  EXPECT_TRUE(udp(kChosen));
  EXPECT_FALSE(udp(kOther));
  // The identifier alone is not enough; without an audit token the app can't be verified.
  EXPECT_FALSE(udp(FlowMetaData{"/opt/chosen/app", std::nullopt}));
}

TEST_F(TransparentProxyProviderTest, AnAppMessageReplacesTheRulesAndAnEmptyOneEmptiesThem) {
  start();
  link_->tunnelApplied(tunnel());
  message(R"({"ranges": ["10.0.0.0/8"]})");
  EXPECT_TRUE(tcp(kOther, "10.1.2.3"));
  EXPECT_FALSE(tcp(kChosen, "203.0.113.9"));
  message("");
  EXPECT_FALSE(tcp(kOther, "10.1.2.3"));
  message(R"({"apps": [{"id": "/opt/other/app"}]})");
  // The rules sent just before would take the other app's flow, so the refusal below shows that
  // unreadable bytes empty the rules and don't leave them as they were.
  provider_->handle_app_message({0xff, 0xfe}, std::nullopt);  // not UTF-8
  EXPECT_FALSE(udp(kOther));
}

// The answers to a rules message, each once it came.
using MessageAnswer = Result<std::optional<std::vector<std::uint8_t>>, std::string>;
using MessageAnswers = std::vector<MessageAnswer>;

std::string ranges_message(std::size_t count) {
  nlohmann::json ranges = nlohmann::json::array();
  for (std::size_t i = 0; i < count; ++i) {
    ranges.push_back(fmt::format("10.{}.{}.0/24", i / 256, i % 256));
  }
  return nlohmann::json{{"ranges", ranges}}.dump();
}

class RulesMessageTest : public TransparentProxyProviderTest {
 protected:
  void SetUp() override {
    TransparentProxyProviderTest::SetUp();
    // Replaced before start(), so the proxy begins with a range and no app. An app rule would ask
    // for all traffic and hide changes in the ranges.
    system_->configuration["split"] = R"({"ranges": ["192.0.2.0/24"]})";
    start();
    link_->tunnelApplied(tunnel());
    // Completes the request caused by tunnelApplied(), so that in the tests only a message's own
    // request is pending.
    system_->settingsDone();
  }

  void send(std::string_view text) {
    provider_->handle_app_message(std::vector<std::uint8_t>(text.begin(), text.end()),
                                  [this](MessageAnswer answer) { answers_.push_back(answer); });
  }

  // Grows in order of arrival, so back() is the latest answer.
  MessageAnswers answers_;
};

TEST_F(RulesMessageTest, AMessageIsAnsweredOnceItsInterceptionIsInEffectOrWithWhyNot) {
  send(R"({"ranges": ["198.51.100.0/24"]})");
  EXPECT_TRUE(answers_.empty());  // not before the system applied the settings
  // Only the error's text reaches the answer, not its domain or code.
  system_->settingsDone(
      netext::ProviderError{"test", 1, "intercepting flows: Too many open files"});
  EXPECT_EQ(answers_,
            MessageAnswers{qv::unexpected(std::string("intercepting flows: Too many open files"))});

  // The same rules again are asked for again, not taken as in effect.
  const auto asked = system_->applied.size();
  send(R"({"ranges": ["198.51.100.0/24"]})");
  ASSERT_EQ(system_->applied.size(), asked + 1);
  system_->settingsDone();
  EXPECT_EQ(answers_.back(), MessageAnswer(std::nullopt));
  // Rules that need no other interception are answered at once.
  send(R"({"ranges": ["198.51.100.0/24"]})");
  EXPECT_EQ(system_->applied.size(), asked + 1);
  // The third answer arrived without another settingsDone(), since no request was made for it.
  EXPECT_EQ(answers_.size(), 3u);
  EXPECT_EQ(answers_.back(), MessageAnswer(std::nullopt));
}

TEST_F(RulesMessageTest, RangesPastTheCoresBoundAreRefusedWithItsTextAndTheRulesKept) {
  const auto asked = system_->applied.size();
  // One more than the bound. The refusal comes at once and without asking the system, so the whole
  // message is rejected and not cut to size.
  send(ranges_message(1025));
  EXPECT_EQ(answers_,
            MessageAnswers{qv::unexpected(std::string("too many IP ranges (1025; at most 1024)"))});
  EXPECT_EQ(system_->applied.size(), asked);
  EXPECT_TRUE(tcp(kOther, "192.0.2.7"));  // the rules before the message stay

  send(ranges_message(1024));
  ASSERT_EQ(system_->applied.size(), asked + 1);
  EXPECT_EQ(system_->applied.back()->includedNetworkRules.size(), 1024u);
  system_->settingsDone();
  EXPECT_EQ(answers_.back(), MessageAnswer(std::nullopt));
  // This address lies in the last of the 1024 ranges, as 1023 is 3 * 256 + 255, so the list was
  // taken to its end.
  EXPECT_TRUE(tcp(kOther, "10.3.255.9"));
}

TEST_F(TransparentProxyProviderTest, InterceptionFollowsTheTunnelAndTheRules) {
  // The zero prefix covers each address of the family, so port 53 is left out of the interception
  // wherever the server is.
  const std::vector<NetworkRule> kDns = {
      {HostEndpoint{"0.0.0.0", "53"}, 0, NetworkRule::Protocol::Any},
      {HostEndpoint{"::", "53"}, 0, NetworkRule::Protocol::Any}};
  const std::vector<NetworkRule> kEverything = {{std::nullopt, 0, NetworkRule::Protocol::Tcp},
                                                {std::nullopt, 0, NetworkRule::Protocol::Udp}};
  // The index counts the settings requests in order. The exclusions and the remote address must be
  // the same in each, so they are checked here and only the included rules are returned.
  const auto included = [&](std::size_t index) {
    EXPECT_EQ(system_->applied.at(index)->excludedNetworkRules, kDns);
    EXPECT_EQ(system_->applied.at(index)->tunnelRemoteAddress, "127.0.0.1");
    return system_->applied.at(index)->includedNetworkRules;
  };
  start();
  EXPECT_TRUE(included(0).empty());  // no tunnel yet
  link_->tunnelApplied(tunnel());
  // The configured rules hold an app, and an app may connect anywhere, so both protocols are
  // intercepted without a remote.
  EXPECT_EQ(included(1), kEverything);
  message(R"({"ranges": ["192.0.2.0/24", "2001:db8::/32", "nonsense"], "domains": ["x.org"]})");
  // With no app left, the ranges alone are enough, and for TCP only, as ranges don't decide UDP
  // flows. The entry that doesn't parse and the domain add nothing.
  EXPECT_EQ(included(2), (std::vector<NetworkRule>{
                             {HostEndpoint{"192.0.2.0", "0"}, 24, NetworkRule::Protocol::Tcp},
                             {HostEndpoint{"2001:db8::", "0"}, 32, NetworkRule::Protocol::Tcp}}));
  message(R"({"domains": ["example.com"]})");  // domains alone never match here
  EXPECT_TRUE(included(3).empty());
  message(R"({"domains": ["example.com"]})");  // nothing changed: nothing asked
  EXPECT_EQ(system_->applied.size(), 4u);
  // No request since start() was completed, so each change above was asked for while an earlier
  // one was still pending.
  provider_->stop_proxy(netext::StopReason::UserInitiated, [] {});
  link_->tunnelApplied(tunnel("block"));
  EXPECT_EQ(system_->applied.size(), 4u);  // a stopped proxy asks nothing
}

TEST_F(TransparentProxyProviderTest, StopEndsTheRunningRelaysAndFreesThem) {
  start();
  link_->tunnelApplied(tunnel());
  // The test keeps its own pointers to both flows, to read their records and later count who else
  // holds them.
  auto tcpFlow = std::make_shared<FakeTcpFlow>(kChosen, HostEndpoint{"203.0.113.9", "443"});
  auto udpFlow = std::make_shared<FakeUdpFlow>(kChosen);
  ASSERT_TRUE(provider_->handle_new_flow(tcpFlow));
  ASSERT_TRUE(provider_->handle_new_flow(udpFlow));
  // Announced before the poll, because the open of the TCP flow is expected within it.
  system_->connections.at(0)->enter(netext::ConnectionState::Ready);
  queue_.poll();  // both flows open; the relays wait on the app and the remote
  // An io_context that ran out of work counts as stopped, and the poll() after the stop would run
  // nothing without this.
  queue_.restart();
  ASSERT_TRUE(tcpFlow->record.opened);
  ASSERT_TRUE(udpFlow->record.opened);
  std::weak_ptr<TransparentProxyProvider> weak = provider_;

  provider_->stop_proxy(netext::StopReason::UserInitiated, [] {});
  // The relays leave the count within stop_proxy() itself, while the closing of the flows is
  // checked only after the next poll.
  EXPECT_EQ(provider_->relayCount(), 0u);
  // Flows still reach it until the system has removed the interception: none is taken.
  EXPECT_FALSE(provider_->handle_new_flow(
      std::make_shared<FakeTcpFlow>(kChosen, HostEndpoint{"203.0.113.9", "443"})));
  EXPECT_FALSE(provider_->handle_new_flow(std::make_shared<FakeUdpFlow>(kChosen)));
  EXPECT_EQ(provider_->relayCount(), 0u);
  queue_.poll();
  EXPECT_TRUE(tcpFlow->record.readClosed.has_value());
  EXPECT_TRUE(tcpFlow->record.writeClosed.has_value());
  EXPECT_TRUE(udpFlow->record.readClosed.has_value());
  // Cancelled exactly once, and its handler dropped; a handler left behind could keep the relay
  // alive through the connection.
  EXPECT_EQ(system_->connections.at(0)->cancels, 1);
  EXPECT_FALSE(system_->connections.at(0)->hasHandler());
  // Completions the flows and the connection still hold keep nothing alive.
  provider_.reset();
  // Expires only if no relay, link or pending handler still owns the provider. A use count of 1
  // means that just the test's own pointer to the flow is left.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(tcpFlow.use_count(), 1);
  EXPECT_EQ(udpFlow.use_count(), 1);
}

TEST_F(TransparentProxyProviderTest, OnlyAStartedProxyIsCancelledByTheUsersStop) {
  provider_->start_proxy(std::nullopt, [](auto) {});
  // The start fails here, so the user's stop that follows has no running proxy to cancel. The same
  // provider can still be started afterwards.
  system_->settingsDone(netext::ProviderError{"test", 1, "refused"});
  link_->tunnelEnded(true);
  EXPECT_EQ(system_->cancels, 0);
  start();
  link_->tunnelApplied(tunnel());
  // The argument separates the user's stop from other ends of the tunnel; with false the proxy
  // keeps running.
  link_->tunnelEnded(false);
  EXPECT_EQ(system_->cancels, 0);
  link_->tunnelEnded(true);
  EXPECT_EQ(system_->cancels, 1);
  provider_->stop_proxy(netext::StopReason::UserInitiated, [] {});
  // After stop_proxy() the link may still report the user's stop, but the count must not rise a
  // second time.
  link_->tunnelEnded(true);
  EXPECT_EQ(system_->cancels, 1);
}

}  // namespace
}  // namespace qv::tunnel_extension
