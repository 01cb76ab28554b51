/*
 * Runs qv-desktop-vpn as an unprivileged user inside the machine's network namespace and talks to
 * it in lines of JSON. Requests carry an id, and their answers share one output with the events,
 * so exchange and wait_for_event pick their lines out by content. The running app is held in app_;
 * the helpers that read it give an empty or error result when there is none. Line indexes belong
 * to one run of the app and start again after a restart.
 */
#include "desktop_vpn_world.hpp"

#include <fmt/format.h>

#include <thread>

#include "qv/keychain/keychain.hpp"

namespace qv::e2e {

void DesktopVpnWorld::SetUp() {
  // Put in before the base sets up, so the arguments are complete for whatever it starts with
  // them.
  extension_arguments_.insert(extension_arguments_.begin(),
                              {"--allowed-uid", std::to_string(kUserId)});
  ASSERT_NO_FATAL_FAILURE(ProductWorld::SetUp());
  if (IsSkipped()) return;
  auto user = world::make_user(world_->world(), kUserId, kGroupId);
  ASSERT_TRUE(user.has_value()) << user.error();
  user_ = std::move(*user);
  // Comes before seed_token, which runs its child through `user_` and so sees any environment
  // added here.
  ASSERT_NO_FATAL_FAILURE(prepare_user());
  world_->service().add_token(std::string(kSessionToken));
  ASSERT_NO_FATAL_FAILURE(seed_token(kSessionToken));
}

void DesktopVpnWorld::TearDown() {
  // The app runs in the machine's namespace, so it is stopped before the base takes the world
  // down.
  stop_app();
  ProductWorld::TearDown();
}

void DesktopVpnWorld::seed_token(std::string_view token) {
  // The token itself stays out of the argument list; only the action is named there.
  const std::vector<std::string> argv =
      user_.command({QV_KEYCHAIN_SEED, token.empty() ? "remove" : "put"});
  auto seeded = world_->machine().run(argv, std::string(token) + "\n");
  ASSERT_TRUE(seeded.has_value()) << seeded.error();
  ASSERT_EQ(seeded->status, 0) << seeded->text;
}

world::Conversation& DesktopVpnWorld::start_app() {
  // Entering the namespace comes first in the command line, while the process still has the rights
  // for it; the switch to the user follows.
  std::vector<std::string> argv = {"ip", "netns", "exec", world_->machine().name()};
  const auto as_user = user_.command({QV_DESKTOP_VPN, "--socket", socket_path().native()});
  argv.insert(argv.end(), as_user.begin(), as_user.end());
  // Numbered from 1 for each start, so a restart does not write over the log of the run before.
  const auto log = directory_ / fmt::format("qv-desktop-vpn-{}.log", ++app_starts_);
  auto started = world::Conversation::start(argv, log);
  EXPECT_TRUE(started.has_value()) << started.error();
  // ASSERT macros need a function returning void. This one returns a reference, so it leaves by an
  // exception once the failure is recorded.
  if (!started) throw std::runtime_error(started.error());
  app_ = std::move(*started);
  return *app_;
}

void DesktopVpnWorld::stop_app() {
  if (app_) app_->stop();
  app_.reset();
}

Json DesktopVpnWorld::exchange(const char* kind, std::string_view name, const Json& args,
                               std::chrono::seconds bound) {
  if (!app_) return Json{{"error", "the app is not running"}};
  // Never reset, not even by a restart of the app, so an id stands for one request in the whole
  // test.
  const auto id = next_id_++;
  // For example {"command":"vpn_state","args":{},"id":7}.
  const Json line = {{kind, name}, {"args", args}, {"id", id}};
  if (!app_->send(line.dump())) return Json{{"error", "the app's input is closed"}};
  auto answer = app_->wait_for(
      [&](std::string_view text) {
        // Parsing without exceptions: a line that is not JSON gives a discarded value, which is no
        // object and is passed over.
        const Json parsed = Json::parse(text, nullptr, false);
        return parsed.is_object() && parsed.value("id", Json()) == Json(id) &&
               parsed.contains(kind);
      },
      bound);
  // Failures of the exchange have the shape of an error line, so a caller can look for "error" or
  // print the value without a separate case; answer_type gives "" for them.
  if (!answer) return Json{{"error", fmt::format("no answer to {} {}", kind, name)}};
  return Json::parse(answer->second);
}

Json DesktopVpnWorld::command(std::string_view name, const Json& args, std::chrono::seconds bound) {
  return exchange("command", name, args, bound);
}

Json DesktopVpnWorld::hook(std::string_view name, const Json& args, std::chrono::seconds bound) {
  return exchange("hook", name, args, bound);
}

std::vector<Json> DesktopVpnWorld::events(std::string_view name, std::size_t from) const {
  std::vector<Json> found;
  if (!app_) return found;
  const auto lines = app_->lines();
  // `from` is included, and one at or past the end gives an empty list.
  for (std::size_t i = from; i < lines.size(); ++i) {
    const Json parsed = Json::parse(lines[i], nullptr, false);
    if (parsed.is_object() && parsed.value("event", "") == name) found.push_back(parsed["payload"]);
  }
  return found;
}

std::optional<std::size_t> DesktopVpnWorld::wait_for_event(
    std::string_view name, const std::function<bool(const Json&)>& match,
    std::chrono::seconds bound, std::size_t from) {
  if (!app_) return std::nullopt;
  auto found = app_->wait_for(
      [&](std::string_view text) {
        const Json parsed = Json::parse(text, nullptr, false);
        return parsed.is_object() && parsed.value("event", "") == name && match(parsed["payload"]);
      },
      bound, from);
  if (!found) return std::nullopt;
  // The line's index, which lets a test compare the order of two events.
  return found->first;
}

std::size_t DesktopVpnWorld::line_count() const {
  // Taken before an action and passed as `from`, it leaves older events out: with 12 lines
  // written, 12 is the index of the next one.
  return app_ ? app_->lines().size() : 0;
}

std::filesystem::path DesktopVpnWorld::data_folder() const {
  return user_.home / ".local" / "share" / "com.bransk.quorvel.direct";
}

Json DesktopVpnWorld::link_file() const {
  // Text that does not parse gives a discarded value instead of an exception; is_object() is false
  // for it.
  return Json::parse(read_text(data_folder() / "vpn-link.json"), nullptr, false);
}

bool DesktopVpnWorld::system_keychain_has_token() const {
  // Reads the store on disk directly, without asking the extension. A keychain that does not open,
  // a missing item and an empty one all count as no token.
  auto opened = keychain::Keychain::open(state_path() / "keychain");
  if (!opened) return false;
  auto item =
      opened->find({.service = "com.quorvel.session", .account = "token", .access_group = ""});
  return item.has_value() && !item->data.empty();
}

std::string DesktopVpnWorld::logs() const {
  std::string text;
  // Without an app the extension's log is still given, so this can be called at any point of a
  // test.
  if (app_) {
    text += "--- qv-desktop-vpn output\n";
    for (const auto& line : app_->lines()) text += line + "\n";
    text += "--- qv-desktop-vpn log\n" + app_->error_log();
  }
  return text + "--- tunnel-extension log\n" + extension_log();
}

std::string DesktopVpnWorld::answer_type(const Json& line) {
  if (!line.is_object() || !line.contains("answer") || !line["answer"].is_object()) return "";
  return line["answer"].value("type", "");
}

std::function<bool(const Json&)> DesktopVpnWorld::state_is(std::string_view type) {
  // Keeps its own copy of the type, since the predicate may outlive the text behind the caller's
  // view.
  return [type = std::string(type)](const Json& payload) {
    return payload.is_object() && payload.value("type", "") == "state_changed" &&
           payload.contains("state") && payload["state"].is_object() &&
           payload["state"].value("type", "") == type;
  };
}

}  // namespace qv::e2e
