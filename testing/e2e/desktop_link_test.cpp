// The desktop app's link and native VPN layer against the real tunnel extension: the layer
// follows the system VPN service's status, the link asks the core and passes its events on.

#include <gmock/gmock.h>
#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "product_world.hpp"
#include "qv/desktop_link/link.hpp"
#include "qv/native_vpn/native_bridge.hpp"
#include "qv/native_vpn/service_native_vpn.hpp"
#include "recording_sink.hpp"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using desktop_link::Link;
using desktop_link::LinkError;
using netext::VpnStatus;

class DesktopLinkWorld : public ProductWorld {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProductWorld::SetUp());
    native_ = std::make_shared<native_vpn::ServiceNativeVpn>(asio::make_strand(io_.get_executor()),
                                                             clock_, socket_path(),
                                                             [] { return std::string(kToken); });
    window_ = std::make_shared<desktop_link::RecordingSink>();
    link_ = std::make_shared<Link>(std::make_shared<native_vpn::NativeBridge>(native_),
                                   directory_ / "vpn-link.json", window_, clock_);
    native_->init(
        [this](std::int32_t kind, std::int32_t code, const std::optional<std::string>& m) {
          const auto status = native_vpn::native_status_from(kind, code, m);
          link_->on_native_status(status);
          if (kind != 0) return;
          std::lock_guard lock(mutex_);
          reported_.push_back(native_vpn::vpn_status_from_code(code));
        });
    runner_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // The link's bridge holds the layer too; with both gone the layer stops following.
    link_.reset();
    native_.reset();
    work_.reset();
    io_.stop();
    if (runner_.joinable()) runner_.join();
    ProductWorld::TearDown();
  }

  template <class T>
  T on_run_time(asio::awaitable<T> operation) {
    auto future = asio::co_spawn(io_, std::move(operation), asio::use_future);
    EXPECT_EQ(future.wait_for(120s), std::future_status::ready);
    return future.get();
  }

  std::vector<VpnStatus> reported() {
    std::lock_guard lock(mutex_);
    return reported_;
  }

  // Waits until the layer reported `status` after `after` earlier reports.
  void wait_for_report(VpnStatus status, std::size_t after = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    for (;;) {
      const auto now = reported();
      if (std::find(now.begin() + static_cast<std::ptrdiff_t>(std::min(after, now.size())),
                    now.end(), status) != now.end()) {
        return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << extension_log();
      std::this_thread::sleep_for(50ms);
    }
  }

  // Starts the tunnel through the bridge and asks the core until it is connected.
  void connect_through_the_bridge() {
    const Json options = {{"connect", {{"location", kLocation}, {"token", kToken}}}};
    const Json profile = {{"settings", Json{{"kill_switch", false}}.dump()}};
    auto started = on_run_time(link_->bridge().start(options.dump(), profile.dump()));
    ASSERT_TRUE(started.has_value()) << started.error().text();
    ASSERT_NO_FATAL_FAILURE(wait_for_report(VpnStatus::Connected));
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    for (;;) {
      auto answer = on_run_time(link_->request(ipc::request::GetState{}));
      if (answer && std::holds_alternative<ipc::response::State>(*answer) &&
          std::holds_alternative<ipc::tunnel_state::Connected>(
              std::get<ipc::response::State>(*answer).state)) {
        return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << extension_log();
      std::this_thread::sleep_for(200ms);
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  base::SteadyClock clock_;
  std::shared_ptr<native_vpn::ServiceNativeVpn> native_;
  std::shared_ptr<desktop_link::RecordingSink> window_;
  std::shared_ptr<Link> link_;
  std::thread runner_;
  std::mutex mutex_;
  std::vector<VpnStatus> reported_;
};

TEST_F(DesktopLinkWorld, StartThroughTheBridgeThenTheCoresEventsReachTheWindowInOrder) {
  ASSERT_NO_FATAL_FAILURE(connect_through_the_bridge());
  const auto statuses = reported();
  const auto connecting = std::find(statuses.begin(), statuses.end(), VpnStatus::Connecting);
  EXPECT_NE(connecting, statuses.end());
  EXPECT_NE(std::find(connecting, statuses.end(), VpnStatus::Connected), statuses.end());

  auto statistics = on_run_time(link_->request(ipc::request::GetStatistics{}));
  ASSERT_TRUE(statistics.has_value()) << statistics.error().text();
  ASSERT_TRUE(std::holds_alternative<ipc::response::Statistics>(*statistics));
  EXPECT_TRUE(std::get<ipc::response::Statistics>(*statistics).statistics.session.has_value());

  // Every event of the core reached the window in the order it came, and the last state
  // event is the link's state.
  std::optional<ipc::TunnelState> last_state;
  std::size_t events = 0;
  for (const auto& emitted : window_->events()) {
    ASSERT_EQ(emitted.name, desktop_link::kServiceEvent);
    auto event = json::from_text<ipc::Event>(emitted.payload);
    ASSERT_TRUE(event.has_value()) << emitted.payload;
    ++events;
    if (auto* changed = std::get_if<ipc::event::StateChanged>(&*event)) last_state = changed->state;
  }
  EXPECT_GT(events, 0u);
  ASSERT_TRUE(last_state.has_value());
  EXPECT_TRUE(std::holds_alternative<ipc::tunnel_state::Connected>(*last_state));
  EXPECT_EQ(link_->lock_state()->tunnel_state, last_state);
}

TEST_F(DesktopLinkWorld, ExtensionKilledMidRequestThenRestarted) {
  ASSERT_NO_FATAL_FAILURE(connect_through_the_bridge());
  // The extension stops answering; the request waits until the process is gone.
  ASSERT_EQ(::kill(extension_->pid(), SIGSTOP), 0);
  auto pending = asio::co_spawn(io_, link_->request(ipc::request::GetState{}), asio::use_future);
  std::this_thread::sleep_for(300ms);
  const std::size_t before = reported().size();
  ASSERT_NO_FATAL_FAILURE(kill_extension());
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto outcome = pending.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), LinkError(LinkError::NotConnected{}));

  ASSERT_NO_FATAL_FAILURE(wait_for_report(VpnStatus::Invalid, before));
  EXPECT_EQ(link_->lock_state()->tunnel_status, VpnStatus::Invalid);
  auto refused = on_run_time(link_->request(ipc::request::GetState{}));
  EXPECT_EQ(refused.error(), LinkError(LinkError::NotConnected{}));

  // Restarted on its state folder, the service is followed again within the pause.
  const std::size_t gone = reported().size();
  ASSERT_NO_FATAL_FAILURE(start_extension());
  // The status may move on while the tunnel resumes: wait until the last report is the
  // service's status of the moment.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const auto now = reported();
    if (now.size() > gone && now.back() == service_status() &&
        link_->lock_state()->tunnel_status == now.back()) {
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << extension_log();
    std::this_thread::sleep_for(100ms);
  }
}

TEST_F(DesktopLinkWorld, AUserTheServiceDoesNotAllowIsDeniedThroughTheNativeLayer) {
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  const VpnStatus before = service_status();
  const auto refused = run_as(kNobody, kNogroup, {QV_NATIVE_START_PROBE, socket_path().native()});
  EXPECT_EQ(refused.status, 2) << refused.text;
  EXPECT_THAT(refused.text, ::testing::HasSubstr("denied: the VPN permission was not given"));
  EXPECT_THAT(extension_log(), ::testing::HasSubstr("refused a caller: uid 65534"));
  // Nothing was saved or started for the refused user.
  EXPECT_EQ(service_status(), before);
}

}  // namespace
}  // namespace qv::e2e
