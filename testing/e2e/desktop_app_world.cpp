/*
 * Runs the desktop app inside a session of its own and lets a test act on it through the page, the
 * log or the screen. prepare_user builds the session, its tray watcher and notification server;
 * the start methods then put a process into desktop_app_ or driven_, and TearDown takes all of it
 * down in reverse. Page commands become JavaScript text that eval sends as one numbered JSON line
 * to driven_, so they need start_driven or start_hosted_app first. Checks on pixels, windows and
 * log text poll until a bound passes.
 */
#include "desktop_app_world.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <thread>

namespace qv::e2e {

using namespace std::chrono_literals;

std::filesystem::path DesktopAppWorld::bundle_executable() {
  return QV_DESKTOP_APP;
}

void DesktopAppWorld::SetUp() {
  // The arguments are built before the base SetUp runs, so allowed_executable_ must have its final
  // value by now; a derived test sets it in its constructor.
  extension_arguments_ = {"--allowed-executable", allowed_executable_.native()};
  DesktopVpnWorld::SetUp();
}

void DesktopAppWorld::prepare_user() {
  desktop_session::SessionOptions options;
  options.user = user_;
  options.folder = directory_ / "desktop";
  options.network_namespace = world_->machine().name();
  // The app finds the service's socket where the system has it.
  options.service_socket_folder = socket_path().parent_path();
  options.app_executable = bundle_executable();
  options.accessibility = accessibility_;
  auto started = desktop_session::DesktopSession::start(std::move(options));
  ASSERT_TRUE(started.has_value()) << started.error();
  // From here user_ is the session's own view of the user, so later steps such as the chown in
  // start_hosted_app work with that one.
  session_ = std::move(*started);
  // The token seeded next lands in the session's keyring.
  user_ = session_->session_user();

  bus_thread_ = std::make_unique<desktop_session::GlibThread>();
  // The watcher is made on bus_thread_, and TearDown destroys it there too, before the thread
  // itself goes.
  bus_thread_->run(
      [&] { watcher_ = desktop_session::StatusNotifierWatcher::connect(session_->bus_address()); });
  ASSERT_NE(watcher_, nullptr);
  ASSERT_TRUE(eventually([&] { return watcher_->owned(); }, 20s));
  auto server = qv::notification_server::NotificationServer::start(session_->bus_address());
  ASSERT_TRUE(server.has_value()) << server.error();
  notifications_ = std::move(*server);
}

// The null checks matter because a failed assertion in prepare_user leaves the later members
// empty. The logs are printed first, since app_log reads the processes that are reset below. The
// app goes before the notification server, the watcher and the session it uses.
void DesktopAppWorld::TearDown() {
  if (HasFailure()) {
    std::cerr << "--- desktop-app log\n" << app_log();
    if (session_) std::cerr << session_->logs();
  }
  driven_.reset();
  if (desktop_app_) desktop_app_->stop(10s);
  desktop_app_.reset();
  notifications_.reset();
  if (bus_thread_) bus_thread_->run([&] { watcher_.reset(); });
  bus_thread_.reset();
  session_.reset();
  DesktopVpnWorld::TearDown();
}

namespace {

// The app's log as the tests read it: plain text, and each page command it dispatches.
const std::vector<std::string> kAppLogging = {"env", "QV_LOG=info,qv_desktop::dispatch=debug",
                                              "NO_COLOR=1"};

// The command becomes an argument of env, which takes leading NAME=value words as variables and
// runs the first other word. This is why start_hosted_app can put its environment entries in front
// of the executable.
std::vector<std::string> with_app_logging(const std::vector<std::string>& argv) {
  auto command = kAppLogging;
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

}  // namespace

world::Process& DesktopAppWorld::start_desktop_app(const std::vector<std::string>& arguments,
                                                   const std::vector<std::string>& environment) {
  std::vector<std::string> argv = kAppLogging;
  // These follow the logging defaults because env lets a later assignment win: a test that passes
  // its own QV_LOG replaces the one in kAppLogging.
  argv.insert(argv.end(), environment.begin(), environment.end());
  argv.push_back(app_executable_.native());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto started = session_->start_program(argv, "desktop-app.log");
  EXPECT_TRUE(started.has_value()) << started.error();
  // A fatal gtest assertion needs a void function, so a failed start leaves by an exception
  // instead of returning a reference to nothing.
  if (!started) throw std::runtime_error(started.error());
  // A second start replaces the process held here, so a reference from an earlier call ends with
  // it.
  desktop_app_ = std::move(*started);
  return *desktop_app_;
}

world::Conversation& DesktopAppWorld::start_driven(const std::vector<std::string>& argv) {
  auto started = session_->start_conversation(with_app_logging(argv), "driven.log");
  EXPECT_TRUE(started.has_value()) << started.error();
  if (!started) throw std::runtime_error(started.error());
  driven_ = std::move(*started);
  return *driven_;
}

void DesktopAppWorld::start_hosted_app(const std::vector<std::string>& host_options,
                                       const std::vector<std::string>& environment) {
  // The one instance of the user's app: later starts hand their links to it.
  const auto links = session_->runtime_folder() / "quorvel";
  std::filesystem::create_directories(links);
  // The test process made the folder, so it is handed to the session's user, whose app gets a
  // socket path inside it; the next step leaves permissions to the owner alone.
  ASSERT_EQ(::chown(links.c_str(), user_.uid, user_.gid), 0);
  std::filesystem::permissions(links, std::filesystem::perms::owner_all);
  std::vector<std::string> argv = environment;
  argv.push_back(hosted_executable_.native());
  argv.insert(argv.end(), host_options.begin(), host_options.end());
  argv.insert(argv.end(), {"--window", "--deep-links", (links / "desktop-app.sock").native()});
  start_driven(argv);
  // The page polls itself every 20 ms until the bridge object exists. If it never appears, eval's
  // default 60 seconds run out and the line holds "error" in place of "result".
  const Json page = eval(
      "while (!window.__QV_IPC__) await new Promise(r => setTimeout(r, 20)); "
      "return location.href");
  ASSERT_TRUE(page.contains("result")) << page.dump() << "\n" << app_log();
}

Json DesktopAppWorld::eval(std::string_view body, std::chrono::seconds bound) {
  const int id = next_eval_++;
  if (!driven_->send(Json{{"eval", id}, {"body", body}}.dump())) {
    return Json{{"error", "the host's input is closed"}};
  }
  // Lines that are not JSON parse to a discarded value and are passed over, as are answers to
  // other evals. If eval 3 timed out and its answer arrives during eval 4, the id 3 does not match
  // and the wait goes on. Ids start at 1, so the default -1 matches none.
  auto answer = driven_->wait_for(
      [&](std::string_view line) {
        const Json parsed = Json::parse(line, nullptr, false);
        return parsed.is_object() && parsed.value("eval", -1) == id;
      },
      bound);
  if (!answer) return Json{{"error", fmt::format("no answer to eval {}", id)}};
  return Json::parse(answer->second);
}

namespace {

// A page command through the bridge as a page expression: a promise of [status, answer].
std::string command_promise(std::string_view name, const Json& args) {
  // The arguments go in as a JavaScript literal: safari_state with {} ends in JSON.stringify({}).
  // The name is pasted between single quotes unescaped, so it must be a plain command name.
  return fmt::format(
      "fetch('ipc://localhost/{}', {{method: 'POST', body: JSON.stringify({})}})"
      ".then(async r => [r.status, await r.json()])",
      name, args.dump());
}

}  // namespace

Json DesktopAppWorld::page_command(std::string_view name, const Json& args,
                                   std::chrono::seconds bound) {
  return eval("return await " + command_promise(name, args), bound);
}

Json DesktopAppWorld::answered(std::string_view name, const Json& args,
                               std::chrono::seconds bound) {
  return answer_of(name, page_command(name, args, bound));
}

int DesktopAppWorld::start_page_command(std::string_view name, const Json& args) {
  // This count is separate from the eval ids: the first command is stored as
  // window.__qvStarted[1], whatever number its eval has, and answered_later(1) awaits it in
  // another eval. The number means something only in the page that stored it.
  const int started = next_command_++;
  // The promise stays in the page under its number until answered_later reads it.
  const Json line =
      eval(fmt::format("window.__qvStarted = window.__qvStarted || {{}}; "
                       "window.__qvStarted[{}] = {}; return true",
                       started, command_promise(name, args)));
  EXPECT_TRUE(line.contains("result")) << name << ": " << line.dump() << "\n" << app_log();
  return started;
}

Json DesktopAppWorld::answered_later(int started, std::chrono::seconds bound) {
  return answer_of(fmt::format("started command {}", started),
                   eval(fmt::format("return await window.__qvStarted[{}]", started), bound));
}

Json DesktopAppWorld::answer_of(std::string_view name, const Json& line) const {
  // {"result": [200, x]} gives x; another status or an {"error": ...} line records a failure and
  // gives null. Null can also be a true answer, as for sign_out, so only the recorded failure
  // tells the two apart.
  const bool ok = line.contains("result") && line["result"].is_array() &&
                  line["result"].size() == 2 && line["result"][0] == Json(200);
  EXPECT_TRUE(ok) << name << ": " << line.dump() << "\n" << app_log();
  return ok ? line["result"][1] : Json();
}

std::string DesktopAppWorld::app_log() const {
  std::string text;
  if (desktop_app_) text += desktop_app_->log();
  if (driven_) text += driven_->error_log();
  return text;
}

bool DesktopAppWorld::wait_for_log(std::string_view text, std::chrono::milliseconds bound) const {
  // The whole log is searched on each poll, so text logged before the call matches at once. The
  // bound is rounded up to whole seconds: 1500 ms waits up to 2 s.
  return eventually([&] { return app_log().find(text) != std::string::npos; },
                    std::chrono::ceil<std::chrono::seconds>(bound));
}

void DesktopAppWorld::seed_minted_session(std::string_view email, std::string_view password,
                                          std::string_view device) {
  world_->service().seed_user(
      {.email = std::string(email), .password = std::string(password), .name = "Desktop"});
  const Json body = {
      {"email", email},
      {"password", password},
      {"deviceInfo",
       {{"deviceFingerprint", device}, {"deviceName", "desktop test"}, {"osInfo", "Linux"}}}};
  const auto answered = in_machine(
      {"curl", "-sS", "--cacert", world_->service().ca_file().native(), "-H",
       "Content-Type: application/json", "--data", body.dump(),
       fmt::format("https://{}/api/app/auth/password", world::ServiceWorld::kServiceHostNames[0])});
  // Without a fail option curl exits 0 on an HTTP error as well, so a refused sign-in shows only
  // in the check for a token below.
  ASSERT_EQ(answered.status, 0) << answered.text;
  const Json answer = Json::parse(answered.text, nullptr, false);
  ASSERT_TRUE(answer.is_object() && answer.contains("token")) << answered.text;
  ASSERT_NO_FATAL_FAILURE(seed_token(answer["token"].get<std::string>()));
}

// Each call opens its own X connection. The failures are recorded here, so in a polling caller one
// unreadable screen fails the test even if a later poll succeeds.
std::optional<desktop_session::Screenshot> DesktopAppWorld::screen() const {
  auto display = desktop_session::XDisplay::open(session_->display());
  EXPECT_TRUE(display.has_value()) << "the session's X server does not answer";
  if (!display) return std::nullopt;
  auto shot = display->screenshot();
  EXPECT_TRUE(shot.has_value()) << "the screen cannot be read";
  return shot;
}

std::optional<desktop_session::RingSighting> DesktopAppWorld::wait_for_ring(
    desktop_session::Rgb colour, int radius, int pixels, std::chrono::milliseconds bound) const {
  std::optional<desktop_session::RingSighting> found;
  eventually(
      [&] {
        const auto shot = screen();
        if (!shot) return false;
        const auto seen = desktop_session::find_ring(*shot, colour, radius);
        if (seen.pixels < pixels) return false;
        // Set only by a sighting with enough pixels, so a timeout gives nullopt and not the best
        // partial ring.
        found = seen;
        return true;
      },
      std::chrono::ceil<std::chrono::seconds>(bound));
  return found;
}

void DesktopAppWorld::click_at(desktop_session::Point point) const {
  // With --sync xdotool waits for the pointer to arrive before it clicks.
  const auto clicked = session_->run({"xdotool", "mousemove", "--sync", std::to_string(point.x),
                                      std::to_string(point.y), "click", "1"});
  ASSERT_TRUE(clicked.has_value()) << clicked.error();
  EXPECT_EQ(clicked->status, 0) << clicked->text;
}

void DesktopAppWorld::press_connect(desktop_session::Point& centre) {
  ASSERT_TRUE(wait_for_window("Quorvel VPN", 60s).has_value()) << app_log();
  const auto ring = wait_for_ring(kConnectOrange, kConnectRadius, kConnectPixels, 120s);
  ASSERT_TRUE(ring.has_value()) << "no orange connect button on the screen\n" << app_log();
  // The centre goes out through the parameter because the fatal assertions need a void function.
  // It is set before the click, for connect_ring_turns to look at the same place afterwards.
  centre = ring->centre;
  ASSERT_NO_FATAL_FAILURE(click_at(centre));
}

int DesktopAppWorld::connect_ring_turns(desktop_session::Rgb colour, desktop_session::Point centre,
                                        std::chrono::seconds bound) const {
  int seen = 0;
  eventually(
      [&] {
        const auto shot = screen();
        // Each poll overwrites the count, and an unreadable screen counts as 0. With a threshold
        // of 1200, a ring stuck at 1100 returns 1100 after the bound, so the caller must compare
        // the result itself.
        seen = shot ? desktop_session::ring_pixels(*shot, colour, centre, kConnectRadius) : 0;
        return seen >= kConnectPixels;
      },
      bound);
  return seen;
}

std::optional<desktop_session::TopLevel> DesktopAppWorld::wait_for_window(
    std::string_view title, std::chrono::milliseconds bound) const {
  auto display = desktop_session::XDisplay::open(session_->display());
  if (!display) return std::nullopt;
  std::optional<desktop_session::TopLevel> found;
  eventually(
      [&] {
        found = display->find(title);
        return found && found->viewable;
      },
      std::chrono::ceil<std::chrono::seconds>(bound));
  // The last poll may have found the window while it was still not viewable; that counts as not
  // shown.
  if (found && !found->viewable) return std::nullopt;
  return found;
}

}  // namespace qv::e2e
