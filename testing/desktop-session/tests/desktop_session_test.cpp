/*
 * Runs real desktop sessions and checks them from both sides: through programs started inside them
 * and through X and D-Bus connections made by the test process. The fixture gives each test a
 * temporary folder and a started session, and its run() executes a command there and returns the
 * output. Effects that arrive later, such as an opened address, an owned bus name or a mapped
 * window, are waited for with a limit of 20 seconds. The last test does without the fixture and
 * starts several sessions in parallel to compare their displays.
 */
#include "qv/desktop_session/desktop_session.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "qv/desktop_session/glib_thread.hpp"
#include "qv/desktop_session/status_notifier_watcher.hpp"
#include "qv/desktop_session/x_display.hpp"

namespace qv::desktop_session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One session per test; as root its programs run as an unprivileged user of its own.
class DesktopSessionTest : public ::testing::Test {
 protected:
  static constexpr uid_t kUser = 4242;

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-desktop-session-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so the pattern must be a
    // writable string and is only used as the folder afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    // Mode 0701 lets other users pass through the folder without listing it. When the test runs as
    // root, the session's user is 4242 and has to get through here to reach its home.
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::others_exec);
    SessionOptions options;
    options.folder = folder_ / "session";
    options.user.uid = ::getuid() == 0 ? kUser : ::getuid();
    options.user.gid = ::getuid() == 0 ? kUser : ::getgid();
    options.user.home = folder_ / "home";
    fs::create_directories(options.user.home);
    auto started = DesktopSession::start(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error();
    session_ = std::move(*started);
  }

  void TearDown() override {
    // The session ends before its folder is deleted. TearDown also runs after a failed SetUp, when
    // session_ may still be null, which reset() accepts.
    session_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. A
  // command that could not be run gives an empty string; one with a nonzero status is reported but
  // still returns its text.
  std::string run(const std::vector<std::string>& argv) {
    auto ran = session_->run(argv);
    EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error());
    if (!ran) return {};
    EXPECT_EQ(ran->status, 0) << world::command_line(argv) << ": " << ran->text;
    return ran->text;
  }

  fs::path folder_;
  std::unique_ptr<DesktopSession> session_;
};

TEST_F(DesktopSessionTest, ProgramsRunAsTheUserOnTheSessionsScreenBusAndKeyring) {
  EXPECT_EQ(run({"id", "-u"}), fmt::format("{}\n", session_->options().user.uid));
  EXPECT_EQ(run({"sh", "-c", "echo \"$DISPLAY $DBUS_SESSION_BUS_ADDRESS\""}),
            fmt::format("{} {}\n", session_->display(), session_->bus_address()));
  auto display = XDisplay::open(session_->display());
  ASSERT_TRUE(display.has_value());
  EXPECT_EQ(display->screen_width(), 1280);
  EXPECT_EQ(display->screen_height(), 800);

  // The login keyring is unlocked: a secret stored by the user is found again.
  auto stored = world::run(
      session_->app_command({"secret-tool", "store", "--label=probe", "service", "qv-probe"}),
      "kept secret");
  ASSERT_TRUE(stored.has_value()) << stored.error();
  ASSERT_EQ(stored->status, 0) << stored->text;
  EXPECT_EQ(run({"secret-tool", "lookup", "service", "qv-probe"}), "kept secret");
}

TEST_F(DesktopSessionTest, TheDefaultHandlerOfWebMailAndPhoneAddressesIsTheRecordingBrowser) {
  const std::vector<std::string> addresses = {"https://example.com/a?b=c", "http://example.org/",
                                              "mailto:someone@example.com", "tel:+4312345"};
  for (const auto& address : addresses) {
    run({"gio", "open", address});
    // Waiting for each address before opening the next fixes the order that the final comparison
    // relies on. That comparison also fails on an address recorded twice.
    EXPECT_TRUE(
        session_->wait_for_opened([&](std::string_view url) { return url == address; }, 20s))
        << address;
  }
  EXPECT_THAT(session_->opened_urls(), ::testing::ElementsAreArray(addresses));
}

TEST_F(DesktopSessionTest, AStatusItemRegistersWithTheSessionsWatcher) {
  GlibThread thread;
  std::unique_ptr<StatusNotifierWatcher> watcher;
  // The watcher is both created and released on the GLib thread, hence the matching run() at the
  // end of the test.
  thread.run([&] { watcher = StatusNotifierWatcher::connect(session_->bus_address()); });
  ASSERT_NE(watcher, nullptr);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!watcher->owned() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(watcher->owned());
  run({"gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
       "/StatusNotifierWatcher", "--method",
       "org.kde.StatusNotifierWatcher.RegisterStatusNotifierItem", "/org/example/Item"});
  const auto items = watcher->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, "/org/example/Item");
  // The item registered with an object path alone, so the bus name has to come from the caller's
  // connection, and unique connection names start with a colon.
  EXPECT_THAT(items[0].bus_name, ::testing::StartsWith(":"));
  thread.run([&] { watcher.reset(); });
}

