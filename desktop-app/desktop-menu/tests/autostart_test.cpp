/*
 * Tests switching launch at login on and off, and the one-time choice of its default, against a
 * fake login item. The fake holds a status number and records each request, so a test can compare
 * both the answer and the calls made. The default is decided only for a program under the install
 * prefix, and a marker file in the data folder records that it was done.
 */
#include "qv/desktop_menu/autostart.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "log_capture.hpp"
#include "qv/base/log.hpp"

namespace qv::desktop_menu {
namespace {

// The login item as a status the test sets, recording registrations.
struct FakeLoginItems {
  explicit FakeLoginItems(int status = 0, std::optional<std::string> refusal = std::nullopt)
      : status(status), refusal(std::move(refusal)) {}
  int status = 0;
  std::optional<std::string> refusal;
  std::vector<std::string> calls;

  // The callbacks capture this, so the fake must outlive the LoginItems made from it.
  LoginItems items() {
    return {.status = [this] { return status; },
            .set = [this](bool enable) -> Result<void, std::string> {
              calls.push_back(enable ? "register" : "unregister");
              // The request is recorded before it is refused, and a refusal leaves the status as
              // it was.
              if (refusal) return unexpected(*refusal);
              status = enable ? 1 : 0;
              return {};
            },
            .open_settings = [this] { calls.push_back("open settings"); }};
  }
};

TEST(SetAutostart, StatusByRequest) {
  struct Case {
    int status;
    bool request;
    std::vector<std::string> calls;
    bool answer;
  };
  // Turning on at status 2 opens the settings instead of registering again and still answers true.
  // Requests that already match the status make no call. 7 stands in for a number with no handling
  // of its own, and gives the same results as 0 and 3.
  const Case cases[] = {
      {0, true, {"register"}, true},
      {0, false, {}, false},
      {1, true, {}, true},
      {1, false, {"unregister"}, false},
      {2, true, {"open settings"}, true},
      {2, false, {"unregister"}, false},
      {3, true, {"register"}, true},
      {3, false, {}, false},
      {7, true, {"register"}, true},
      {7, false, {}, false},
  };
  for (const auto& c : cases) {
    FakeLoginItems fake(c.status);
    auto answer = set_autostart(fake.items(), c.request);
    ASSERT_TRUE(answer) << c.status << c.request;
    EXPECT_EQ(*answer, c.answer) << c.status << c.request;
    EXPECT_EQ(fake.calls, c.calls) << c.status << c.request;
  }
  FakeLoginItems refused(0, "");
  EXPECT_EQ(set_autostart(refused.items(), true).error(), "launch at login: failed");
  refused.refusal = "no autostart folder";
  EXPECT_EQ(set_autostart(refused.items(), true).error(), "launch at login: no autostart folder");
  EXPECT_TRUE(autostart_enabled(FakeLoginItems(2).items()));
  EXPECT_FALSE(autostart_enabled(FakeLoginItems(3).items()));
}

TEST(AutostartDefault, OnlyUnderThePrefixAndOnce) {
  EXPECT_TRUE(lies_under("/opt/quorvel-vpn/QuorvelVPN.app/Contents/MacOS/desktop-app", "/opt"));
  EXPECT_TRUE(lies_under("/opt/x", "/opt/"));
  // The prefix must end at a path separator: "/optx" merely begins with the same letters.
  EXPECT_FALSE(lies_under("/optx/desktop-app", "/opt"));
  EXPECT_FALSE(lies_under("/home/u/Downloads/desktop-app", "/opt"));
  EXPECT_FALSE(lies_under("opt/desktop-app", "/opt"));

  const auto data = std::filesystem::path(::testing::TempDir()) / "autostart" / "data";
  // Removes the parent as well, so the later calls have to create the data folder themselves.
  std::filesystem::remove_all(data.parent_path());
  const auto marker = data / kAutostartDecidedFile;

  FakeLoginItems fake;
  // A program outside the prefix, or one whose path is unknown, neither registers nor leaves a
  // marker, so a later start from the prefix can still decide.
  decide_autostart_default(fake.items(), data, "/home/u/Downloads/desktop-app", "/opt");
  decide_autostart_default(fake.items(), data, std::nullopt, "/opt");
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(marker));

  fake.refusal = "refused";
  base::log::Capture capture;
  decide_autostart_default(fake.items(), data, "/opt/app/desktop-app", "/opt");
  EXPECT_TRUE(
      capture.contains(base::log::Level::warn, "qv_desktop_menu", "launch at login: refused"));
  // A refused registration doesn't count as decided; without a marker the next call tries again,
  // as the step below shows.
  EXPECT_FALSE(std::filesystem::exists(marker));

  fake.refusal.reset();
  fake.calls.clear();
  decide_autostart_default(fake.items(), data, "/opt/app/desktop-app", "/opt");
  EXPECT_EQ(fake.calls, std::vector<std::string>{"register"});
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(std::filesystem::file_size(marker), 0u);

  // The user turned it off later: it stays off.
  fake.status = 0;
  fake.calls.clear();
  decide_autostart_default(fake.items(), data, "/opt/app/desktop-app", "/opt");
  // The status is 0 again, so only the marker can have held back a second registration.
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(install_prefix(), "/opt");
}

}  // namespace
}  // namespace qv::desktop_menu
