/*
 * Checks a reminder that shows a notice when the VPN still lacks a permission some time after the
 * first launch. The free functions come first: the record's text form, the translated texts and
 * the test for a missing permission. The rest drives a Reminder through pass, giving it the time,
 * hour, setup status and window state in a Look, so no test waits on a real clock. What pass
 * learns is kept in a Saved record, which the fixture reads back from a temporary folder to see
 * what would survive a restart.
 */
#include "qv/desktop_vpn/setup_reminder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace qv::desktop_vpn::setup_reminder {
namespace {

namespace fs = std::filesystem;
namespace step = desktop_link::setup_step;
using desktop_link::Permissions;
using desktop_link::SetupStatus;
using desktop_link::VpnConfigurationState;

// Times are counted in milliseconds, so a minute is 60'000 and the first day lasts 86'400'000.
constexpr std::uint64_t kMinute = 60'000;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kStart = 1'700'000'000'000;

// An extension of nullopt stands for no step left to do. The VPN configuration defaults to Ready,
// so a case that names just a step tests that step alone.
SetupStatus waiting_for(std::optional<desktop_link::SetupStep> extension,
                        VpnConfigurationState vpn = VpnConfigurationState::Ready) {
  SetupStatus status;
  status.permissions = Permissions{std::move(extension), vpn};
  return status;
}

const SetupStatus kApproval = waiting_for(step::Approval{});
const SetupStatus kReady = waiting_for(std::nullopt);

// Writing has one fixed key order and no spaces. Reading takes other key orders, surrounding
// blanks, unknown keys and a plain array in field order. A missing time reads as nullopt, but
// connect_pressed must be there, and a repeated key, a negative or quoted number, trailing text or
// a short array rejects the whole record.
TEST(SetupReminderFile, WrittenCompactReadLeniently) {
  EXPECT_EQ(write(Saved{std::nullopt, kStart, false}),
            R"({"shown_at":null,"first_launch":1700000000000,"connect_pressed":false})");
  EXPECT_EQ(write(Saved{5, 6, true}), R"({"shown_at":5,"first_launch":6,"connect_pressed":true})");
  const struct {
    const char* text;
    std::optional<Saved> expected;
  } cases[] = {
      {R"({"connect_pressed":true,"first_launch":7,"other":[1]})", Saved{std::nullopt, 7, true}},
      {R"( {"shown_at":null,"first_launch":null,"connect_pressed":false} )", Saved{}},
      {"[1,null,true]", Saved{1, std::nullopt, true}},
      {R"({"shown_at":null,"first_launch":null})", std::nullopt},
      {R"({"connect_pressed":true,"connect_pressed":false})", std::nullopt},
      {R"({"shown_at":-1,"connect_pressed":true})", std::nullopt},
      {R"({"shown_at":"1","connect_pressed":true})", std::nullopt},
      {R"({"connect_pressed":true} x)", std::nullopt},
      {"[1,2]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read_back = read(c.text);
    // The error of a failed read is dropped here, so a rejected text compares equal to nullopt
    // whatever the reason was.
    EXPECT_EQ(read_back ? std::optional<Saved>(*read_back) : std::nullopt, c.expected) << c.text;
  }
}

// A region is ignored when its language has texts, so fr-CA gets French. A language without texts,
// here pt, gets English, and an unknown key gives an empty string rather than a failure.
TEST(SetupReminderTexts, LanguagesFallBackToEnglish) {
  EXPECT_EQ(text("fr-CA", "title"), "Quorvel VPN n'est pas encore configuré");
  EXPECT_EQ(text("ja", "bodyRestart"),
            "このコンピュータを再起動して Quorvel VPN の設定を完了してください。");
  EXPECT_EQ(text("pt", "title"), "Quorvel VPN isn't set up yet");
  EXPECT_EQ(text("de", "nothing"), "");
}

// A status without permissions, or an extension that is just starting, needs nothing from the
// user. A refused VPN configuration counts by itself, even while the extension is starting or has
// no step left.
TEST(SetupReminderAttention, OnlyAMissingPermission) {
  const struct {
    SetupStatus status;
    bool expected;
  } cases[] = {
      {SetupStatus{}, false},
      {kReady, false},
      {waiting_for(step::Starting{}), false},
      {waiting_for(step::Starting{}, VpnConfigurationState::Refused), true},
      {waiting_for(std::nullopt, VpnConfigurationState::Refused), true},
      {kApproval, true},
      {waiting_for(step::Restart{}), true},
      {waiting_for(step::Failed{"x"}), true},
      {waiting_for(step::VpnPermission{}), true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(needs_attention(cases[i].status), cases[i].expected) << i;
  }
}

class SetupReminderTest : public ::testing::Test {
 protected:
  SetupReminderTest() {
    // mkdtemp replaces the XXXXXX in place, so the name has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/qv-reminder-XXXXXX";
    folder_ = ::mkdtemp(name);
  }
  ~SetupReminderTest() override { fs::remove_all(folder_); }

  fs::path file() const { return folder_ / std::string(kFileName); }
  // Gives nullopt both for a missing file and for one that read rejects, so a match with a Saved
  // value also proves that the file exists and is valid.
  std::optional<Saved> on_disk() const {
    std::ifstream in(file());
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto saved = read(text);
    return saved ? std::optional<Saved>(*saved) : std::nullopt;
  }

  // The defaults are the conditions under which a notice may show: noon, and the window not in
  // front. A test changes just the argument it is about.
  static Look look(std::uint64_t now, const SetupStatus& status, int hour = 12,
                   bool pressed = false, bool active = false) {
    return Look{now, status, pressed, hour, active};
  }

  fs::path folder_;
};

TEST_F(SetupReminderTest, TheFirstDayIsQuietUnlessConnectWasPressed) {
  Reminder reminder(file(), kStart);
  // The constructor stores the first launch itself, before any pass, so the first day is counted
  // from here even if the app closes at once.
  EXPECT_EQ(on_disk(), (Saved{std::nullopt, kStart, false}));
  EXPECT_EQ(reminder.pass(look(kStart + kMinute, kApproval), "en"), std::nullopt);
  EXPECT_EQ(reminder.pass(look(kStart + 23 * kHour, kApproval), "en"), std::nullopt);
  // A day after the first launch, the permission has been missing long enough.
  auto notice = reminder.pass(look(kStart + 24 * kHour, kApproval), "en");
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->title, "Quorvel VPN isn't set up yet");
  EXPECT_EQ(on_disk()->shown_at, kStart + 24 * kHour);
}

TEST_F(SetupReminderTest, AfterConnectTheWaitIsFifteenMinutesWithinTheDayHours) {
  Reminder reminder(file(), kStart);
  const auto t0 = kStart + kMinute;
  EXPECT_EQ(reminder.pass(look(t0, kApproval, 12, true), "en"), std::nullopt);
  EXPECT_TRUE(on_disk()->connect_pressed);
  // Connect is reported as pressed in the first look alone. Later looks pass false, and the
  // shorter wait still holds because the record remembers the press.
  EXPECT_EQ(reminder.pass(look(t0 + 14 * kMinute, kApproval), "en"), std::nullopt);
  // Outside 09:00-20:59 or with the window in front nothing shows.
  for (int hour : {8, 21, 23, 0}) {
    EXPECT_EQ(reminder.pass(look(t0 + 15 * kMinute, kApproval, hour), "en"), std::nullopt) << hour;
  }
  EXPECT_EQ(reminder.pass(look(t0 + 15 * kMinute, kApproval, 12, false, true), "en"), std::nullopt);
  EXPECT_TRUE(reminder.pass(look(t0 + 15 * kMinute, kApproval, 9), "fr").has_value());
  // Once a day, across restarts.
  EXPECT_EQ(reminder.pass(look(t0 + 23 * kHour, kApproval, 20), "en"), std::nullopt);
  // The record has no field for when the wait began, so a new Reminder starts it afresh at its
  // first pass, t0 + 24 h. The last notice was at t0 + 15 min, so the day's pause and the new
  // fifteen minutes both end at t0 + 24 h 15 min.
  Reminder restarted(file(), t0 + 23 * kHour);
  EXPECT_EQ(restarted.pass(look(t0 + 24 * kHour, kApproval, 20), "en"), std::nullopt);
  EXPECT_EQ(restarted.pass(look(t0 + 24 * kHour + 14 * kMinute, kApproval, 20), "en"),
            std::nullopt);
  auto notice = restarted.pass(look(t0 + 24 * kHour + 15 * kMinute, kApproval, 20), "de");
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->title, "Quorvel VPN ist noch nicht eingerichtet");
}

// The ready status at 10 minutes cancels the running wait, and the new one starts at 20, so 34 is
// too early and 35 is enough. Moving from Approval to Restart in between does not start it again,
// and the body follows the step that is current when the notice shows.
TEST_F(SetupReminderTest, TheWaitStartsAnewWhenAttentionReturns) {
  Reminder reminder(file(), kStart);
  const auto t0 = kStart + kMinute;
  reminder.pass(look(t0, kApproval, 12, true), "en");
  EXPECT_EQ(reminder.pass(look(t0 + 10 * kMinute, kReady), "en"), std::nullopt);
  EXPECT_EQ(reminder.pass(look(t0 + 20 * kMinute, kApproval), "en"), std::nullopt);
  EXPECT_EQ(reminder.pass(look(t0 + 34 * kMinute, kApproval), "en"), std::nullopt);
  auto notice = reminder.pass(look(t0 + 35 * kMinute, waiting_for(step::Restart{})), "en");
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->body, "Restart this computer to finish setting up Quorvel VPN.");
}

