/*
 * Drives the split proxy through the same service socket as the packet tunnel and checks that the
 * two stay separate. Each test saves a configuration, starts the proxy and polls until it is
 * Connected before it acts, because a start does not wait for the proxy to be up. The fake proxy
 * and the fake interceptions are shared with the service, so the tests read and change them only
 * under their mutexes.
 */
#include <gtest/gtest.h>

#include <thread>

#include "service_fixture.hpp"

namespace qv::netext::testing {
namespace {

TunnelConfiguration split_configuration() {
  TunnelConfiguration configuration;
  configuration.provider_configuration = {{"split", R"({"apps":[]})"}};
  configuration.description = "Quorvel Split Tunnel";
  // A configuration that is not enabled is refused at start, so this must be set for the tests to
  // connect.
  configuration.enabled = true;
  return configuration;
}

class SplitProxyServiceTest : public ServiceTest {
 protected:
  // Uses the same socket as the inherited client_ and differs from it only in the kind, which is
  // what selects the configuration and session it acts on.
  VpnServiceClient split_{socket_path(), ConfigurationKind::SplitProxy};

  // Waits (bounded) until the split proxy reports `status`.
  bool split_reaches(VpnStatus status) {
    // The limit is 20 seconds of real time, polled every 5 ms. A status request that fails counts
    // as not there yet, not as a failure.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
      auto report = split_.status();
      if (report && report->status == status) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST_F(SplitProxyServiceTest, TheSplitProxyHasAConfigurationAndAStatusOfItsOwn) {
  auto saved = split_.save_configuration(split_configuration());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(split_.load_configuration(), stored(split_configuration()));
  EXPECT_EQ(client_.load_configuration(), stored(std::nullopt));
  EXPECT_EQ(split_.status()->status, VpnStatus::Disconnected);
  EXPECT_EQ(client_.status()->status, VpnStatus::Invalid);

  ASSERT_TRUE(split_.start(std::nullopt));
  ASSERT_TRUE(split_reaches(VpnStatus::Connected));
  EXPECT_EQ(client_.status()->status, VpnStatus::Invalid);
  {
    std::lock_guard lock(interceptions_->mutex);
    EXPECT_EQ(interceptions_->created, 1);
    EXPECT_EQ(interceptions_->applied.size(), 1u);
  }
  const std::vector<std::uint8_t> rules = {'{', '}'};
  auto reply = split_.send_message(rules);
  ASSERT_TRUE(reply) << reply.error();
  // The result has two layers: the request succeeded, and the proxy gave no reply data.
  EXPECT_EQ(*reply, std::nullopt);
  {
    std::lock_guard lock(proxy_->mutex);
    EXPECT_EQ(proxy_->messages, std::vector<std::vector<std::uint8_t>>{rules});
    EXPECT_EQ(proxy_->system->provider_configuration(),
              split_configuration().provider_configuration);
  }
  // A message to the packet tunnel does not reach the proxy.
  EXPECT_FALSE(client_.send_message(rules));

  ASSERT_TRUE(split_.stop());
  ASSERT_TRUE(split_reaches(VpnStatus::Disconnected));
  std::lock_guard lock(interceptions_->mutex);
  EXPECT_EQ(interceptions_->destroyed, 1);
}

TEST_F(SplitProxyServiceTest, AMessageWhoseInterceptionFailsIsAnsweredWithTheFailure) {
  ASSERT_TRUE(split_.save_configuration(split_configuration()));
  ASSERT_TRUE(split_.start(std::nullopt));
  ASSERT_TRUE(split_reaches(VpnStatus::Connected));
  {
    std::lock_guard lock(interceptions_->mutex);
    // Set only after the proxy is connected, so the start's own interception succeeds and the
    // message is the first to meet the refusal.
    interceptions_->refusal = "intercepting flows: Too many open files";
  }
  const std::vector<std::uint8_t> rules = {'{', '}'};
  auto refused = split_.send_message(rules);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "intercepting flows: Too many open files");
  {
    std::lock_guard lock(interceptions_->mutex);
    interceptions_->refusal.reset();
  }
  // The refusal did not end the session: the same rules are accepted once the interception works
  // again.
  EXPECT_TRUE(split_.send_message(rules));
}

TEST_F(SplitProxyServiceTest, AProxyThatCancelsItselfEnds) {
  ASSERT_TRUE(split_.save_configuration(split_configuration()));
  ASSERT_TRUE(split_.start(std::nullopt));
  ASSERT_TRUE(split_reaches(VpnStatus::Connected));
  // The pointer is copied out under the lock and used after it, so cancel_proxy runs without the
  // test holding the mutex. The copy also keeps the object alive for the late calls at the end.
  std::shared_ptr<ProxySystem> system;
  {
    std::lock_guard lock(proxy_->mutex);
    system = proxy_->system;
  }
  system->cancel_proxy(std::nullopt);
  ASSERT_TRUE(split_reaches(VpnStatus::Disconnected));
  {
    std::lock_guard lock(proxy_->mutex);
    EXPECT_EQ(proxy_->stops, 1);
  }
  // Once the session has ended, its system does nothing more.
  system->cancel_proxy(std::nullopt);
  // The completion fails the test if it runs, so late settings must be dropped without an answer.
  system->set_proxy_network_settings(ProxyNetworkSettings{}, [](auto) { ADD_FAILURE(); });
}

}  // namespace
}  // namespace qv::netext::testing