// A window of the test's own: the display reads back its title, frame, state and colour, and
// asks it to close.
TEST_F(DesktopSessionTest, TheDisplayFindsATitledWindowWithItsFrameAndColourAndAsksItToClose) {
  Display* display = XOpenDisplay(session_->display().c_str());
  ASSERT_NE(display, nullptr);
  // On the 1280x800 screen this leaves 190 pixels at the left and right and 32 above and below, so
  // 600,400 lies inside the window and 10,10 on the bare root.
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 190, 32, 900, 736, 0, 0, 0x0b1426);
  // XStoreName sets WM_NAME only, so finding this window takes the fallback in title_of().
  XStoreName(display, window, "Probe window");
  XMapWindow(display, window);
  XClearWindow(display, window);
  // The server keeps requests in order only within one connection. The sync makes sure that the
  // window exists before the second connection looks for it.
  XSync(display, False);

  auto seen = XDisplay::open(session_->display());
  ASSERT_TRUE(seen.has_value());
  std::optional<TopLevel> found;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while ((!found || !found->viewable) && std::chrono::steady_clock::now() < give_up) {
    found = seen->find("Probe window");
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->viewable);
  EXPECT_EQ(found->frame.x, 190);
  EXPECT_EQ(found->frame.y, 32);
  EXPECT_EQ(found->frame.width, 900);
  EXPECT_EQ(found->frame.height, 736);
  EXPECT_EQ(found->content.width, 900) << "no frame extents: the content is the frame";
  EXPECT_EQ(seen->pixel(600, 400), (Rgb{0x0b, 0x14, 0x26}));
  EXPECT_EQ(seen->pixel(10, 10), (Rgb{0, 0, 0}));
  EXPECT_FALSE(seen->find("No such window").has_value());

  // A close request reaches the window's client as the window manager's would.
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, window, &delete_window, 1);
  XSync(display, False);
  seen->request_close(found->id);
  XEvent event{};
  const auto wait_up_to = std::chrono::steady_clock::now() + 20s;
  while (event.type != ClientMessage && std::chrono::steady_clock::now() < wait_up_to) {
    // XNextEvent blocks on an empty queue and would overrun the time limit, so it is called only
    // when an event is pending.
    if (XPending(display) > 0) {
      XNextEvent(display, &event);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_EQ(event.type, ClientMessage);
  // The server hands out atoms, so both connections get the same number for the same name.
  EXPECT_EQ(static_cast<Atom>(event.xclient.data.l[0]), delete_window);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

// Sessions started at once in one process all try the same display numbers first: each must end
// up with a server of its own, never with one that another session's server holds.
TEST(DesktopSessionsAtOnce, EachRunsItsOwnServer) {
  constexpr int kSessions = 3;
  std::string pattern = (fs::temp_directory_path() / "qv-desktop-sessions-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  fs::permissions(folder, fs::perms::owner_all | fs::perms::others_exec);
  // The slots exist before the threads start, and each thread writes only its own, so no lock is
  // needed and the vector never reallocates under them.
  std::vector<world::Result<std::unique_ptr<DesktopSession>>> sessions(kSessions);
  {
    // The jthreads join when this block closes, so the results below are read only after each
    // start has finished.
    std::vector<std::jthread> starting;
    for (int i = 0; i < kSessions; ++i) {
      SessionOptions options;
      options.folder = folder / fmt::format("session{}", i);
      options.user.uid = ::getuid() == 0 ? 4300 + i : ::getuid();
      options.user.gid = ::getuid() == 0 ? 4300 + i : ::getgid();
      options.user.home = folder / fmt::format("home{}", i);
      fs::create_directories(options.user.home);
      starting.emplace_back([&sessions, i, options = std::move(options)]() mutable {
        sessions[i] = DesktopSession::start(std::move(options));
      });
    }
  }
  std::set<std::string> displays;
  for (auto& session : sessions) {
    ASSERT_TRUE(session.has_value()) << session.error();
    displays.insert((*session)->display());
  }
  // The set drops duplicates: two sessions sharing a display would leave fewer than 3 names.
  EXPECT_EQ(displays.size(), static_cast<std::size_t>(kSessions));
  for (const auto& display : displays) EXPECT_TRUE(XDisplay::open(display).has_value()) << display;
  sessions.clear();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace qv::desktop_session
