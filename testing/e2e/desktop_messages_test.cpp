// The in-app messages as the user meets them: the app's own builder in the ui host's real window
// (the host placed in a bundle of its own, as the app's notifications need one), driven through
// its page, read through its menu-bar icon and the session's notification server, against the
// messages the local service publishes.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "desktop_tray_world.hpp"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop_session::TrayEntry;

constexpr std::string_view kCheckInPath = "/api/mobile/messages";
constexpr std::string_view kEventsPath = "/api/mobile/messages/events";

constexpr std::string_view kBanner =
    R"({"id":"welcome-1","kind":"news","display":"banner","title":"Welcome aboard",)"
    R"("body":"Your first connection is one click away."})";
constexpr std::string_view kOfferUrl = "https://www.example.com/offer?from=app";
constexpr std::string_view kOffer =
    R"({"id":"offer-1","kind":"promo","display":"modal","title":"Two months free",)"
    R"("body":"On every yearly plan.","ctaLabel":"See the offer","ctaAction":"url",)"
    R"("ctaUrl":"https://www.example.com/offer?from=app"})";
constexpr std::string_view kNotice =
    R"({"id":"notice-1","kind":"maintenance","display":"banner","notify":true,)"
    R"("title":"Maintenance tonight","body":"Connections may drop for a minute."})";

class DesktopMessagesTest : public DesktopTrayWorld {
 protected:
  // The ui host in a throw-away bundle made of the build's Info.plist and resources: the app
  // then knows its bundle, as the product does, and posts notifications. The extension allows
  // that executable.
  void SetUp() override {
    char folder[] = "/tmp/qv-hosted-app-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    hosted_root_ = folder;
    ASSERT_EQ(::chmod(folder, 0755), 0);
    const fs::path built = fs::path(QV_DESKTOP_APP).parent_path().parent_path();
    const fs::path contents = hosted_root_ / "QuorvelVPN.app" / "Contents";
    fs::create_directories(contents / "MacOS");
    fs::copy_file(built / "Info.plist", contents / "Info.plist");
    fs::copy(built / "Resources", contents / "Resources", fs::copy_options::recursive);
    hosted_executable_ = contents / "MacOS" / fs::path(QV_DESKTOP_UI_HOST).filename();
    std::error_code linked;
    fs::create_hard_link(QV_DESKTOP_UI_HOST, hosted_executable_, linked);
    if (linked) fs::copy_file(QV_DESKTOP_UI_HOST, hosted_executable_);
    allowed_executable_ = hosted_executable_;
    DesktopTrayWorld::SetUp();
  }

  void TearDown() override {
    DesktopTrayWorld::TearDown();
    std::error_code ignored;
    if (!hosted_root_.empty()) fs::remove_all(hosted_root_, ignored);
  }

  void publish(std::initializer_list<std::string_view> messages) {
    local_service::PublishedMessages list;
    for (const auto message : messages) list.messages.emplace_back(message);
    world_->service().publish_messages(std::move(list));
  }

  // The bodies the service received at `path`, parsed.
  std::vector<Json> bodies_at(std::string_view path) const {
    std::vector<Json> bodies;
    for (const auto& request : world_->service().requests()) {
      if (request.path != path) continue;
      const Json body = Json::parse(request.body, nullptr, false);
      if (body.is_object()) bodies.push_back(body);
    }
    return bodies;
  }
  std::size_t check_ins_with_locale(std::string_view locale) const {
    std::size_t count = 0;
    for (const auto& body : bodies_at(kCheckInPath)) count += body.value("locale", "") == locale;
    return count;
  }
  bool event_received(std::string_view id, std::string_view event) const {
    for (const auto& body : bodies_at(kEventsPath)) {
      for (const auto& sent : body.value("events", Json::array())) {
        if (sent.value("messageId", "") == id && sent.value("event", "") == event) return true;
      }
    }
    return false;
  }

