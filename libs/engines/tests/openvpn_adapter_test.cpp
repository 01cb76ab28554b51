#include "qv/engines/openvpn_adapter.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <thread>

#include "scripted_protocol.hpp"

namespace qv::engines {
namespace {

namespace script = openvpn_core::script;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;
constexpr std::string_view kCa = "-----BEGIN CERTIFICATE-----\nQ0E=\n-----END CERTIFICATE-----";
constexpr std::string_view kKey = "-----BEGIN PRIVATE KEY-----\nS0VZ\n-----END PRIVATE KEY-----";

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Gives every establish a new descriptor (a pipe's end) and keeps it in the slot as the core's
// platform does: the one replaced is closed.
class PipePlatform final : public openvpn::Platform {
 public:
  explicit PipePlatform(openvpn::DescriptorSlot slot) : slot_(std::move(slot)) {
    if (::pipe2(ends_, O_CLOEXEC) != 0) ends_[0] = ends_[1] = -1;
  }
  ~PipePlatform() override {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  Result<int, openvpn::IoError> establish(const openvpn::TunnelSettings&) override {
    const int descriptor = ::dup(ends_[0]);
    if (const int replaced = slot_->exchange(descriptor); replaced >= 0) ::close(replaced);
    return descriptor;
  }
  bool protect(int) override { return true; }
  std::string tun_name(int) override { return ""; }  // a pipe, not a TUN device

 private:
  openvpn::DescriptorSlot slot_;
  int ends_[2];
};

vpn::ProtocolDescriptor target(std::string_view key = kKey) {
  api::Transport::OpenVpn offer{"10.99.0.4",      {1194},           {443},    std::string(kCa),
                                std::string(kCa), std::string(kCa), "local-1"};
  return vpn::ProtocolDescriptor::for_step({offer}, key, 1194, false);
}

class OpenVpnAdapterTest : public ::testing::Test {
 protected:
  ~OpenVpnAdapterTest() override { script::reset(); }

  vpn::ProtocolStart start(vpn::ProtocolDescriptor descriptor = target(), std::uint32_t mtu = 1500,
                           vpn::TunnelCallback hook = {}) {
    api::Endpoint endpoint;
    endpoint.mtu = mtu;
    if (!hook) {
      hook = [this](std::optional<int> descriptor) -> vpn::Result<void> {
        hooked.push_back(descriptor);
        return {};
      };
    }
    auto outcome = std::make_shared<std::optional<vpn::ProtocolStart>>();
    asio::co_spawn(context, adapter.start(std::move(descriptor), {{}, endpoint, std::move(hook)}),
                   [outcome](std::exception_ptr error, vpn::ProtocolStart value) {
                     if (error) std::rethrow_exception(error);
                     outcome->emplace(std::move(value));
                   });
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!*outcome && std::chrono::steady_clock::now() < deadline) {
      context.restart();
      context.run_for(10ms);
    }
    EXPECT_TRUE(*outcome) << "the start did not end";
    return *outcome ? std::move(**outcome)
                    : vpn::ProtocolStart(unexpected(vpn::Error::Cancelled{}));
  }

  static std::string error_text(const vpn::ProtocolStart& started) {
    return started ? "(connected)" : started.error().text();
  }

  // Waits until `done` holds (at most kWait).
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  asio::io_context context;
  std::vector<std::optional<int>> hooked;
  OpenVpnAdapter adapter{[](openvpn::DescriptorSlot slot) -> std::shared_ptr<openvpn::Platform> {
    return std::make_shared<PipePlatform>(std::move(slot));
  }};
};

TEST_F(OpenVpnAdapterTest, StartFailuresHaveTheirTexts) {
  using script::Emit;
  auto without_establish = script::connects();
  std::erase_if(without_establish,
                [](const script::Step& s) { return std::holds_alternative<script::Establish>(s); });
  struct Case {
    const char* name;
    std::optional<script::Script> script;  // none: the library's stand-in
    std::uint32_t mtu;
    std::string_view key;
    const char* error;
  };
  const Case cases[] = {
      {"MTU 65536", script::Script{}, 65536, kKey, "invalid OpenVPN MTU"},
      {"no device key", script::Script{}, 1500, "", "the OpenVPN device key is missing"},
      {"MTU 65535 passes its own check, not the profile's", script::Script{}, 65535, kKey,
       "the OpenVPN profile is invalid"},
      {"the core rejects the profile", script::Script{.reject_profile = true}, 1500, kKey,
       "OpenVPN could not start"},
      {"CONNECTED before any establish", script::Script{.steps = without_establish}, 1500, kKey,
       "OpenVPN connected without a tunnel interface"},
      {"AUTH_FAILED", script::Script{.steps = {Emit{"AUTH_FAILED", true, true}}}, 1500, kKey,
       "OpenVPN authentication failed"},
      {"a rejected certificate", script::Script{.steps = {Emit{"CERT_VERIFY_FAIL", true, true}}},
       1500, kKey, "the OpenVPN server certificate was rejected"},
      {"RECONNECTING", script::Script{.steps = {Emit{"RECONNECTING"}}}, 1500, kKey,
       "the OpenVPN connection was lost"},
      {"a clean end", script::Script{.until_stopped = false}, 1500, kKey, "OpenVPN disconnected"},
      {"an error, then the end",
       script::Script{.steps = {Emit{"TLS_ERROR", true, false}}, .until_stopped = false}, 1500,
       kKey, "OpenVPN could not connect"},
      {"the library's own protocol with a test offer", std::nullopt, 1500, kKey,
       "OpenVPN could not connect"},
  };
  const auto before = open_descriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script) {
      script::install(*c.script);
    } else {
      script::reset();
    }
    EXPECT_EQ(error_text(start(target(c.key), c.mtu)), c.error);
  }
  EXPECT_TRUE(hooked.empty());
  // Failed starts release their sessions in the background, descriptors included.
  EXPECT_TRUE(eventually([&] { return open_descriptors() == before; }))
      << open_descriptors() << " open, " << before << " before";
}

TEST_F(OpenVpnAdapterTest, TheHookSeesTheTunnelAndItsErrorFailsTheStart) {
  script::install({.steps = script::connects()});
  const auto refused =
      start(target(), 1500, [](std::optional<int> descriptor) -> vpn::Result<void> {
        EXPECT_TRUE(descriptor && *descriptor >= 0);
        return unexpected(vpn::Error::Setup{"duplicating the utun descriptor: EMFILE"});
      });
  EXPECT_EQ(error_text(refused), "duplicating the utun descriptor: EMFILE");
}

TEST_F(OpenVpnAdapterTest, RunningFollowsTheSessionAndStopsOnce) {
  const auto before = open_descriptors();
  auto steps = script::connects();
  // A second establish in the same session replaces the first descriptor.
  steps.insert(steps.begin() + 7, script::Establish{});
  steps.push_back(script::Traffic{700, 300, 0});
  script::install({.steps = steps});
  auto started = start();
  ASSERT_TRUE(started) << error_text(started);
  auto& tunnel = **started;
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(tunnel.state(), vpn::kTunnelConnected);
  EXPECT_EQ(tunnel.interface(), "");  // a pipe, not a TUN device
  EXPECT_EQ(tunnel.ipv4_address()->to_string(), "10.8.0.2");
  EXPECT_TRUE(eventually([&] { return tunnel.counters()->rx_bytes == 700; }));
  EXPECT_EQ(tunnel.counters()->tx_bytes, 300u);
  EXPECT_EQ(tunnel.counters()->last_handshake, std::nullopt);

  EXPECT_TRUE(tunnel.stop());
  EXPECT_TRUE(tunnel.stop());
  EXPECT_EQ(tunnel.state(), vpn::kTunnelEnded);
  EXPECT_EQ(error_text(unexpected(tunnel.counters().error())), "the OpenVPN tunnel is stopped");
  EXPECT_TRUE(eventually([&] { return open_descriptors() == before; }))
      << open_descriptors() << " open, " << before << " before";
}

TEST_F(OpenVpnAdapterTest, ALostConnectionAfterTheStartFailsTheTunnel) {
  auto steps = script::connects();
  steps.push_back(script::Emit{"RECONNECTING"});
  script::install({.steps = steps});
  auto started = start();
  ASSERT_TRUE(started) << error_text(started);
  EXPECT_TRUE(eventually([&] { return (*started)->state() == vpn::kTunnelFailed; }));
}

}  // namespace
}  // namespace qv::engines
