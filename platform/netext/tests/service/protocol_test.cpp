// The socket protocol itself: what a client that sends bad lines gets.

#include <gtest/gtest.h>
#include <unistd.h>

#include "../../src/service/bounded_json.hpp"
#include "../../src/service/line_socket.hpp"
#include "qv/brand/brand.hpp"
#include "service_fixture.hpp"

namespace qv::netext::testing {
namespace {

// All requests share one connection. The last one is valid and expects no error, which shows that
// the connection outlived the twelve refusals before it.
TEST_F(ServiceTest, BadRequestsAreAnsweredAndTheConnectionGoesOn) {
  auto fd = wire::connect_unix(socket_path());
  ASSERT_TRUE(fd) << fd.error();
  // An empty error text marks a request that must succeed. In the nesting case the 65 arrays sit
  // inside the request object, which makes 66 levels against the limit of 64. In "a!==" the bad
  // character is the second one, hence offset 1.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "the request is malformed"},
      {"[]", "the request is malformed"},
      {R"({"request":5})", "the request is malformed"},
      {R"({"request":"reboot"})", "unknown request: reboot"},
      {R"({"request":"status","target":"other"})", R"(unknown target: "other")"},
      {R"({"request":"send_message"})", "the request is malformed"},
      {R"({"request":"send_message","data":"a!=="})",
       "the message is not base64: invalid character at offset 1"},
      {R"({"request":"start","options":[1]})", "the start options are not a JSON object"},
      {R"({"request":"save_configuration"})", "the VPN configuration is not an object"},
      {R"({"request":"status","request":"stop"})",
       R"(the request is malformed: the key "request" is repeated)"},
      {R"({"request":"save_configuration","configuration":{"enabled":true,"enabled":false}})",
       R"(the request is malformed: the key "enabled" is repeated)"},
      {R"({"request":"start","options":)" + std::string(65, '[') + std::string(65, ']') + "}",
       "the request is malformed: nesting deeper than 64 levels"},
      {R"({"request":"status"})", ""},
  };
  // Belongs to the connection and not to one reply, so it is declared outside the loop and handed
  // to each read.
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
  // The line sent below is one byte over the limit and has no newline. Its write result is
  // ignored, because the service may close the connection before it has taken all the bytes.
  auto fd = wire::connect_unix(socket_path());
  ASSERT_TRUE(fd) << fd.error();
  (void)wire::write_all(*fd, std::string(wire::kMaxLine + 1, ' '));
  std::string buffered;
  EXPECT_FALSE(wire::read_line(*fd, buffered));
  ::close(*fd);
  EXPECT_TRUE(client_.status());  // the service goes on
}

TEST_F(ServiceTest, HelloAnswersTheServicesVersion) {
  auto version = client_.hello();
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, brand::kVersion);
}

TEST_F(ServiceTest, DeepConfigurationIsRefusedAndTheServiceGoesOn) {
  // Deep enough that a parser recursing once per level could exhaust its stack, so the limit has
  // to act during parsing. The request, a little over 200,000 bytes, must also stay within
  // wire::kMaxLine, or the connection would be closed with no error to read.
  constexpr std::size_t kDepth = 100'000;
  const std::string request = std::string(R"({"request":"save_configuration","configuration":)") +
                              R"({"provider_configuration":{"settings":)" +
                              std::string(kDepth, '[') + std::string(kDepth, ']') + "}}}";
  auto fd = wire::connect_unix(socket_path());
  ASSERT_TRUE(fd) << fd.error();
  ASSERT_TRUE(wire::write_all(*fd, request + "\n"));
  std::string buffered;
  auto line = wire::read_line(*fd, buffered);
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(nlohmann::json::parse(*line)["error"],
            "the request is malformed: nesting deeper than 64 levels");
  ::close(*fd);

  EXPECT_TRUE(client_.status());  // the next good client is answered
  // Nothing of the refused request may have reached the store.
  EXPECT_EQ(client_.load_configuration(), stored(std::nullopt));
}

TEST_F(ServiceTest, NestingUpToTheLimitStillRoundTrips) {
  // The request and the configuration are two levels; the provider configuration the rest.
  nlohmann::json deep = nlohmann::json::object();
  // Each pass wraps the object in one more. With a limit of 64, depth runs from 3 to 63, which is
  // 61 wraps around the empty object, or 62 levels; the request and the configuration bring it to
  // exactly 64.
  for (std::size_t depth = 3; depth < kMaxJsonDepth; ++depth) deep = {{"next", deep}};
  auto configuration = packet_tunnel_configuration();
  configuration.provider_configuration = deep;
  ASSERT_TRUE(client_.save_configuration(configuration));
  EXPECT_EQ(client_.load_configuration(), stored(configuration));
  // After the restart the configuration has to come from the state folder, so reading it back
  // there must accept the same depth.
  service_.reset();
  start_service();
  EXPECT_EQ(client_.load_configuration(), stored(configuration));
}

TEST(WipeTexts, OverwritesEveryTextAndKeepsKeysAndOtherValues) {
  auto document = parse_bounded_json(
      R"({"request":"start","options":{"connect":{"token":"secret-token-0123456789"}},)"
      R"("list":["abc",7,true,null]})");
  ASSERT_TRUE(document);
  wipe_texts(*document);
  EXPECT_EQ(document->dump().find("secret"), std::string::npos);
  // A wiped text keeps its length: "secret-token-0123456789" has 23 characters and becomes 23 zero
  // bytes. The count is given to the constructor because a plain literal would end at its first
  // zero.
  EXPECT_EQ((*document)["options"]["connect"]["token"], std::string(23, '\0'));
  EXPECT_EQ((*document)["request"], std::string(5, '\0'));
  EXPECT_EQ((*document)["list"], nlohmann::json::parse(R"(["\u0000\u0000\u0000",7,true,null])"));
}

}  // namespace
}  // namespace qv::netext::testing