  // Asks messages_state from the page until `holds` accepts the answer (also while a new
  // window's page still loads); the last answer.
  Json state_until(const std::function<bool(const Json&)>& holds) {
    Json last;
    eventually(
        [&] {
          const Json line = page_command("messages_state", Json::object(), 10s);
          if (!line.contains("result") || !line["result"].is_array() ||
              line["result"].size() != 2 || line["result"][0] != Json(200)) {
            return false;
          }
          last = line["result"][1];
          return holds(last);
        },
        kBound);
    return last;
  }
  // The app's stored messages state; null while it cannot be read.
  Json stored() const {
    const Json state = Json::parse(read_text(data_folder() / "messages.json"), nullptr, false);
    return state.is_object() ? state : Json();
  }
  // The id of the view at `key` ("banner" or "modal") of a messages_state answer; "" for none.
  static std::string id_at(const Json& state, std::string_view key) {
    if (!state.is_object()) return {};
    const auto view = state.find(std::string(key));
    if (view == state.end() || !view->is_object()) return {};
    return view->value("id", "");
  }

  fs::path hosted_root_;
};

// The page of the app's window: the published banner (and the modal) come back from
// messages_state; messages_act on the url message opens its link in the user's browser, the
// service hears "clicked" and the message is put aside; set_language "de" runs one "language"
// check-in with locale "de" and retitles the menu-bar icon's menu, and picking "de" again runs
// none.
TEST_F(DesktopMessagesTest, ThePageShowsAndActsOnMessagesAndPicksTheLanguage) {
  publish({kBanner, kOffer});
  ASSERT_NO_FATAL_FAILURE(start_hosted_app());
  auto tray = attach_tray();
  ASSERT_NE(tray, nullptr);

  Json shown = state_until([](const Json& state) { return id_at(state, "banner") != ""; });
  ASSERT_EQ(id_at(shown, "banner"), "welcome-1") << shown.dump() << "\n" << app_log();
  EXPECT_EQ(shown["banner"].value("title", ""), "Welcome aboard");
  ASSERT_EQ(id_at(shown, "modal"), "offer-1") << shown.dump();
  EXPECT_EQ(shown["modal"].value("ctaAction", ""), "url");
  EXPECT_GE(check_ins_with_locale("en"), 1u) << "the launch check-in";

  EXPECT_EQ(answered("messages_act", {{"id", "offer-1"}}), Json());
  EXPECT_TRUE(
      session_->wait_for_opened([](std::string_view url) { return url == kOfferUrl; }, kBound))
      << app_log();
  EXPECT_TRUE(eventually([&] { return event_received("offer-1", "clicked"); }, kBound))
      << app_log();
  Json after = answered("messages_state");
  EXPECT_EQ(after["modal"], Json()) << after.dump();
  EXPECT_EQ(id_at(after, "banner"), "welcome-1");

  EXPECT_EQ(answered("set_language", {{"language", "de"}}), Json());
  // Once the check-in's answer is kept, "de" counts as sent.
  EXPECT_TRUE(eventually(
      [&] {
        const Json state = stored();
        return state.is_object() && state.value("lastSentLocale", Json()) == "de";
      },
      kBound))
      << app_log();
  EXPECT_EQ(check_ins_with_locale("de"), 1u);
  EXPECT_TRUE(entry_becomes(*tray, "Einstellungen…", [](const TrayEntry& entry) {
    return entry.enabled;
  })) << app_log();
  EXPECT_TRUE(status_reads(*tray, "Getrennt"));
  EXPECT_EQ(answered("set_language", {{"language", "de"}}), Json());
  // A check-in that follows anyway shows that the second pick asked for none before it.
  EXPECT_EQ(answered("sign_out", Json::object(), 90s), Json());
  EXPECT_TRUE(wait_for_log("messages check-in (sign-out)", kBound)) << app_log();
  EXPECT_EQ(check_ins_with_locale("de"), 2u) << app_log();
}

