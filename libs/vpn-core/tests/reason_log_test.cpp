#include "qv/vpn_core/reason_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::vpn_core {
namespace {

namespace log = qv::base::log;

struct HostLine {
  std::int32_t level;
  std::string text;
  friend bool operator==(const HostLine&, const HostLine&) = default;
};

void record_line(void* context, std::int32_t level, const char* line) {
  static_cast<std::vector<HostLine>*>(context)->push_back({level, line});
}

class ReasonLogTest : public ::testing::Test {
 protected:
  ReasonLogTest() : previous_(log::set_sink(host_log_sink(callbacks()))) {}
  ~ReasonLogTest() override { log::set_sink(previous_); }

  host::Callbacks callbacks() {
    host::Callbacks callbacks;
    callbacks.table.log = record_line;
    callbacks.context = &lines_;
    return callbacks;
  }

  std::vector<HostLine> lines_;
  log::Sink previous_;
};

TEST_F(ReasonLogTest, OnlyReasonEventsAtInfoWarningOrErrorReachTheHost) {
  struct Case {
    log::Level level;
    std::string_view target;
    std::vector<HostLine> expected;
  };
  const Case cases[] = {
      {log::Level::error, "qv_reason", {{1, "ERROR gave up: no network\n"}}},
      {log::Level::warn, "qv_reason", {{2, " WARN gave up: no network\n"}}},
      {log::Level::info, "qv_reason", {{3, " INFO gave up: no network\n"}}},
      {log::Level::debug, "qv_reason", {}},
      {log::Level::trace, "qv_reason", {}},
      {log::Level::error, "qv_vpn_core::owner", {}},
      {log::Level::info, "qv_reason_other", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.level) << " " << c.target);
    lines_.clear();
    log::emit(c.level, c.target, "gave up: {}", "no network");
    EXPECT_EQ(lines_, c.expected);
  }
}

TEST_F(ReasonLogTest, NulBytesAreRemovedBeforeTheHostSeesTheLine) {
  log::info(kReasonTarget, "a{}b", std::string_view("\0\0", 2));
  EXPECT_EQ(lines_, (std::vector<HostLine>{{3, " INFO ab\n"}}));
}

TEST(HostLogWriterTest, LinesCarryTheHostLevelAndAreDeliveredWhenDropped) {
  std::vector<HostLine> lines;
  host::Callbacks callbacks;
  callbacks.table.log = record_line;
  callbacks.context = &lines;
  const HostLogWriter writer(callbacks);
  {
    auto plain = writer.make_writer();
    EXPECT_EQ(plain.write("one "), 4u);
    plain.write("line\n");
    auto debug = writer.make_writer_for(log::Level::trace);
    debug.write("t\n");
    auto moved = std::move(debug);  // delivered once, by its last owner
    EXPECT_TRUE(lines.empty());
  }
  EXPECT_EQ(lines, (std::vector<HostLine>{{4, "t\n"}, {3, "one line\n"}}));

  const HostLogWriter without_callback(host::Callbacks{});
  without_callback.make_writer().write("dropped\n");  // no callback: nothing to call
}

TEST(HostLogTest, InstallsOnlyWithALogCallbackAndOnlyOnce) {
  EXPECT_FALSE(install_host_log(host::Callbacks{}));
  std::vector<HostLine> lines;
  host::Callbacks callbacks;
  callbacks.table.log = record_line;
  callbacks.context = &lines;
  const auto previous = log::set_sink({});
  EXPECT_TRUE(install_host_log(callbacks));
  EXPECT_FALSE(install_host_log(callbacks));
  log::warn(kReasonTarget, "refused");
  log::set_sink(previous);
  EXPECT_EQ(lines, (std::vector<HostLine>{{2, " WARN refused\n"}}));
}

}  // namespace
}  // namespace qv::vpn_core
