// nft scripts run by the nft program in the calling thread's namespace, as the extension's
// own libnftables calls did: the same transaction, the same error texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "nft_script.hpp"
#include "world_fixture.hpp"

namespace qv::netext {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class NftScriptWorld : public testing::MachineWorld {
 protected:
  std::string machine_tables() const {
    auto listed = machine_->run({"nft", "list", "tables"});
    EXPECT_TRUE(listed) << listed.error();
    return listed ? listed->text : std::string();
  }
};

TEST_F(NftScriptWorld, AScriptAppliesInTheCallersNamespaceAsOneTransaction) {
  const auto started = std::chrono::steady_clock::now();
  auto added = network::run_nft("adding", "add table inet qv_script_test\n");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(added) << added.error();
  std::cout << "one nft change took " << took.count() << " ms\n";
  RecordProperty("nft_change_ms", static_cast<int>(took.count()));
  // Well under a second on an idle machine; loose for a loaded one.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_THAT(machine_tables(), HasSubstr("qv_script_test"));

  // The second command fails, so the first is not applied either.
  auto refused = network::run_nft(
      "replacing", "delete table inet qv_script_test\ndelete table inet qv_no_such_table\n");
  EXPECT_FALSE(refused);
  EXPECT_THAT(machine_tables(), HasSubstr("qv_script_test"));
}

TEST_F(NftScriptWorld, RefusalsReadAsLibnftablesGaveThem) {
  struct Case {
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"bad\n", "parsing: Error: syntax error, unexpected newline, expecting string\nbad\n   ^\n"},
      {"delete table inet qv_no_such_table\n",
       "parsing: Error: Could not process rule: No such file or directory\n"
       "delete table inet qv_no_such_table\n"
       "                  ^^^^^^^^^^^^^^^^\n"},
  };
  for (const auto& c : cases) {
    auto refused = network::run_nft("parsing", c.script);
    ASSERT_FALSE(refused) << c.script;
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_THAT(refused.error(), Not(HasSubstr("/dev/stdin")));
  }
}

}  // namespace
}  // namespace qv::netext
