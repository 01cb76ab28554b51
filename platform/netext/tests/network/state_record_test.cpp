/*
 * Covers the record of network changes that is kept on disk so that a later run can undo them. The
 * first tests save and load it through StateRecordFile, or convert it with to_text and
 * record_from_text, and check that unusable content yields no record. The last test feeds records
 * to decide_restore and passes its decision on to remaining_after_restore, which says what is
 * still to be kept. The file fixture captures log messages, because an ignored file shows itself
 * only by a log line.
 */
#include "state_record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "network_state.hpp"
#include "qv/base/log.hpp"

namespace qv::netext::network {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Sets a value for each part that can be restored, with both block flags off. Tests copy it and
// change only what their case is about.
NetworkStateRecord full_record() {
  return NetworkStateRecord{
      .interface_name = "qvtun0",
      .table = 0x5156,
      .rule_priorities = {0x5150, 0x5151},
      .resolver = ResolverRecord{.path = "/etc/resolv.conf",
                                 .original = "nameserver 192.0.2.53\n",
                                 .ours = "nameserver 10.99.0.1\n"},
      .mark_table = "quorvel_mark",
      .sysctls = {{"/proc/sys/net/ipv4/conf/all/src_valid_mark", "0"}},
      .fail_closed = true,
      .block_armed = false,
      .block_local_outside = false,
  };
}

class StateRecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() / ("qv-state-record-" + std::to_string(::getpid()));
    fs::create_directories(directory_);
    path_ = directory_ / "network-state.json";
    // The sink writes into this fixture's logged_, so TearDown has to put the previous one back
    // before the fixture is destroyed.
    previous_ = base::log::set_sink(base::log::Sink{
        .write = [this](base::log::Level, std::string_view,
                        std::string_view message) { logged_.emplace_back(message); },
        .accepts = {}});
  }
  void TearDown() override {
    base::log::set_sink(previous_);
    fs::remove_all(directory_);
  }

  fs::path directory_;
  fs::path path_;
  base::log::Sink previous_;
  std::vector<std::string> logged_;
};

TEST_F(StateRecordFileTest, RoundTripsEveryFieldInARootOnlyFile) {
  const StateRecordFile file(path_);
  // full_record leaves both block flags false; this record supplies their true values, so a flag
  // that was not written or not read would show.
  NetworkStateRecord armed;
  armed.block_armed = true;
  armed.block_local_outside = true;
  for (auto record : {full_record(), armed}) {
    record.resolver = full_record().resolver;
    // An absent original has to come back as absent and not as empty text: the first means
    // deleting the file on restore, the second means writing an empty one.
    record.resolver->original = std::nullopt;  // there was no resolv.conf
    ASSERT_TRUE(file.save(record).has_value());
    EXPECT_EQ(file.load(), record);
  }
  ASSERT_TRUE(file.save(full_record()).has_value());
  EXPECT_EQ(file.load(), full_record());
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so
  // 0600 also says that none of those three is set.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // No neighbour with the suffix ".new" may be left beside the record after a save.
  EXPECT_FALSE(fs::exists(path_.string() + ".new"));
}

TEST(StateRecordText, ARecordWithoutTheLocalNetworksFlagReadsAsBlockingThem) {
  NetworkStateRecord armed;
  armed.block_armed = true;
  armed.block_local_outside = true;
  auto object = nlohmann::json::parse(to_text(armed));
  // Erasing exactly one key proves that to_text writes the flag under this name; otherwise the
  // test would pass without having removed anything.
  ASSERT_EQ(object.erase("block_local_networks_outside"), 1u);
  auto read = record_from_text(object.dump());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(read->block_armed);
  // The missing key reads as false although the flag was true when written, while block_armed
  // keeps its value.
  EXPECT_FALSE(read->block_local_outside);
}

TEST_F(StateRecordFileTest, AnEmptyRecordRemovesTheFile) {
  const StateRecordFile file(path_);
  ASSERT_TRUE(file.save(full_record()).has_value());
  // An interface name alone counts as empty, since it describes nothing that would have to be
  // undone.
  NetworkStateRecord nothing_left;
  nothing_left.interface_name = "qvtun0";
  ASSERT_TRUE(file.save(nothing_left).has_value());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(file.load(), std::nullopt);
  // Loading when there is no file is the normal case and logs nothing, unlike the broken files in
  // the next test.
  EXPECT_TRUE(logged_.empty());
}

TEST_F(StateRecordFileTest, TornOrForeignFilesAreIgnoredWithALogLine) {
  const std::string whole = to_text(full_record());
  const std::vector<std::string> broken = {
      whole.substr(0, whole.size() / 2),                    // torn
      "\x01\x02 garbage",                                   // not JSON
      "[]",                                                 // not a record
      R"({"version":2,"interface":"qvtun0"})",              // a later version
      R"({"version":1,"interface":"qvtun0","table":"x"})",  // wrong types
  };
  const StateRecordFile file(path_);
  for (const auto& text : broken) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    // Cleared for each text, so the single line expected below belongs to this load.
    logged_.clear();
    EXPECT_EQ(file.load(), std::nullopt) << text;
    ASSERT_EQ(logged_.size(), 1u) << text;
    EXPECT_THAT(logged_[0], HasSubstr("ignored")) << text;
  }
}

TEST(RestoreDecisionTest, ResolverOnlyWhileOursAndTheBlockUntilTheFirstSettings) {
  struct Case {
    const char* name;
    NetworkStateRecord record;
    std::optional<std::string> resolver_now;
    RestoreDecision decision;
  };
  // Starts from full_record, so interface, table, rules and mark table are the same in each case
  // and only these three inputs vary.
  auto record = [](bool fail_closed, bool armed, bool resolver) {
    NetworkStateRecord r = full_record();
    r.fail_closed = fail_closed;
    r.block_armed = armed;
    if (!resolver) r.resolver.reset();
    return r;
  };
  const std::string ours = full_record().resolver->ours;
  // The resolver is restored only if the file now holds exactly our text; other text or a missing
  // file means somebody else has taken it over. The block is kept if fail_closed or block_armed is
  // set: (true, false) and (false, true) keep it, (false, false) does not.
  const Case cases[] = {
      {"ours, kill switch on", record(true, false, true), ours, {true, true}},
      {"ours, kill switch off", record(false, false, true), ours, {true, false}},
      {"changed by someone else",
       record(false, false, true),
       "nameserver 192.0.2.9\n",
       {false, false}},
      {"removed by someone else", record(false, false, true), std::nullopt, {false, false}},
      {"no resolver written, block held", record(false, true, false), ours, {false, true}},
  };
  for (const auto& c : cases) {
    const auto decision = decide_restore(c.record, c.resolver_now);
    EXPECT_EQ(decision, c.decision) << c.name;
    const auto remaining = remaining_after_restore(c.record, decision);
    // The resolver part is dropped even when the decision was not to restore it: a file changed by
    // others is no longer ours to put back later.
    EXPECT_EQ(remaining.resolver, std::nullopt) << c.name;
    // A kept block keeps what it needs until the next settings or a disarm; otherwise nothing
    // is left to restore.
    EXPECT_EQ(remaining.keeps_block(), c.decision.keep_block) << c.name;
    EXPECT_EQ(remaining.mark_table.has_value(), c.decision.keep_block) << c.name;
    EXPECT_EQ(remaining.empty(), !c.decision.keep_block) << c.name;
  }
}

}  // namespace
}  // namespace qv::netext::network
