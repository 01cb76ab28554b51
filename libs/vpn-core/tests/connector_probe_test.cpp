#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <vector>

#include "log_capture.hpp"
#include "qv/base/log.hpp"
#include "qv/vpn_core/tunnel_probe.hpp"
#include "qv/vpn_core/wireguard_engine.hpp"

namespace qv::vpn_core {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

// A host whose TUN calls fail as they do for a descriptor that is no TUN.
class NoTun final : public host::Tun {
 public:
  Result<std::string, std::string> tun_name(int) override {
    return unexpected(std::string("Inappropriate ioctl for device"));
  }
  Result<void, std::string> bind_to_device(int, const std::string&) override {
    ADD_FAILURE() << "bound without a name";
    return {};
  }
};

TEST(ConnectorProbe, InternetChecksum) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint16_t checksum;
  };
  const std::vector<Case> cases = {
      // The worked example of RFC 1071: the sum 0xddf2, complemented.
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x220d},
      // An odd last byte is padded with zero.
      {{0x01}, 0xfeff},
      {{}, 0xffff},
      // Carries fold back into the low 16 bits.
      {{0xff, 0xff, 0x00, 0x01}, 0xfffe},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe::internet_checksum(c.bytes), c.checksum);
  }
}

TEST(ConnectorProbe, EchoRequestBytes) {
  const auto request = probe::echo_request(0x1234);
  EXPECT_THAT(request, ElementsAreArray<std::uint8_t>(
                           {8, 0, 0xe5, 0xca, 0x12, 0x34, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  // A correct checksum makes the sum over the whole message come out as zero.
  EXPECT_EQ(probe::internet_checksum(request), 0);
  EXPECT_EQ(probe::internet_checksum(probe::echo_request(0xffff)), 0);
}

std::vector<std::uint8_t> datagram(std::uint8_t first, std::size_t header, std::uint8_t type,
                                   std::size_t after_header = 8) {
  std::vector<std::uint8_t> bytes(header + after_header, 0);
  bytes[0] = first;
  if (header < bytes.size()) bytes[header] = type;
  return bytes;
}

TEST(ConnectorProbe, OnlyEchoRepliesCount) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool reply;
  };
  auto options_header = datagram(0x46, 24, 0);
  options_header[20] = 8;  // where a parser ignoring the header length would look
  const std::vector<Case> cases = {
      {"an echo reply", datagram(0x45, 20, 0), true},
      {"an echo reply after header options", options_header, true},
      {"an echo request", datagram(0x45, 20, 8), false},
      {"destination unreachable", datagram(0x45, 20, 3), false},
      {"one byte short of the ICMP header", datagram(0x45, 20, 0, 7), false},
      {"an IPv6 version nibble", datagram(0x65, 20, 0), false},
      {"a header longer than the datagram", datagram(0x4f, 20, 0, 20), false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe::is_echo_reply(c.bytes), c.reply) << c.name;
  }
}

TEST(ConnectorProbe, ReceiveTimeoutInWholeMillisecondsCapped) {
  EXPECT_EQ(probe::receive_timeout_ms(std::chrono::seconds(3'000'000)), 2147483647);
  EXPECT_EQ(probe::receive_timeout_ms(2s), 2000);
  EXPECT_EQ(probe::receive_timeout_ms(1500ms + 999999ns), 1500);
  // Zero would mean no time-out at all.
  EXPECT_EQ(probe::receive_timeout_ms(0ns), 1);
  EXPECT_EQ(probe::receive_timeout_ms(999us), 1);
}

TEST(ConnectorProbe, ADescriptorThatIsNotATunIsLoggedAndCountsAsAnswered) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  base::log::Capture log;

  NoTun tun;
  EXPECT_TRUE(probe::ping(tun, fd, asio::ip::make_address_v4("10.0.0.2"),
                          asio::ip::make_address_v4("10.0.0.1"), 2s));

  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::log::Level::warn);
  EXPECT_TRUE(records[0].message.starts_with("probing the tunnel: ")) << records[0].message;
  // The caller's descriptor stays open.
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);
  ::close(fd);
}

TEST(ConnectorEngineCarry, WithoutATesslineClientTheStepFails) {
  WireGuardEngine engine(std::make_shared<NoTun>(), 0);
  asio::io_context context;
  std::optional<vpn::Result<std::unique_ptr<StealthClient>>> carried;
  asio::co_spawn(context,
                 engine.carry(api::StealthTransport{"203.0.113.5:443", "h", "/", "t"},
                              *tunnel::SocketAddress::parse("203.0.113.5:443"), 15s),
                 [&](std::exception_ptr, vpn::Result<std::unique_ptr<StealthClient>> result) {
                   carried.emplace(std::move(result));
                 });
  context.run();

  ASSERT_TRUE(carried.has_value());
  ASSERT_FALSE(carried->has_value());
  EXPECT_EQ(carried->error(), vpn::Error(vpn::Error::Stealth{
                                  vpn::StealthError{"Tessline is not available in this build"}}));
}

TEST(ConnectorEngineCarry, TheClientsErrorBecomesStealth) {
  WireGuardEngine engine(
      std::make_shared<NoTun>(), 0,
      [](api::StealthTransport, tunnel::SocketAddress, base::Clock::Duration budget)
          -> asio::awaitable<Result<std::unique_ptr<StealthClient>, vpn::StealthError>> {
        EXPECT_EQ(budget, 15s);
        co_return unexpected(vpn::StealthError{"timed out"});
      });
  asio::io_context context;
  std::optional<vpn::Result<std::unique_ptr<StealthClient>>> carried;
  asio::co_spawn(context,
                 engine.carry(api::StealthTransport{"203.0.113.5:443", "h", "/", "t"},
                              *tunnel::SocketAddress::parse("203.0.113.5:443"), 15s),
                 [&](std::exception_ptr, vpn::Result<std::unique_ptr<StealthClient>> result) {
                   carried.emplace(std::move(result));
                 });
  context.run();

  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(carried->error(), vpn::Error(vpn::Error::Stealth{vpn::StealthError{"timed out"}}));
}

}  // namespace
}  // namespace qv::vpn_core
