// How soon the desktop app's vpn_connect answers once the core is connected, end to end.
//
// One ServiceWorld with the product's tunnel-extension; qv-desktop-vpn runs in the machine as an
// unprivileged user (its own home, the sign-in token in its keychain) and connects through the
// real native layer. Each round sends vpn_connect, waits for its answer and disconnects. The
// core's own Connected is the time its "state: ...connected" log line is first seen (read every
// 2 ms); the delay from there to the answer is given as a fraction of the app's 300 ms poll
// (goal: median at most 0.7, none above 1.2). Then the same number of direct connects through
// the system VPN service's client (as qv_bench_connect makes them, polled every 10 ms) give the
// answer time to compare with.
//
// Usage (root): qv_bench_desktop_connect [rounds, default 10]
// Exit status: 0 measured, 1 a goal missed, 2 a step failed, 77 not possible here.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "product_bench.hpp"
#include "qv/world/conversation.hpp"
#include "qv/world/world_user.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qv::bench::Clock;
using qv::bench::fail;
using qv::bench::milliseconds;
using qv::bench::must;

constexpr uid_t kUser = 4242;
constexpr double kPollMs = 300;
constexpr auto kAnswerBound = 120s;

class App {
 public:
  App(const qv::world::ServiceWorld& world, const qv::world::WorldUser& user,
      const std::filesystem::path& socket) {
    std::vector<std::string> argv = {"ip", "netns", "exec", world.machine().name()};
    const auto as_user = user.command({QV_DESKTOP_VPN, "--socket", socket.native()});
    argv.insert(argv.end(), as_user.begin(), as_user.end());
    conversation_ =
        must(qv::world::Conversation::start(argv, world.world().directory() / "qv-desktop-vpn.log"),
             "starting qv-desktop-vpn");
  }

  // Sends the command and gives its answer line and the time it was seen.
  std::pair<json, Clock::time_point> command(std::string_view name, json args = json::object()) {
    const auto id = next_id_++;
    conversation_->send(json{{"command", name}, {"args", std::move(args)}, {"id", id}}.dump());
    auto answer = conversation_->wait_for(
        [id](std::string_view text) {
          const json line = json::parse(text, nullptr, false);
          return line.is_object() && line.value("id", json()) == json(id);
        },
        kAnswerBound);
    const auto seen = Clock::now();
    if (!answer) fail(name, "no answer: " + conversation_->error_log());
    return {json::parse(answer->second), seen};
  }

 private:
  std::unique_ptr<qv::world::Conversation> conversation_;
  std::uint64_t next_id_ = 1;
};

std::string answer_type(const json& line) {
  return line.contains("answer") && line["answer"].is_object() ? line["answer"].value("type", "")
                                                               : "";
}

void print_range(std::string_view what, std::vector<double> values, std::string_view unit) {
  std::sort(values.begin(), values.end());
  fmt::print("{}: min {:.2f}{}, median {:.2f}{}, max {:.2f}{}\n", what, values.front(), unit,
             qv::bench::median(values), unit, values.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  qv::bench::block_stop_signals();
  if (!qv::bench::runnable_here("qv_bench_desktop_connect")) return 77;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;

  static const auto world = must(qv::world::ServiceWorld::create(), "world");
  const std::string token = qv::bench::random_token();
  world->service().add_token(token);
  const auto user = must(qv::world::make_user(world->world(), kUser, kUser), "the user");
  const auto extension =
      must(qv::bench::start_extension(*world, {"--allowed-uid", std::to_string(kUser)}),
           "tunnel-extension");
  static qv::bench::LogFollower log(extension.process->log_path());
  static qv::netext::VpnServiceClient client(extension.socket);
  static const qv::bench::ExtensionStopper stopper(client, *extension.process);

  const auto seeded =
      must(world->machine().run(user.command({QV_KEYCHAIN_SEED, "put"}), token + "\n"),
           "seeding the keychain");
  if (seeded.status != 0) fail("seeding the keychain", seeded.text);

  std::vector<double> fractions;
  std::vector<double> app_ms;
  {
    App app(*world, user, extension.socket);
    // As qv_bench_connect: the kill switch off.
    app.command("set_kill_switch", {{"enabled", false}});
    for (int round = 0; round < rounds; ++round) {
      qv::bench::stop_if_interrupted();
      log.take();
      const auto requested = Clock::now();
      const auto [answer, answered] = app.command("vpn_connect", {{"location", "local"}});
      if (answer_type(answer) != "connected") fail("vpn_connect", answer.dump());
      std::optional<Clock::time_point> core_connected;
      for (const auto& line : log.take()) {
        if (!core_connected && line.text.find("state: ") != std::string::npos &&
            line.text.find(R"("type":"connected")") != std::string::npos) {
          core_connected = line.seen;
        }
      }
      if (!core_connected) fail("vpn_connect", "the core's connected line was not seen");
      fractions.push_back(milliseconds(answered - *core_connected) / kPollMs);
      app_ms.push_back(milliseconds(answered - requested));
      const auto [down, unused] = app.command("vpn_disconnect");
      if (answer_type(down) != "disconnected") fail("vpn_disconnect", down.dump());
    }
  }

  std::vector<double> direct_ms;
  must(qv::bench::save_configuration(client), "saving the configuration");
  for (int round = 0; round < rounds; ++round) {
    const auto times = must(qv::bench::connect(client, token), "connecting directly");
    direct_ms.push_back(milliseconds(times.connected - times.requested));
    must(qv::bench::disconnect(client), "disconnecting directly");
  }

  print_range("delay from the core's Connected to the answer, of the 300 ms poll", fractions, "");
  print_range("vpn_connect answer time", app_ms, " ms");
  print_range("direct connect time (as qv_bench_connect)", direct_ms, " ms");
  fmt::print("answer time / direct time (medians): {:.2f}\n",
             qv::bench::median(app_ms) / qv::bench::median(direct_ms));
  const double worst = *std::max_element(fractions.begin(), fractions.end());
  const bool met = qv::bench::median(fractions) <= 0.7 && worst <= 1.2;
  fmt::print("goal (median <= 0.7, none above 1.2): {}\n", met ? "met" : "missed");
  return met ? 0 : 1;
}
