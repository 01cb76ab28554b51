/*
 * Checks that base log events reach spdlog with level, target and message intact, that the
 * logger's level filters them, and how level names are read.
 */
#include "qv/desktop_link/desktop_log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "qv/base/log.hpp"

namespace qv::desktop_link {
namespace {

TEST(DesktopLogTest, LibraryEventsReachSpdlogAtTheirLevel) {
  std::ostringstream out;
  auto logger = std::make_shared<spdlog::logger>(
      "test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  logger->set_pattern("%l %v");
  logger->set_level(desktop_log_level("info"));
  // Keeps the sink that was in place. It is put back before the test ends, since the forwarding
  // sink would otherwise go on writing to the local stream.
  const auto previous = base::log::set_sink({});
  forward_base_log(logger);
  base::log::warn("qv_desktop::link", "a bad frame from the VPN core: {}", "x");
  base::log::debug("qv_desktop::link", "the VPN core did not answer: {}", "fail");
  base::log::set_sink(previous);
  // The debug event is missing because the logger stands at info.
  EXPECT_EQ(out.str(), "warning qv_desktop::link: a bad frame from the VPN core: x\n");
}

TEST(DesktopLogTest, LevelNames) {
  EXPECT_EQ(desktop_log_level("debug"), spdlog::level::debug);
  EXPECT_EQ(desktop_log_level("error"), spdlog::level::err);
  EXPECT_EQ(desktop_log_level(""), spdlog::level::info);
  EXPECT_EQ(desktop_log_level("loud"), spdlog::level::info);
}

}  // namespace
}  // namespace qv::desktop_link
