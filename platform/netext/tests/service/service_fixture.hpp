/*
 * Runs a real VPN service in the test process with its surroundings replaced by fakes, and reaches
 * it through a client on a Unix socket. Each test gets its own temporary folder and a service
 * started in SetUp. The fakes write to records shared with the fixture, so a test can inspect them
 * even after service_ is reset and started again on the same state. A tunnel test saves a
 * configuration, asks for a start, waits until the provider was called and only then completes
 * that start through the probe.
 */
#pragma once

// A service on a temporary folder with the fake provider, fake networks and a virtual
// clock, and a client of it.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fake_code_verifier.hpp"
#include "fakes.hpp"
#include "qv/netext/client.hpp"
#include "qv/netext/code_verifier.hpp"
#include "qv/netext/service_host.hpp"
#include "virtual_clock.hpp"

namespace qv::netext::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = "/tmp/qv-service-XXXXXX";
    // mkdtemp fills in the X characters in place and creates the folder with mode 0700, which the
    // chmod below then widens.
    path_ = ::mkdtemp(pattern.data());
    ::chmod(path_.c_str(), 0755);  // reachable by the other user of the peer tests
  }
  ~TempFolder() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// What load_configuration gives for `configuration`.
using Loaded = Result<std::optional<TunnelConfiguration>, std::string>;
// The value converts to a successful result, so stored(std::nullopt) means that loading worked and
// found nothing, not that it failed.
inline Loaded stored(std::optional<TunnelConfiguration> configuration) {
  return configuration;
}

inline TunnelConfiguration packet_tunnel_configuration() {
  TunnelConfiguration configuration;
  // The settings value is a text that itself contains JSON, not a nested object.
  configuration.provider_configuration = {{"settings", R"({"protocol":"wireguard"})"}};
  configuration.description = "Quorvel VPN";
  configuration.enabled = true;
  return configuration;
}

class ServiceTest : public ::testing::Test {
 protected:
  // The client is built before any service exists and stays the same across restarts. It needs
  // folder_ to be ready, which holds because folder_ is declared first.
  ServiceTest() : client_(socket_path()) {}

  void SetUp() override { start_service(); }

  std::filesystem::path socket_path() const { return folder_.path() / "run" / "vpn.sock"; }
  std::filesystem::path state_dir() const { return folder_.path() / "state"; }

  // A fresh set each time, so a test can change single fields and pass the result to
  // start_service.
  ServiceOptions options() const {
    ServiceOptions options;
    options.socket_path = socket_path();
    options.state_dir = state_dir();
    options.start_timeout = std::chrono::seconds(60);
    options.provider = fake_provider_factory(probe_);
    options.split_proxy = fake_proxy_factory(proxy_);
    return options;
  }

  void start_service() { start_service(options()); }
  void start_service(ServiceOptions service_options) {
    // A test that expects the start to fail calls try_start_service itself, since this helper
    // reports any error as a test failure.
    auto started = try_start_service(std::move(service_options));
    ASSERT_TRUE(started) << started.error();
    service_ = std::move(*started);
  }
  Result<std::unique_ptr<SystemVpnService>, std::string> try_start_service(
      ServiceOptions service_options) {
    // The lambdas copy the shared pointers, so a fake and the fixture refer to the same record.
    // The clock is passed as a plain pointer and must outlive the service.
    ServiceHost host{
        .make_network = [record = network_](const TunnelNetworkOptions&)
            -> Result<std::unique_ptr<TunnelNetwork>, std::string> {
          return std::make_unique<FakeNetwork>(record);
        },
        .clock = &clock_,
        .stop_timeout = std::chrono::seconds(30),
        .watch_sleep = [this](SleepHandlers handlers) -> std::unique_ptr<SleepWatcher> {
          sleep_ = std::move(handlers);
          return std::make_unique<SleepWatcher>();
        },
        .restore_network = {},
        .make_interception = [record = interceptions_](FlowHandler)
            -> Result<std::unique_ptr<Interception>, std::string> {
          return std::make_unique<FakeInterception>(record);
        },
        .code_verifier = std::make_shared<FakeCodeVerifier>(),
        .watch_path = [paths = paths_](PathMonitor::Handler handler)
            -> Result<std::unique_ptr<PathMonitor>, std::string> {
          return std::make_unique<FakePathMonitor>(paths, std::move(handler));
        },
        .hold_block = [blocks = blocks_](
                          const TunnelNetworkOptions&,
                          const std::optional<HeldBlock>& block) -> Result<void, std::string> {
          blocks->record(block);
          return {};
        },
    };
    return start_system_vpn_service(std::move(service_options), std::move(host));
  }

  std::unique_ptr<StatusFollower> follow() {
    auto follower = client_.follow_status();
    EXPECT_TRUE(follower) << follower.error();
    return follower ? std::move(*follower) : nullptr;
  }

  // Reads changes until `status` comes; the report that brought it.
  static StatusReport expect_status(StatusFollower& follower, VpnStatus status) {
    // Other statuses on the way are skipped. If the stream fails first, the test is marked as
    // failed and an empty report is returned, so the caller goes on.
    for (;;) {
      auto report = follower.next();
      if (!report) {
        ADD_FAILURE() << "no status " << status_name(status) << ": " << report.error();
        return {};
      }
      if (report->status == status) return *report;
    }
  }

  // Saves a configuration, starts, and waits until the provider was asked to start.
  void start_tunnel(std::optional<nlohmann::json> options = std::nullopt) {
    ASSERT_TRUE(client_.save_configuration(packet_tunnel_configuration()));
    // The probe keeps its calls across restarts, so the wait counts from here: with 2 calls
    // recorded, it waits for the third.
    const std::size_t calls = probe_->calls().size();
    auto started = client_.start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    probe_->wait_for_calls(calls + 1);
  }

  // A connected tunnel, and a follower that has seen it connect.
  std::unique_ptr<StatusFollower> connect() {
    // Following begins before the start, so the change to connected cannot be missed.
    auto follower = follow();
    start_tunnel();
    probe_->complete_start();
    expect_status(*follower, VpnStatus::Connected);
    return follower;
  }

  // Members are destroyed in reverse order, so the client and the service go before the records,
  // the clock and the folder that the service uses. Keep service_ below them.
  TempFolder folder_;
  base::VirtualClock clock_;
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::shared_ptr<NetworkRecord> network_ = std::make_shared<NetworkRecord>();
  std::shared_ptr<InterceptionRecord> interceptions_ = std::make_shared<InterceptionRecord>();
  std::shared_ptr<ProxyRecord> proxy_ = std::make_shared<ProxyRecord>();
  std::shared_ptr<PathFeed> paths_ = std::make_shared<PathFeed>();
  std::shared_ptr<BlockRecord> blocks_ = std::make_shared<BlockRecord>();
  SleepHandlers sleep_;  // what the service's sleep watcher was given
  std::unique_ptr<SystemVpnService> service_;
  VpnServiceClient client_;
};

}  // namespace qv::netext::testing
