/*
 * Drives the logging functions through three kinds of sink: a hand-made one, a log::Capture and
 * the default that writes to stderr. set_sink replaces one shared sink, so each test that installs
 * its own has to put another back before it ends. A type whose formatter counts its calls shows
 * whether a refused event was ever turned into text. The remaining tests pin the level numbers and
 * the cut of long messages.
 */
#include "qv/base/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_capture.hpp"

namespace qv::base {
namespace {

using log::Level;

TEST(Log, LevelsAreNumberedForTheHost) {
  EXPECT_EQ(static_cast<int>(Level::error), 1);
  EXPECT_EQ(static_cast<int>(Level::warn), 2);
  EXPECT_EQ(static_cast<int>(Level::info), 3);
  EXPECT_EQ(static_cast<int>(Level::debug), 4);
  EXPECT_EQ(log::level_name(Level::warn), "warn");
  EXPECT_EQ(log::level_name(Level::trace), "trace");
}

TEST(Log, CaptureRecordsFormattedEventsAndRestoresTheSink) {
  std::vector<log::Record> outer;
  log::set_sink({.write =
                     [&outer](Level level, std::string_view target, std::string_view message) {
                       outer.push_back({level, std::string(target), std::string(message)});
                     },
                 .accepts = {}});
  {
    // While the capture lives it stands in for the outer sink, so outer stays empty until the
    // warning after this scope.
    log::Capture capture;
    log::info("qv_reason", "the VPN core is busy: {}", "no available capacity");
    log::error("owner", "{} jobs, {:.1f}s", 3, 1.5);
    EXPECT_EQ(capture.records(),
              (std::vector<log::Record>{
                  {Level::info, "qv_reason", "the VPN core is busy: no available capacity"},
                  {Level::error, "owner", "3 jobs, 1.5s"}}));
    EXPECT_TRUE(capture.contains(Level::error, "owner", "3 jobs, 1.5s"));
    capture.clear();
    EXPECT_TRUE(capture.records().empty());
  }
  log::warn("owner", "after");
  // The sink's lambda refers to outer, so it has to be replaced before outer goes out of scope.
  log::set_sink({});
  EXPECT_EQ(outer, (std::vector<log::Record>{{Level::warn, "owner", "after"}}));
}

// Points at a counter that its formatter raises; the counter must outlive the value.
struct Expensive {
  int* formatted;
};

}  // namespace
}  // namespace qv::base

// A specialization must stand in a namespace that encloses fmt and come before its first use, so
// qv::base is closed and reopened around it.
template <>
struct fmt::formatter<qv::base::Expensive> : fmt::formatter<int> {
  auto format(const qv::base::Expensive& value, format_context& context) const {
    ++*value.formatted;
    return fmt::formatter<int>::format(*value.formatted, context);
  }
};

namespace qv::base {
namespace {

TEST(Log, LongMessagesAreCutWithAMark) {
  constexpr std::size_t kMaxMessageBytes = 4096;
  log::Capture capture;
  const std::string name(500 * 1024, 'x');
  log::info("owner", "connecting to {}", name);
  log::info("owner", "{}", std::string(kMaxMessageBytes, 'y'));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_LE(records[0].message.size(), kMaxMessageBytes + 64);
  EXPECT_TRUE(records[0].message.starts_with("connecting to xxx"));
  // "connecting to " has 14 bytes, so the message has 512000 + 14 = 512014 and the mark reports
  // 512014 - 4096 = 507918 bytes cut.
  EXPECT_TRUE(records[0].message.ends_with(
      fmt::format("\u2026 [{} bytes cut]", name.size() + 14 - kMaxMessageBytes)));
  EXPECT_EQ(records[1].message.size(), kMaxMessageBytes);  // at the limit: whole
}

TEST(Log, RefusedEventsAreNeverFormatted) {
  int formatted = 0;
  std::vector<std::string> lines;
  const auto previous = log::set_sink({
      .write = [&lines](Level, std::string_view,
                        std::string_view message) { lines.emplace_back(message); },
      .accepts =
          [](Level level, std::string_view target) {
            return level <= Level::info && target == "qv_reason";
          },
  });
  log::debug("qv_reason", "{}", Expensive{&formatted});
  // An error passes the level test, as 1 <= 3, but its target is refused, so it must not raise the
  // counter either.
  log::error("owner", "{}", Expensive{&formatted});
  log::warn("qv_reason", "count {}", Expensive{&formatted});
  log::set_sink(previous);
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"count 1"}));
}

TEST(Log, DefaultSinkWritesOneLineToStderr) {
  ::testing::internal::CaptureStderr();
  log::info("owner", "the device sleeps");
  log::error("qv_reason", "the VPN core could not start: {}", "no App Group folder");
  // Level names are padded on the left to five characters, hence the space before "info".
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            " info owner: the device sleeps\n"
            "error qv_reason: the VPN core could not start: no App Group folder\n");
}

}  // namespace
}  // namespace qv::base
