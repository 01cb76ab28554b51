// Headless Chromium as the designated browser beside the browser-proxy daemon: its web
// extension drives the protection through the native host, and its pages go through the exit.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "engine_world.hpp"
#include "qv/browser/test_browser.hpp"

namespace qv::browser_daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using browser_core::RuntimeState;
using ::testing::HasSubstr;
using testing::kExit;
using world::ServiceWorld;

constexpr uid_t kBrowserUser = 47321;
constexpr std::string_view kNativeHost = "com.bransk.quorvel.direct.extension_host";
constexpr auto kCheckOrigin = ServiceWorld::kOrigins[0];
constexpr auto kPlainOrigin = ServiceWorld::kOrigins[1];

std::string origin_url(const ServiceWorld::Origin& origin) {
  return fmt::format("{}://{}/", origin.tls ? "https" : "http", origin.name);
}

// "ip=<address>" as the origin shows it.
std::string seen_from(std::string_view address) {
  return fmt::format("ip={}", address);
}

class DaemonChromiumWorldTest : public testing::EngineWorld<> {
 protected:
  void SetUp() override {
    if (auto why = world::unavailable()) GTEST_SKIP() << *why;
    auto world = ServiceWorld::create();
    ASSERT_TRUE(world) << world.error();
    world_ = std::move(*world);
    start_in(*world_, world_->world().directory() / "browser");
    if (HasFatalFailure()) return;
    // The browser's user reaches the shared folder as a member of the product group.
    auto user = world::make_user(world_->world(), kBrowserUser, kBrowserUser);
    ASSERT_TRUE(user) << user.error();
    user_ = *user;
    user_.groups = {testing::kProductGroup};
  }

  void TearDown() override {
    browser_.reset();
    EngineWorld<>::TearDown();
    world_.reset();
  }

  // Starts Chromium with the test extension and its native host over the daemon's folder.
  void start_browser(std::vector<std::string> switches = {}) {
    browser::TestBrowser::Options options;
    options.place = &world_->machine();
    options.user = user_;
    options.trusted_cas = {service().ca_file()};
    options.profile = user_.home / "profile";
    options.chromium_switches = std::move(switches);
    options.extension = QV_TEST_EXTENSION;
    options.native_hosts = {
        {std::string(kNativeHost), {QV_EXTENSION_HOST, "--group-dir", group_folder().native()}}};
    auto started = browser::TestBrowser::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    browser_ = std::move(*started);
  }

  // One command of the extension, answered by the native host.
  json::Json extension(const std::string& message) const {
    const auto answer = browser_->native_message(message);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? json::Json::parse(*answer, nullptr, false) : json::Json();
  }

  // The page's text, or the failure.
  std::string page_text(std::string_view url) const {
    const auto page = browser_->open(url);
    return page ? page->text : "failed: " + page.error();
  }

  // The browser's sign-in: the extension starts it, the browser approves the code on the
  // service's page, and the proxy takes the account up.
  void sign_in_through_the_extension() {
    runtime_when([](const RuntimeState& r) { return r.appRequired.has_value(); });
    const auto state = extension(R"({"v":1,"type":"STATE"})");
    ASSERT_EQ(state["ok"], true) << state.dump();
    EXPECT_EQ(state["value"]["appRequired"], "signin");
    const auto paired = extension(R"({"v":1,"type":"PAIR_START"})");
    ASSERT_EQ(paired["ok"], true) << paired.dump();
    const std::string code = paired["value"]["userCode"];
    const std::string link = paired["value"]["verificationUriComplete"];
    const auto shown = browser_->open(link);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_THAT(shown->text, HasSubstr(code));
    const auto approved = browser_->click("#approve");
    ASSERT_TRUE(approved) << approved.error();
    EXPECT_THAT(approved->text, HasSubstr("Approved."));
    runtime_when([&](const RuntimeState& r) {
      return !r.pairing && !r.appRequired && proxy_state().account();
    });
  }

  void connect_through_the_extension() {
    const auto connected = extension(R"({"v":1,"type":"CONNECT"})");
    ASSERT_EQ(connected["ok"], true) << connected.dump();
    EXPECT_EQ(connected["value"]["status"], "connected") << connected.dump();
    EXPECT_EQ(connected["value"]["ip"], kExit.address);
  }

  std::unique_ptr<ServiceWorld> world_;
  world::WorldUser user_;
  std::unique_ptr<browser::TestBrowser> browser_;
};

TEST_F(DaemonChromiumWorldTest, TheExtensionSignsInAndConnectsAndThePagesLeaveFromTheExit) {
  ASSERT_NO_FATAL_FAILURE(start_browser());
  ASSERT_NO_FATAL_FAILURE(sign_in_through_the_extension());
  ASSERT_NO_FATAL_FAILURE(connect_through_the_extension());

  for (const auto& origin : {kCheckOrigin, kPlainOrigin}) {
    EXPECT_THAT(page_text(origin_url(origin)), HasSubstr(seen_from(kExit.address))) << origin.name;
  }
  // The browser's probe with the address the page saw keeps the protection connected.
  const auto selected = proxy_state().settings().selected.value_or("");
  const auto probe = extension(fmt::format(
      R"({{"v":1,"type":"SAFARI_PROBE","node":"{}","ip":"{}"}})", selected, kExit.address));
  ASSERT_EQ(probe["ok"], true) << probe.dump();
  EXPECT_EQ(probe["value"]["status"], "connected") << probe.dump();
}

}  // namespace
}  // namespace qv::browser_daemon
