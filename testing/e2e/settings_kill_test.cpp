#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "fault_world.hpp"

namespace qv::e2e {
namespace {

using world::ServiceWorld;

// The files the extension writes under its state folder; each must parse after any kill.
const std::set<std::string> kWrittenFiles = {"settings.json", "state.json", "history.json",
                                             "split.json", "dns.json"};
constexpr int kKills = 30;
constexpr std::uint32_t kDefaultSeed = 20261216;
// The extension is killed this long after the requests began: within a settings change, a
// reconnect or a split-tunnel lookup.
constexpr int kShortestLifeMs = 50;
constexpr int kLongestLifeMs = 1500;
constexpr auto kKillsConnectBound = std::chrono::seconds(30);

std::uint32_t seed() {
  const char* chosen = std::getenv("QV_FAULT_SEED");
  return chosen != nullptr ? static_cast<std::uint32_t>(std::strtoul(chosen, nullptr, 10))
                           : kDefaultSeed;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The requests an app sends while the user changes settings, round after round: each
// writes "settings.json"; the filter change reconnects, the split tunnel with a domain looks
// it up ("split.json"), disconnect and connect write "state.json" and "history.json".
std::vector<Json> settings_round(int round, const Json& connect) {
  const bool odd = round % 2 != 0;
  // The domain first: a round takes longer than most lives of the extension.
  const Json split = !odd ? Json{{"enabled", true},
                                 {"mode", "exclude"},
                                 {"domains", {std::string(ServiceWorld::kTargetName)}}}
                          : Json{{"enabled", true},
                                 {"mode", "exclude"},
                                 {"ip_ranges", {fmt::format("192.0.2.{}/32", round % 250)}}};
  return {
      {{"type", "set_split_tunnel"}, {"split_tunnel", split}},
      {{"type", "set_auto_connect"}, {"enabled", odd}},
      {{"type", "set_filters"},
       {"filters", {{"ad_block", odd}, {"anti_malware", false}, {"family_safe_mode", false}}}},
      {{"type", "disconnect"}},
      connect,
  };
}

class SettingsKillTest : public FaultWorld {
 protected:
  // Sends settings rounds until `stopping` or until the extension stops answering.
  void change_settings_until(const std::atomic<bool>& stopping) {
    for (int round = 0; !stopping.load(); ++round) {
      for (const auto& change : settings_round(
               round, {{"type", "connect"}, {"token", kToken}, {"location", kLocation}})) {
        if (stopping.load() || !request(change).has_value()) return;
      }
    }
  }

  // Every written file under the state folder, by name, with what it holds now.
  std::map<std::filesystem::path, std::string> written_files() const {
    std::map<std::filesystem::path, std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(state_path(), error)) {
      if (entry.is_regular_file() && kWrittenFiles.contains(entry.path().filename())) {
        found.emplace(entry.path(), read_text(entry.path()));
      }
    }
    return found;
  }

  void wait_for_file(std::string_view name) const {
    const auto deadline = Clock::now() + kKillsConnectBound;
    while (!std::ranges::any_of(written_files(),
                                [&](const auto& file) { return file.first.filename() == name; })) {
      ASSERT_LT(Clock::now(), deadline) << name << " was not written";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The killed service leaves its socket file behind; start_extension waits for a new one.
  void kill_extension() {
    ProductWorld::kill_extension();
    std::error_code ignored;
    std::filesystem::remove(socket_path(), ignored);
  }
};

TEST_F(SettingsKillTest, EveryWrittenFileParsesAfterAKillAtAnyMoment) {
  const auto chosen = seed();
  std::cout << fmt::format("[ seed     ] QV_FAULT_SEED={}\n", chosen);
  std::mt19937 random(chosen);
  std::uniform_int_distribution<int> life_ms(kShortestLifeMs, kLongestLifeMs);

  // The split domain from the start: its lookup writes "split.json" before the first kill.
  const Json split = {{"enabled", true},
                      {"mode", "exclude"},
                      {"domains", {std::string(ServiceWorld::kTargetName)}}};
  ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", false}, {"split_tunnel", split}}));
  ASSERT_NO_FATAL_FAILURE(wait_for_file("split.json"));
  // "history.json" is written when a session ends: end one before the kills, so that every
  // kill finds it to check whatever the lives drawn (each round connects again).
  ASSERT_TRUE(request({{"type", "disconnect"}}).has_value());
  ASSERT_NO_FATAL_FAILURE(wait_for_file("history.json"));
  std::set<std::string> seen;
  for (int kill = 1; kill <= kKills; ++kill) {
    SCOPED_TRACE(fmt::format("kill {} of {} (QV_FAULT_SEED={})", kill, kKills, chosen));
    std::atomic<bool> stopping = false;
    std::thread changes([&] { change_settings_until(stopping); });
    std::this_thread::sleep_for(std::chrono::milliseconds(life_ms(random)));
    kill_extension();
    stopping = true;
    changes.join();

    for (const auto& [path, text] : written_files()) {
      seen.insert(path.filename());
      EXPECT_FALSE(Json::parse(text, nullptr, false).is_discarded())
          << path << " does not parse: \"" << text << "\"";
    }
    ASSERT_NO_FATAL_FAILURE(start_extension());
    ASSERT_NO_FATAL_FAILURE(start()) << extension_log();
  }
  EXPECT_EQ(seen, kWrittenFiles) << "some files were never written";
  std::cout << fmt::format("[ files    ] written and parsed after every kill: {}\n",
                           fmt::join(seen, ", "));

  // The extension killed 30 times still connects.
  const auto restarted = Clock::now();
  auto answer = request({{"type", "connect"}, {"token", kToken}, {"location", kLocation}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_NO_FATAL_FAILURE(
      expect_recovery("extension killed while settings change", restarted, kKillsConnectBound));
}

}  // namespace
}  // namespace qv::e2e