// The app in the menu bar only (its window closed): a forced check-in (the sign-out that
// follows a device removed at the service) posts the notifying message to the session's
// notification server; its click creates the window, whose page gets that message as the
// modal. A restart keeps the dismissed and the shown messages and the install id.
TEST_F(DesktopMessagesTest, ANotificationOpensTheWindowOnItsMessageAndARestartKeepsWhatWasDone) {
  publish({kBanner});
  ASSERT_NO_FATAL_FAILURE(start_hosted_app({"--device-watch-pause", "2"}));
  auto tray = attach_tray();
  ASSERT_NE(tray, nullptr);
  EXPECT_TRUE(entry_becomes(*tray, "Location", [](const TrayEntry& entry) {
    return entry.enabled;
  })) << "signed in";
  Json first = state_until([](const Json& state) { return id_at(state, "banner") != ""; });
  ASSERT_EQ(id_at(first, "banner"), "welcome-1") << first.dump() << "\n" << app_log();

  auto display = desktop_session::XDisplay::open(session_->display());
  ASSERT_TRUE(display.has_value());
  const auto window = wait_for_window(kTitle, kBound);
  ASSERT_TRUE(window.has_value()) << app_log();
  display->request_close(window->id);
  ASSERT_TRUE(eventually([&] { return !display->find(kTitle).has_value(); }, kBound));
  EXPECT_TRUE(driven_->running()) << "the app outlives its window\n" << app_log();

  publish({kBanner, kNotice});
  ASSERT_TRUE(world_->service().remove_device(std::string(kEmail), std::string(kDevice)));
  ASSERT_TRUE(wait_for_log("messages check-in (sign-out)", kBound)) << app_log();
  std::optional<notification_server::RecordedNotification> posted;
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& notification : notifications_->notifications()) {
          if (notification.summary == "Maintenance tonight") posted = notification;
        }
        return posted.has_value();
      },
      kBound))
      << app_log();
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->body, "Connections may drop for a minute.");
  EXPECT_THAT(posted->actions, ::testing::Contains("default"));
  EXPECT_TRUE(eventually([&] { return event_received("notice-1", "notified"); }, kBound));

  notifications_->invoke_action(posted->id, "default");
  EXPECT_TRUE(wait_for_window(kTitle, kBound).has_value()) << "no window\n" << app_log();
  Json opened = state_until([](const Json& state) { return id_at(state, "modal") != ""; });
  EXPECT_EQ(id_at(opened, "modal"), "notice-1") << opened.dump() << "\n" << app_log();
  EXPECT_EQ(id_at(opened, "banner"), "welcome-1");

  EXPECT_EQ(answered("messages_dismiss", {{"id", "welcome-1"}}), Json());
  Json bell = answered("messages_open_bell");
  EXPECT_EQ(bell.value("unread", -1), 0) << bell.dump();
  ASSERT_TRUE(driven_->send(R"({"quit":true})"));
  EXPECT_EQ(driven_->wait_for_exit(kExitBound), std::optional<int>(0)) << app_log();

  const std::size_t before = bodies_at(kCheckInPath).size();
  ASSERT_NO_FATAL_FAILURE(start_hosted_app());
  ASSERT_TRUE(wait_for_log("messages check-in (launch)", kBound)) << app_log();
  Json restarted = state_until([](const Json& state) { return id_at(state, "banner") != ""; });
  EXPECT_EQ(id_at(restarted, "banner"), "notice-1") << restarted.dump();
  EXPECT_EQ(restarted["modal"], Json()) << "the clicked notification's request ended with the run";

  Json kept = stored();
  ASSERT_TRUE(kept.is_object()) << read_text(data_folder() / "messages.json");
  using Ids = std::vector<std::string>;
  EXPECT_THAT(kept.value("dismissed", Ids()), ::testing::Contains("welcome-1"));
  EXPECT_THAT(kept.value("shown", Ids()), ::testing::IsSupersetOf({"welcome-1", "notice-1"}));
  const auto check_ins = bodies_at(kCheckInPath);
  ASSERT_GT(check_ins.size(), before);
  for (const auto& body : check_ins) {
    EXPECT_EQ(body.value("installId", Json()), kept["installId"]) << body.dump();
  }
}

}  // namespace
}  // namespace qv::e2e
