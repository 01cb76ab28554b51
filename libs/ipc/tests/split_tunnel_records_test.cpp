/*
 * Pins the JSON form of the split tunnel record and of the groups and app signatures nested in it,
 * then checks what equality takes into account. The table rows go through a read and a rewrite, so
 * one row shows both the defaults filled in for absent keys and the keys left out on writing. The
 * equality test works on the C++ values directly.
 */
#include <gtest/gtest.h>

#include "qv/ipc/split_tunnel.hpp"
#include "records_test_support.hpp"

namespace qv::ipc {
namespace {

using testing::Case;
using testing::check;
using testing::kSame;
using testing::rewrite;

// Enabled, mode, apps and groups are written even when they hold defaults. The nested records fill
// absent keys as well: {} as a group becomes an empty location with no apps.
TEST(SplitTunnelRecords, ReadAndWrite) {
  // Arrays keep order and repeats, so ["b","a","a"] comes back as it was. A designated_requirement
  // may be null and is written as null when absent, whereas null for path, id's neighbour, is
  // refused as not a string. Faults inside arrays are placed at the element: in {"apps":["a",1]}
  // the 1 stands at column 14.
  const Case cases[] = {
      {rewrite<SplitTunnel>, "{}", R"({"enabled":false,"mode":"include","apps":[],"groups":[]})"},
      {rewrite<SplitTunnel>, R"({"enabled": true})",
       R"({"enabled":true,"mode":"include","apps":[],"groups":[]})"},
      // Empty domains, ranges and signatures are left out; one domain stands right after
      // the groups.
      {rewrite<SplitTunnel>, R"({"app_signatures":[],"ip_ranges":[],"domains":["example.com"]})",
       R"({"enabled":false,"mode":"include","apps":[],"groups":[],"domains":["example.com"]})"},
      {rewrite<SplitTunnel>,
       R"({"enabled":true,"mode":"multi_location","apps":["b","a","a"],)"
       R"("groups":[{"location":"de","apps":["c"]}],"domains":["x.org"],)"
       R"("ip_ranges":["10.0.0.0/8"],"app_signatures":[{"path":"/usr/bin/a","id":"a",)"
       R"("designated_requirement":"anchor"}]})",
       kSame},
      {rewrite<SplitTunnel>,
       R"({"groups":[{}],"app_signatures":[{"designated_requirement":null,"team":5},{}]})",
       R"({"enabled":false,"mode":"include","apps":[],"groups":[{"location":"","apps":[]}],)"
       R"("app_signatures":[{"path":"","id":"","designated_requirement":null},)"
       R"({"path":"","id":"","designated_requirement":null}]})"},
      {rewrite<SplitTunnel>, R"({"mode":"exclude"})",
       R"({"enabled":false,"mode":"exclude","apps":[],"groups":[]})"},
      {rewrite<LocationGroup>, R"({"apps":["a"]})", R"({"location":"","apps":["a"]})"},
      {rewrite<AppSignature>, R"({"id":"x"})",
       R"({"path":"","id":"x","designated_requirement":null})"},

      {rewrite<SplitTunnel>, R"({"mode":"Exclude"})",
       "error: unknown variant `Exclude`, expected one of `include`, `exclude`, "
       "`multi_location` at line 1 column 17"},
      {rewrite<SplitTunnel>, R"({"mode":"multi-location"})",
       "error: unknown variant `multi-location`, expected one of `include`, `exclude`, "
       "`multi_location` at line 1 column 24"},
      {rewrite<SplitTunnel>, R"({"apps":["a",1]})",
       "error: invalid type: integer `1`, expected a string at line 1 column 14"},
      {rewrite<SplitTunnel>, R"({"apps":null})",
       "error: invalid type: null, expected a sequence at line 1 column 12"},
      {rewrite<SplitTunnel>, R"({"enabled":true,"enabled":true})",
       "error: duplicate field `enabled` at line 1 column 30"},
      {rewrite<SplitTunnel>, R"({"app_signatures":[{"path":null}]})",
       "error: invalid type: null, expected a string at line 1 column 31"},
      {rewrite<SplitTunnel>, R"({"groups":[7]})",
       "error: invalid type: integer `7`, expected struct LocationGroup at line 1 column 12"},
      {rewrite<AppSignature>, R"({"path":null})",
       "error: invalid type: null, expected a string at line 1 column 12"},
      {rewrite<AppSignature>, R"({"id":"a","id":"a"})",
       "error: duplicate field `id` at line 1 column 18"},
      {rewrite<LocationGroup>, R"({"location":null})",
       "error: invalid type: null, expected a string at line 1 column 16"},
  };
  check(cases);
}

// Two records with the same apps in another order count as different, so code that compares
// records to detect a change sees a reordering as one.
TEST(SplitTunnelRecords, EqualityKeepsTheOrderOfArrays) {
  SplitTunnel first;
  first.apps = {"a", "b"};
  SplitTunnel second = first;
  EXPECT_EQ(first, second);
  second.apps = {"b", "a"};
  EXPECT_NE(first, second);

  SplitTunnel signed_apps;
  // The members are given by position: path, id, then the requirement, here absent.
  signed_apps.app_signatures = {{"/a", "a", std::nullopt}};
  SplitTunnel with_requirement = signed_apps;
  // An empty string is a present value. It must stay distinct from an absent requirement, which is
  // written as null.
  with_requirement.app_signatures[0].designated_requirement = "";
  EXPECT_NE(signed_apps, with_requirement);
}

}  // namespace
}  // namespace qv::ipc
