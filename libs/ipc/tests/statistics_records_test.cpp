/*
 * Pins the JSON form of the traffic statistics: the live session, the past sessions and the
 * traffic per tunnel. Inputs are read and rewritten through the shared table check, and a list of
 * past sessions is also taken through the indented layout and back.
 */
#include <gtest/gtest.h>

#include <vector>

#include "qv/ipc/statistics.hpp"
#include "records_test_support.hpp"

namespace qv::ipc {
namespace {

using testing::Case;
using testing::check;
using testing::kSame;
using testing::rewrite;

// Unlike the settings, these records require their keys; the exception shown is session, which may
// be absent and is then written as null. Input keys may come in another order, and the writer puts
// them back in its own.
TEST(StatisticsRecords, ReadAndWrite) {
  // Byte counts cover the full unsigned 64-bit range: 18446744073709551615, which is 2^64 - 1,
  // survives unchanged, and one more is refused instead of wrapping. A negative integer is an
  // invalid value, while 1.5 is an invalid type, even though both fail for the same field.
  const Case cases[] = {
      {rewrite<Statistics>, R"({"session":null,"history":[]})", kSame},
      {rewrite<Statistics>, R"({"history":[]})", R"({"session":null,"history":[]})"},
      {rewrite<Statistics>,
       R"({"session":{"started_at":1700000000,"locations":["de-fra","fr-par"],"rx_bytes":2,)"
       R"("tx_bytes":3,"tunnels":[{"location":"de-fra","rx_bytes":2,"tx_bytes":3}]},)"
       R"("history":[{"locations":["fr-par"],"started_at":10,"ended_at":20,"rx_bytes":4,)"
       R"("tx_bytes":5}]})",
       kSame},
      {rewrite<LiveSession>,
       R"({"tunnels":[],"tx_bytes":0,"rx_bytes":0,"locations":[],"started_at":5,"x":null})",
       R"({"started_at":5,"locations":[],"rx_bytes":0,"tx_bytes":0,"tunnels":[]})"},
      // The records do not compare the end of a session with its start.
      {rewrite<PastSession>,
       R"({"locations":["de-fra"],"started_at":100,"ended_at":50,)"
       R"("rx_bytes":18446744073709551615,"tx_bytes":0})",
       kSame},

      {rewrite<Statistics>, R"({"session":null})",
       "error: missing field `history` at line 1 column 16"},
      {rewrite<Statistics>, R"({"history":null})",
       "error: invalid type: null, expected a sequence at line 1 column 15"},
      {rewrite<LiveSession>, R"({"started_at":5,"locations":[],"rx_bytes":0,"tx_bytes":0})",
       "error: missing field `tunnels` at line 1 column 57"},
      {rewrite<PastSession>,
       R"({"locations":[],"started_at":1,"ended_at":2,"rx_bytes":-3,"tx_bytes":0})",
       "error: invalid value: integer `-3`, expected u64 at line 1 column 57"},
      {rewrite<PastSession>,
       R"({"locations":[],"started_at":1,"ended_at":2,"rx_bytes":1.5,"tx_bytes":0})",
       "error: invalid type: floating point `1.5`, expected u64 at line 1 column 58"},
      {rewrite<PastSession>,
       R"({"locations":[],"started_at":1,"ended_at":2,"rx_bytes":18446744073709551616,)"
       R"("tx_bytes":0})",
       "error: invalid value: integer `18446744073709551616`, expected u64 at line 1 "
       "column 75"},
      {rewrite<PastSession>, R"({"locations":[],"started_at":1,"ended_at":2,"rx_bytes":3})",
       "error: missing field `tx_bytes` at line 1 column 57"},
      {rewrite<TunnelTraffic>, R"({"location":"de","rx_bytes":1,"rx_bytes":1,"tx_bytes":1})",
       "error: duplicate field `rx_bytes` at line 1 column 42"},
  };
  check(cases);
}

TEST(StatisticsRecords, HistoryFileLayout) {
  // Filled by position, so the order of the members matters: locations, start, end, received
  // bytes, sent bytes.
  const std::vector<PastSession> history = {{{"de-fra"}, 10, 20, 1, 2}};
  // The layout is two spaces per level with one array element per line, and no line feed after the
  // last bracket.
  EXPECT_EQ(json::pretty(json::write(history)),
            "[\n"
            "  {\n"
            "    \"locations\": [\n"
            "      \"de-fra\"\n"
            "    ],\n"
            "    \"started_at\": 10,\n"
            "    \"ended_at\": 20,\n"
            "    \"rx_bytes\": 1,\n"
            "    \"tx_bytes\": 2\n"
            "  }\n"
            "]");
  // The added white space must not change the meaning: reading the indented text gives an equal
  // list.
  auto back = json::from_text<std::vector<PastSession>>(json::pretty(json::write(history)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, history);
}

}  // namespace
}  // namespace qv::ipc
