// The socket protocol itself: what a client that sends bad lines gets.

#include <gtest/gtest.h>
#include <unistd.h>

#include "../../src/service/line_socket.hpp"
#include "service_fixture.hpp"

namespace qv::netext::testing {
namespace {

TEST_F(ServiceTest, BadRequestsAreAnsweredAndTheConnectionGoesOn) {
  auto fd = wire::connect_unix(socket_path());
  ASSERT_TRUE(fd) << fd.error();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "the request is malformed"},
      {"[]", "the request is malformed"},
      {R"({"request":5})", "the request is malformed"},
      {R"({"request":"reboot"})", "unknown request: reboot"},
      {R"({"request":"send_message"})", "the request is malformed"},
      {R"({"request":"send_message","data":"a!=="})",
       "the message is not base64: invalid character at offset 1"},
      {R"({"request":"start","options":[1]})", "the start options are not a JSON object"},
      {R"({"request":"save_configuration"})", "the VPN configuration is not an object"},
      {R"({"request":"status"})", ""},
  };
  std::string buffered;
  for (const auto& [request, error] : cases) {
    ASSERT_TRUE(wire::write_all(*fd, request + "\n"));
    auto line = wire::read_line(*fd, buffered);
    ASSERT_TRUE(line) << request << ": " << line.error();
    const auto answer = nlohmann::json::parse(*line);
    EXPECT_EQ(answer["ok"], error.empty()) << request;
    if (!error.empty()) {
      EXPECT_EQ(answer["error"], error) << request;
    }
  }
  ::close(*fd);
}

TEST_F(ServiceTest, OverlongLineClosesTheConnection) {
  auto fd = wire::connect_unix(socket_path());
  ASSERT_TRUE(fd) << fd.error();
  (void)wire::write_all(*fd, std::string(wire::kMaxLine + 1, ' '));
  std::string buffered;
  EXPECT_FALSE(wire::read_line(*fd, buffered));
  ::close(*fd);
  EXPECT_TRUE(client_.status());  // the service goes on
}

}  // namespace
}  // namespace qv::netext::testing