TEST_F(SetupReminderTest, AClockSetBackPullsTheTimesBack) {
  { std::ofstream(file()) << write(Saved{kStart + 2 * kHour, kStart + kHour, true}); }
  Reminder reminder(file(), kStart - 24 * kHour);
  // Loading keeps the later times as they are. The next pass moves both back to its own time, even
  // with nothing missing, and leaves connect_pressed alone.
  EXPECT_EQ(reminder.saved().first_launch, kStart + kHour);
  reminder.pass(look(kStart - 24 * kHour, kReady), "en");
  EXPECT_EQ(on_disk(), (Saved{kStart - 24 * kHour, kStart - 24 * kHour, true}));
}

TEST_F(SetupReminderTest, AnInvalidFileCountsAsNoneAndNoFolderKeepsItInMemory) {
  { std::ofstream(file()) << R"({"shown_at":null,"first_launch":null})"; }
  Reminder reminder(file(), kStart);
  EXPECT_EQ(on_disk(), (Saved{std::nullopt, kStart, false}));

  Reminder in_memory(std::nullopt, kStart);
  EXPECT_EQ(in_memory.saved().first_launch, kStart);
  // This pass starts the wait at 23 h 45 min, so at 24 h the fifteen minutes and the first day are
  // complete together.
  EXPECT_FALSE(
      in_memory.pass(look(kStart + 23 * kHour + 45 * kMinute, kApproval), "en").has_value());
  EXPECT_TRUE(in_memory.pass(look(kStart + 24 * kHour, kApproval), "en").has_value());
  EXPECT_EQ(in_memory.saved().shown_at, kStart + 24 * kHour);

  // A file that cannot be written leaves the record in memory.
  Reminder unwritable(folder_ / "missing" / "setup-reminder.json", kStart);
  EXPECT_EQ(unwritable.saved().first_launch, kStart);
}

}  // namespace
}  // namespace qv::desktop_vpn::setup_reminder
