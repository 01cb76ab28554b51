// The status record made from the native readings, the memory of a failed attempt, and the
// check at the app's ready.

#include <gtest/gtest.h>

#include "fake_native.hpp"
#include "log_lines.hpp"
#include "qv/browser_protection/protection.hpp"

namespace qv::browser_protection {
namespace {

using testing::FakeNative;

// A new BrowserProtection for each call has no memory of a failed attempt, so `lastAttemptFailed`
// is false and `problem` null in the records made here.
std::string status_text(FakeNative& fake) {
  BrowserProtection protection(fake.native());
  return to_json(protection.safari_status()).dump();
}

// Each row scripts the readings, takes one status and compares its whole JSON text. Together the
// rows show that only status 0 reads as not configured, that approval is awaited for extension
// state 1 or a pending activation unless the proxy runs, and that failure code 4 counts only while
// the proxy does not run.
TEST(SafariStatus, ReadingsMakeTheWindowsRecord) {
  const struct {
    std::string_view what;
    // Fields a row leaves out keep the defaults of Readings: supported, extension state 0, nothing
    // awaited or seen, failure code -1.
    testing::Readings readings;
    // How often the reading is expected to start the proxy; the rows that expect it have status 1
    // together with extension state 2.
    int starts;
    // The exact text, so a change in the order or spelling of the keys fails the row.
    std::string record;
  } cases[] = {
      {"a stopped proxy with an enabled extension is started by one reading",
       {.statuses = {1, 3}, .extension = 2, .seen = true},
       1,
       R"({"supported":true,"proxy":"running","awaitingApproval":false,"lastAttemptFailed":false,)"
       R"("systemExtension":"allowed","configured":true,"safariExtension":true,)"
       R"("missingFromApp":false,"problem":null})"},
      {"the reading after the start replaces the first",
       {.statuses = {1, 2}, .extension = 2},
       1,
       R"({"supported":true,"proxy":"starting","awaitingApproval":false,"lastAttemptFailed":false,)"
       R"("systemExtension":"allowed","configured":true,"safariExtension":false,)"
       R"("missingFromApp":false,"problem":null})"},
      {"an extension not installed while the proxy runs counts as allowed",
       {.statuses = {3}, .extension = 0},
       0,
       R"({"supported":true,"proxy":"running","awaitingApproval":false,"lastAttemptFailed":false,)"
       R"("systemExtension":"allowed","configured":true,"safariExtension":false,)"
       R"("missingFromApp":false,"problem":null})"},
      {"an extension not installed while the proxy is stopped is none, and nothing starts",
       {.statuses = {1}, .extension = 0},
       0,
       R"({"supported":true,"proxy":"stopped","awaitingApproval":false,"lastAttemptFailed":false,)"
       R"("systemExtension":"none","configured":true,"safariExtension":false,)"
       R"("missingFromApp":false,"problem":null})"},
      {"an extension awaiting approval needs no pending activation",
       {.statuses = {1}, .awaiting = false, .extension = 1},
       0,
       R"({"supported":true,"proxy":"stopped","awaitingApproval":true,"lastAttemptFailed":false,)"
       R"("systemExtension":"approval","configured":true,"safariExtension":false,)"
       R"("missingFromApp":false,"problem":null})"},
      {"a running proxy awaits no approval",
       {.statuses = {3}, .awaiting = true, .extension = 1},
       0,
       R"({"supported":true,"proxy":"running","awaitingApproval":false,"lastAttemptFailed":false,)"
       R"("systemExtension":"approval","configured":true,"safariExtension":false,)"
       R"("missingFromApp":false,"problem":null})"},
      {"a pending activation awaits approval without a configuration",
       {.statuses = {0}, .awaiting = true, .extension = 0},
       0,
       R"({"supported":true,"proxy":"off","awaitingApproval":true,"lastAttemptFailed":false,)"
       R"("systemExtension":"none","configured":false,"safariExtension":false,)"
       R"("missingFromApp":false,"problem":null})"},
      {"code 4 shows while the proxy does not run",
       {.statuses = {0}, .failure = 4},
       0,
       R"({"supported":true,"proxy":"off","awaitingApproval":false,"lastAttemptFailed":false,)"
       R"("systemExtension":"none","configured":false,"safariExtension":false,)"
       R"("missingFromApp":true,"problem":null})"},
      {"code 4 hides while the proxy runs",
       {.statuses = {3}, .extension = 2, .failure = 4},
       0,
       R"({"supported":true,"proxy":"running","awaitingApproval":false,"lastAttemptFailed":false,)"
       R"("systemExtension":"allowed","configured":true,"safariExtension":false,)"
       R"("missingFromApp":false,"problem":null})"},
      {"another failure code is not a missing extension",
       {.statuses = {0}, .failure = 1},
       0,
       R"({"supported":true,"proxy":"off","awaitingApproval":false,"lastAttemptFailed":false,)"
       R"("systemExtension":"none","configured":false,"safariExtension":false,)"
       R"("missingFromApp":false,"problem":null})"},
      {"an unsupported system",
       {.supported = false, .statuses = {0}},
       0,
       R"({"supported":false,"proxy":"off","awaitingApproval":false,"lastAttemptFailed":false,)"
       R"("systemExtension":"none","configured":false,"safariExtension":false,)"
       R"("missingFromApp":false,"problem":null})"},
      {"an unknown status reads off but configured",
       {.statuses = {7}, .extension = 2},
       0,
       R"({"supported":true,"proxy":"off","awaitingApproval":false,"lastAttemptFailed":false,)"
       R"("systemExtension":"allowed","configured":true,"safariExtension":false,)"
       R"("missingFromApp":false,"problem":null})"},
  };
  for (const auto& c : cases) {
    FakeNative fake(c.readings);
    EXPECT_EQ(status_text(fake), c.record) << c.what;
    EXPECT_EQ(fake.calls("start_if_ready"), c.starts) << c.what;
    // A start costs a second status reading. The first row takes 1, starts, then takes 3, so two
    // calls are expected; rows without a start expect one.
    EXPECT_EQ(fake.calls("status"), 1 + c.starts) << c.what;
  }
}

// The decision to start depends on both the status and the extension state, so the start can only
// follow those readings. Status is then read once more, which makes it the only name that appears
// twice.
TEST(SafariStatus, ReadsInTheNativeOrderAndStartsAfterTheReadings) {
  FakeNative fake({.statuses = {1, 3}, .extension = 2});
  BrowserProtection protection(fake.native());
  protection.safari_status();
  const std::vector<std::string> order = {"supported",       "status",         "awaiting_approval",
                                          "extension_state", "extension_seen", "last_failure_code",
                                          "start_if_ready",  "status"};
  EXPECT_EQ(fake.order(), order);
}

// Follows one BrowserProtection through a failed enable, a running proxy and a stopped one,
// because the memory of the failure lives in that object and not in the native readings.
TEST(SafariStatus, AFailedEnableShowsUntilTheProxyRunsAndThenIsGoneForGood) {
  // Made before the attempt so that it catches the lines the attempt logs.
  qv::desktop_vpn::testing::LogLines log;
  FakeNative fake({.statuses = {0}});
  fake.set_enable({-1, "the system did not answer"});
  BrowserProtection protection(fake.native());
  protection.attempt_enable();
  // The native message and the outcome are two separate log lines, each expected once.
  EXPECT_EQ(log.count("Safari protection: the system did not answer"), 1u);
  EXPECT_EQ(log.count("Safari protection: enable failed"), 1u);

  auto failed = protection.safari_status();
  EXPECT_TRUE(failed.last_attempt_failed);
  EXPECT_EQ(failed.problem, "the system did not answer");
  // Read again: the memory stays while the proxy does not run.
  EXPECT_EQ(protection.safari_status(), failed);

  // The reading of a running proxy is what clears the memory; no new enable is made here.
  fake.set({.statuses = {3}, .extension = 2});
  auto running = protection.safari_status();
  EXPECT_FALSE(running.last_attempt_failed);
  EXPECT_EQ(running.problem, std::nullopt);

  // The proxy no longer runs, so a failure that had only been hidden would show again here.
  // Extension state 0 keeps this reading from starting the proxy.
  fake.set({.statuses = {1}, .extension = 0});
  auto stopped = protection.safari_status();
  EXPECT_EQ(stopped.proxy, "stopped");
  EXPECT_FALSE(stopped.last_attempt_failed);
  EXPECT_EQ(stopped.problem, std::nullopt);
}

// Each row makes an attempt that fails with a text, then the attempt of the row, and checks what
// the second one logs and leaves in the status. Code 0 is done, 1 waits for approval, and both
// negative codes count as failed.
TEST(SafariStatus, EnableAnswersAndWhatTheyLeave) {
  // Texts as views, empty for none: g++ 12 at -O2 takes the destruction of a table of optional
  // texts for a read of an uninitialised one.
  const auto text = [](std::string_view view) {
    // An empty view stands for no text at all, both in the scripted answer and in the expected
    // problem.
    return view.empty() ? std::nullopt : std::optional<std::string>(view);
  };
  const struct {
    std::int32_t code;
    std::string_view message;
    // The line for the outcome; the native message, where there is one, is looked for apart from
    // it.
    std::string_view logged;
    bool failed;
    std::string_view problem;
  } cases[] = {
      {0, "", "Safari protection: enable done", false, ""},
      // A message with success is logged, not kept.
      {1, "approve the browser proxy", "Safari protection: enable waiting for approval", false, ""},
      {-1, "", "Safari protection: enable failed", true, ""},
      {-2, "refused", "Safari protection: enable failed", true, "refused"},
  };
  for (const auto& c : cases) {
    // Status 1 with extension state 1 reads as stopped and causes no start, so no running proxy
    // clears the memory before the checks.
    FakeNative fake({.statuses = {1}, .extension = 1});
    // An earlier failure's text is always emptied by the next attempt.
    fake.set_enable({-1, "earlier"});
    BrowserProtection protection(fake.native());
    protection.attempt_enable();
    // Made after the first attempt, so its lines are not counted. Otherwise the rows that fail
    // would find "enable failed" twice instead of once.
    qv::desktop_vpn::testing::LogLines log;
    fake.set_enable({c.code, text(c.message)});
    protection.attempt_enable();
    EXPECT_EQ(log.count(std::string(c.logged)), 1u) << c.logged;
    if (!c.message.empty()) {
      EXPECT_EQ(log.count("Safari protection: " + std::string(c.message)), 1u);
    }
    auto status = protection.safari_status();
    EXPECT_EQ(status.last_attempt_failed, c.failed) << c.logged;
    // The row with code -1 and no message must give no problem here although the attempt failed,
    // which shows that the text "earlier" did not survive.
    EXPECT_EQ(status.problem, text(c.problem)) << c.logged;
  }
}

// The answer of a disable is a status taken after the native call, so it tells how things stand
// once the protection was turned off.
TEST(SafariStatus, DisableTurnsOffThenReads) {
  qv::desktop_vpn::testing::LogLines log;
  FakeNative fake({.statuses = {0}});
  BrowserProtection protection(fake.native());
  EXPECT_EQ(protection.safari_disable().proxy, "off");
  EXPECT_EQ(fake.order().front(), "disable");
  // Status 0 causes no start, so one reading is enough.
  EXPECT_EQ(fake.calls("status"), 1);
  EXPECT_EQ(log.count("Safari protection: off"), 1u);
}

// The resume comes before any reading, on an unsupported system too; only the log line depends on
// support. In the first row the readings 1 and 3 are logged as running, so the line describes the
// proxy after the start.
TEST(SafariAtStart, ResumesThenLogsHowTheProtectionStandsWhereSupported) {
  const struct {
    testing::Readings readings;
    // None means that no line about the start may appear.
    std::optional<std::string> line;
  } cases[] = {
      {{.statuses = {1, 3}, .extension = 2, .seen = true},
       "Safari protection at start: running (system extension allowed, configured true, Safari "
       "extension on)"},
      {{.statuses = {0}},
       "Safari protection at start: off (system extension none, configured false, Safari "
       "extension not seen)"},
      {{.statuses = {1}, .extension = 1},
       "Safari protection at start: stopped (system extension approval, configured true, Safari "
       "extension not seen)"},
      {{.supported = false, .statuses = {0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new collector for each row keeps the lines of one row out of the next.
    qv::desktop_vpn::testing::LogLines log;
    FakeNative fake(c.readings);
    BrowserProtection protection(fake.native());
    protection.safari_at_start();
    EXPECT_EQ(fake.order().front(), "resume");
    std::vector<std::string> at_start;
    // Lines with other beginnings are left out, so the row does not depend on what else is logged
    // meanwhile.
    for (const auto& line : log.lines()) {
      if (line.starts_with("Safari protection at start")) at_start.push_back(line);
    }
    if (c.line) {
      // Comparing the whole list also fails when the line is logged twice.
      EXPECT_EQ(at_start, std::vector<std::string>{*c.line});
    } else {
      EXPECT_TRUE(at_start.empty());
    }
  }
}

}  // namespace
}  // namespace qv::browser_protection
