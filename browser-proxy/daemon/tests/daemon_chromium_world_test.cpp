// Headless Chromium as the designated browser beside the browser-proxy daemon: its web
// extension drives the protection through the native host, and its pages go through the exit.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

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

// Ids no account of the machine uses.
constexpr gid_t kBrowserGroup = 47330;
constexpr uid_t kBrowserUser = 47331;
// Debian's Chromium program (/usr/bin/chromium is a script that runs it).
constexpr const char* kChromium = "/usr/lib/chromium/chromium";
constexpr std::string_view kNativeHost = "com.bransk.quorvel.direct.extension_host";
constexpr auto kCheckOrigin = ServiceWorld::kOrigins[0];
constexpr auto kPlainOrigin = ServiceWorld::kOrigins[1];
// The daemon's nftables table.
constexpr const char* kTable = "quorvel_browser";

std::string origin_url(const ServiceWorld::Origin& origin) {
  return fmt::format("{}://{}/", origin.tls ? "https" : "http", origin.name);
}

// What the origin answers a client at `address` (the line's end keeps 10.99.0.2 from matching
// 10.99.0.20).
std::string seen_from(std::string_view address) {
  return fmt::format("ip={}\n", address);
}

class DaemonChromiumWorldTest : public testing::EngineWorld<> {
 protected:
  void SetUp() override {
    if (auto why = world::unavailable()) GTEST_SKIP() << *why;
    auto world = ServiceWorld::create();
    ASSERT_TRUE(world) << world.error();
    world_ = std::move(*world);
    const auto dir = world_->world().directory() / "browser";
    ASSERT_NO_FATAL_FAILURE(install_launcher(dir / "bin"));
    daemon_options_ = {"--browser-group", std::to_string(kBrowserGroup), "--browser",
                       fmt::format("{}=com.apple.safari", kChromium)};
    start_in(*world_, dir);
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

  // qv-browser, setgid to the browser group, with its configuration naming Chromium beside it.
  void install_launcher(const fs::path& bin) {
    fs::create_directories(bin);
    launcher_ = bin / "qv-browser";
    fs::copy_file(QV_BROWSER_LAUNCHER, launcher_);
    std::ofstream(bin / "qv-browser.conf")
        << fmt::format("group={}\nbrowser={}\n", kBrowserGroup, kChromium);
    ASSERT_EQ(::chown(launcher_.c_str(), 0, kBrowserGroup), 0);
    ASSERT_EQ(::chmod(launcher_.c_str(), 02755), 0);
  }

  // Starts Chromium through qv-browser with the test extension and its native host over the
  // daemon's folder.
  void start_browser(std::vector<std::string> switches = {}) {
    browser::TestBrowser::Options options;
    options.place = &world_->machine();
    options.user = user_;
    options.trusted_cas = {service().ca_file()};
    options.profile = user_.home / "profile";
    options.launcher = launcher_;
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

  // The page's text once it shows `wanted` (loaded again until then, within the bound): a
  // change of the policy reaches the daemon's flows a moment after the answer to the command.
  std::string page_text_showing(std::string_view url, std::string_view wanted) const {
    const auto deadline = std::chrono::steady_clock::now() + testing::kBound;
    for (;;) {
      auto text = page_text(url);
      if (text.find(wanted) != std::string::npos || std::chrono::steady_clock::now() > deadline) {
        return text;
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  // The browser's sign-in: the extension starts it, the browser approves the code on the
  // service's page, and the proxy takes the account up.
  void sign_in_through_the_extension() {
    runtime_when([](const RuntimeState& r) { return r.appRequired.has_value(); });
    auto state = extension(R"({"v":1,"type":"STATE"})");
    ASSERT_EQ(state["ok"], true) << state.dump();
    EXPECT_EQ(state["value"]["appRequired"], "signin");
    auto paired = extension(R"({"v":1,"type":"PAIR_START"})");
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
    auto connected = extension(fmt::format(R"({{"v":1,"type":"CONNECT","id":"{}"}})", kExit.id));
    ASSERT_EQ(connected["ok"], true) << connected.dump();
    EXPECT_EQ(connected["value"]["status"], "connected") << connected.dump();
    EXPECT_EQ(connected["value"]["ip"], kExit.address);
  }

  // Whether the table comes to send the browser's TCP to the daemon (`wanted`) or not, within
  // the bound (the runtime record is written a moment before the table changes).
  bool table_redirects(bool wanted) const {
    const auto deadline = std::chrono::steady_clock::now() + testing::kBound;
    for (;;) {
      const auto table = world_->machine().run({"nft", "list", "table", "inet", kTable});
      const bool redirects = table && table->text.find("redirect") != std::string::npos;
      if (redirects == wanted) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  // The origin's answer to curl run as root, outside the browser group.
  std::string curl_text(std::string_view url) const {
    auto fetched = world_->machine().run({"curl", "-sS", "--max-time", "20", std::string(url)});
    return fetched ? fetched->text : fetched.error();
  }

  std::unique_ptr<ServiceWorld> world_;
  fs::path launcher_;
  world::WorldUser user_;
  std::unique_ptr<browser::TestBrowser> browser_;
};

// The packets tcpdump printed (its summary lines left out).
std::vector<std::string> packets(const std::string& capture) {
  std::vector<std::string> lines;
  std::istringstream in(capture);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" IP") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

TEST_F(DaemonChromiumWorldTest, TheExtensionSignsInAndConnectsAndThePagesLeaveFromTheExit) {
  ASSERT_NO_FATAL_FAILURE(start_browser());
  ASSERT_NO_FATAL_FAILURE(sign_in_through_the_extension());
  ASSERT_NO_FATAL_FAILURE(connect_through_the_extension());
  ASSERT_TRUE(table_redirects(true));

  // Everything the machine sends but the service's API: the browser's pages reach the origins
  // only inside TLS to the exit.
  auto capture =
      world_->capture({"ip", "and", "not", "host", std::string(ServiceWorld::kInternetAddress)});
  ASSERT_TRUE(capture) << capture.error();
  std::string seen;
  for (const auto& origin : {kCheckOrigin, kPlainOrigin}) {
    seen = page_text(origin_url(origin));
    EXPECT_THAT(seen, HasSubstr(seen_from(kExit.address))) << origin.name;
  }
  const auto browser_packets = packets(capture->stop());
  EXPECT_FALSE(browser_packets.empty());
  const auto exit_tls = fmt::format("{}.443", kExit.address);
  for (const auto& packet : browser_packets) EXPECT_THAT(packet, HasSubstr(exit_tls));

  // curl outside the browser group goes its own way, straight to the origin.
  auto direct = world_->capture({"host", std::string(kCheckOrigin.address)});
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_THAT(curl_text(origin_url(kCheckOrigin)),
              HasSubstr(seen_from(ServiceWorld::kMachineAddress)));
  const auto curl_packets = packets(direct->stop());
  ASSERT_FALSE(curl_packets.empty());
  EXPECT_THAT(curl_packets.front(), HasSubstr(fmt::format("{}.", ServiceWorld::kMachineAddress)));

  // The browser's probe with the address its page saw: protected; with the machine's: not.
  const std::string page_ip = seen.substr(seen.find('=') + 1, seen.find('\n') - seen.find('=') - 1);
  const auto probe = [&](std::string_view ip) {
    auto answer = extension(
        fmt::format(R"({{"v":1,"type":"SAFARI_PROBE","node":"{}","ip":"{}"}})", kExit.id, ip));
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["value"]["status"];
  };
  EXPECT_EQ(probe(page_ip), "connected");
  EXPECT_EQ(probe(ServiceWorld::kMachineAddress), "unprotected");
  EXPECT_EQ(probe(page_ip), "connected");

  // An excluded site goes direct; the others stay with the exit.
  auto excluded = extension(
      fmt::format(R"({{"v":1,"type":"PREFERENCES","preferences":{{"exclusions":["{}"]}}}})",
                  kPlainOrigin.name));
  ASSERT_EQ(excluded["ok"], true) << excluded.dump();
  const auto machine_seen = seen_from(ServiceWorld::kMachineAddress);
  EXPECT_THAT(page_text_showing(origin_url(kPlainOrigin), machine_seen), HasSubstr(machine_seen));
  EXPECT_THAT(page_text(origin_url(kCheckOrigin)), HasSubstr(seen_from(kExit.address)));

  // Disconnected, the table sends nothing to the daemon and the pages go direct.
  auto disconnected = extension(R"({"v":1,"type":"DISCONNECT"})");
  ASSERT_EQ(disconnected["ok"], true) << disconnected.dump();
  EXPECT_EQ(disconnected["value"]["status"], "disconnected") << disconnected.dump();
  EXPECT_TRUE(table_redirects(false));
  EXPECT_THAT(page_text(origin_url(kCheckOrigin)), HasSubstr(machine_seen));
}

// The browser's QUIC while protected: its UDP is rejected on the machine (nothing leaves), so an
// origin that offers HTTP/3 still loads over TCP through the exit, and an origin with QUIC forced
// on (Chromium then never falls back to TCP) fails at once.
TEST_F(DaemonChromiumWorldTest, TheBrowsersQuicIsRejectedAndThePageComesOverTcpThroughTheExit) {
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect());
  ASSERT_TRUE(table_redirects(true));
  const auto table = world_->machine().run({"nft", "list", "table", "inet", kTable});
  ASSERT_TRUE(table) << table.error();
  EXPECT_THAT(table->text, HasSubstr("udp reject"));
  // A table of the test's own counts the browser user's QUIC before the daemon's rules see it.
  ASSERT_TRUE(world_->machine().check(
      {"nft", fmt::format("add table inet quic_count; add chain inet quic_count out {{ type filter "
                          "hook output priority -10; }}; add rule inet quic_count out meta skuid "
                          "{} udp dport {} counter",
                          kBrowserUser, kCheckOrigin.port)}));
  const auto quic_packets = [&] {
    const auto counted = world_->machine().run({"nft", "list", "table", "inet", "quic_count"});
    const auto at = counted ? counted->text.find("packets ") : std::string::npos;
    return at == std::string::npos ? -1 : std::stoi(counted->text.substr(at + 8));
  };
  const std::vector<std::string> quic = {"udp", "and", "host", std::string(kCheckOrigin.address)};
  const auto check_url = origin_url(kCheckOrigin);

  ASSERT_NO_FATAL_FAILURE(start_browser());
  auto capture = world_->capture(quic);
  ASSERT_TRUE(capture) << capture.error();
  // The first answer offers HTTP/3; the next load tries QUIC, is refused, and goes over TCP.
  EXPECT_THAT(page_text(check_url + "alt-svc"), HasSubstr(seen_from(kExit.address)));
  EXPECT_THAT(page_text(check_url), HasSubstr(seen_from(kExit.address)));
  EXPECT_GT(quic_packets(), 0) << "the browser tried QUIC";
  EXPECT_THAT(packets(capture->stop()), ::testing::IsEmpty()) << "no UDP left the machine";

  browser_.reset();
  ASSERT_NO_FATAL_FAILURE(start_browser(
      {fmt::format("--origin-to-force-quic-on={}:{}", kCheckOrigin.name, kCheckOrigin.port)}));
  const auto before = quic_packets();
  auto forced = world_->capture(quic);
  ASSERT_TRUE(forced) << forced.error();
  const auto page = browser_->open(check_url);
  ASSERT_FALSE(page) << page->text;
  EXPECT_THAT(page.error(), HasSubstr("ERR_QUIC"));
  EXPECT_GT(quic_packets(), before);
  EXPECT_THAT(packets(forced->stop()), ::testing::IsEmpty()) << "no UDP left the machine";
}

}  // namespace
}  // namespace qv::browser_daemon
