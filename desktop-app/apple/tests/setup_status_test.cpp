/*
 * Checks, as exact JSON text, the single service-status event emitted before a report has arrived:
 * not connected, loading given as the error, setup starting and the extension permission null.
 */
#include "qv/desktop_vpn/setup_status.hpp"

#include <gmock/gmock.h>

#include "vpn_test_support.hpp"

namespace qv::apple {
namespace {

using testing::VpnFixture;

class SetupStatusTest : public VpnFixture {};

TEST_F(SetupStatusTest, BeforeAnyReportTheConfigurationIsLoading) {
  link::emit_service_status(*link);
  EXPECT_THAT(
      events("service-status"),
      ::testing::ElementsAre(
          R"({"connected":false,"error":"the VPN configuration is loading","setup":{"kind":"starting"},"permissions":{"extension":null,"vpn_configuration":"checking"}})"));
}

}  // namespace
}  // namespace qv::apple
