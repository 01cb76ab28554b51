// Split tunnelling by app from the desktop app's VPN side: a test program's desktop entry chosen
// with set_split_tunnel while connected reaches the real split proxy beside the tunnel.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>
#include <fstream>

#include "desktop_vpn_world.hpp"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using world::ServiceWorld;

constexpr std::string_view kPort = "7070";
constexpr auto kBound = 60s;

// Two root-owned copies of one client, each with a desktop entry, and a server on the
// internet's target that answers with the address each connection came from.
class DesktopSplitTest : public DesktopVpnWorld {
 protected:
  void SetUp() override {
    DesktopVpnWorld::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    apps_ = directory_ / "apps";
    for (const char* name : {"chosen", "other"}) {
      fs::create_directories(apps_ / name);
      fs::permissions(apps_ / name, fs::perms(0755));
      fs::copy_file(QV_SPLIT_CLIENT_PROGRAM, program(name));
      fs::permissions(program(name), fs::perms(0755));
      std::ofstream(entry(name)) << fmt::format(
          "[Desktop Entry]\nType=Application\nName={}\nExec={} tcp\n", name,
          program(name).native());
      fs::permissions(entry(name), fs::perms(0644));
    }
    fs::permissions(apps_, fs::perms(0755));
    auto server =
        world_->internet().spawn({QV_SPLIT_CLIENT_PROGRAM, "serve",
                                  std::string(ServiceWorld::kTargetAddress), std::string(kPort)});
    ASSERT_TRUE(server.has_value()) << server.error();
    split_ = std::make_unique<netext::VpnServiceClient>(socket_path(),
                                                        netext::ConfigurationKind::SplitProxy);
  }

  fs::path program(std::string_view name) const { return apps_ / name / "client"; }
  fs::path entry(std::string_view name) const {
    return apps_ / name / fmt::format("org.example.{}.desktop", name);
  }

  Json choose(bool enabled, std::vector<std::string> apps, std::vector<std::string> ranges = {}) {
    return command(
        "set_split_tunnel",
        {{"splitTunnel",
          {{"enabled", enabled}, {"mode", "exclude"}, {"apps", apps}, {"ip_ranges", ranges}}}});
  }

  netext::VpnStatus split_status() {
    auto report = split_->status();
    return report ? report->status : netext::VpnStatus::Invalid;
  }
  std::optional<netext::TunnelConfiguration> split_configuration() {
    auto loaded = split_->load_configuration();
    return loaded ? *loaded : std::nullopt;
  }

  // The address the server saw the program's connection come from.
  std::string seen_from(std::string_view name) {
    const auto output = in_machine({program(name).native(), "tcp",
                                    std::string(ServiceWorld::kTargetAddress), std::string(kPort)});
    EXPECT_EQ(output.status, 0) << output.text << extension_log();
    std::string text = output.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  fs::path apps_;
  std::unique_ptr<netext::VpnServiceClient> split_;
};

TEST_F(DesktopSplitTest, AChosenAppGoesAroundTheTunnelUntilSplitTunnellingIsOff) {
  start_app();
  ASSERT_TRUE(wait_for_event(
      "service-status",
      [](const Json& status) { return status.is_object() && status.value("connected", false); },
      kBound))
      << logs();
  const Json up = command("vpn_connect", {{"location", kLocation}});
  ASSERT_EQ(answer_type(up), "connected") << up.dump() << "\n" << logs();

  // A path that is not an app changes nothing.
  const Json refused = choose(true, {"/etc/passwd"});
  EXPECT_THAT(refused.dump(), HasSubstr("not an app: /etc/passwd")) << logs();
  EXPECT_EQ(split_configuration(), std::nullopt);

  // The chosen entry's program bypasses the tunnel; the other copy goes through it.
  const Json chosen = choose(true, {entry("chosen").native()});
  ASSERT_TRUE(chosen.contains("answer")) << chosen.dump() << logs();
  ASSERT_TRUE(eventually([&] { return split_status() == netext::VpnStatus::Connected; }, kBound))
      << logs() << extension_log();
  auto saved = split_configuration();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->description, "Quorvel Split Tunnel");
  EXPECT_TRUE(saved->enabled);
  const auto rules = Json::parse(saved->provider_configuration.value("split", std::string("{}")));
  ASSERT_EQ(rules["apps"].size(), 1u) << rules.dump();
  const auto chosen_program = fs::canonical(program("chosen")).native();
  EXPECT_EQ(rules["apps"][0]["id"], chosen_program);
  EXPECT_THAT(rules["apps"][0]["designated_requirement"].get<std::string>(),
              StartsWith(fmt::format("path \"{}\" and sha256 \"", chosen_program)));
  EXPECT_EQ(seen_from("chosen"), ServiceWorld::kMachineAddress);
  EXPECT_THAT(seen_from("other"), StartsWith("10.64."));

  // Changed rules reach the running proxy: a range takes the other copy around as well.
  const Json ranged = choose(true, {entry("chosen").native()},
                             {fmt::format("{}/32", ServiceWorld::kTargetAddress)});
  ASSERT_TRUE(ranged.contains("answer")) << ranged.dump() << logs();
  EXPECT_TRUE(eventually([&] { return seen_from("other") == ServiceWorld::kMachineAddress; }, 20s))
      << logs() << extension_log();
  EXPECT_EQ(split_status(), netext::VpnStatus::Connected);

  // Split tunnelling off stops and disables the proxy.
  const Json off = choose(false, {entry("chosen").native()});
  ASSERT_TRUE(off.contains("answer")) << off.dump() << logs();
  EXPECT_TRUE(eventually([&] { return split_status() == netext::VpnStatus::Disconnected; }, kBound))
      << logs() << extension_log();
  saved = split_configuration();
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(saved->enabled);
  EXPECT_THAT(seen_from("chosen"), StartsWith("10.64."));
}

}  // namespace
}  // namespace qv::e2e
