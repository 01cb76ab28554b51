#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "offer_support.hpp"
#include "qv/openvpn/profile.hpp"
#include "qv/vpn/enrollment.hpp"

namespace qv::openvpn {

// A service world and the OpenVPN offer its service made for a fresh enrollment: where every
// test against the world's openvpn servers starts. Skipped where no world can be made.
class OfferWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = world::unavailable()) GTEST_SKIP() << *reason;
    auto made = world::ServiceWorld::create();
    ASSERT_TRUE(made.has_value()) << made.error();
    world_ = std::move(*made);
    auto enrollment = vpn::openvpn_enrollment();
    ASSERT_TRUE(enrollment.has_value());
    enrollment_ = std::move(*enrollment);
    std::tie(offer_, mtu_) = openvpn_offer(*world_, enrollment_->certificate_request);
  }

  // The final profile text, key included, for `port` over UDP or TCP, built from the offer as
  // the adapter builds it, with that port the only one offered; empty (and a test failure)
  // when it cannot be built.
  std::string profile(std::uint16_t port, bool tcp) const {
    api::Transport::OpenVpn offer = offer_;
    (tcp ? offer.tcp_ports : offer.udp_ports) = {port};
    const auto config =
        build_config(vpn::ProtocolDescriptor::for_step({offer}, enrollment_->key.view(), port, tcp),
                     mtu_, std::chrono::seconds(10));
    EXPECT_TRUE(config.has_value()) << config.error().text();
    if (!config) return {};
    const auto content = config->content();
    EXPECT_TRUE(content.has_value());
    return content ? std::string(content->view()) : std::string();
  }

  std::unique_ptr<world::ServiceWorld> world_;
  std::optional<vpn::Enrollment> enrollment_;
  api::Transport::OpenVpn offer_;
  std::uint16_t mtu_ = 0;
};

}  // namespace qv::openvpn
