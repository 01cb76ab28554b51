/*
 * Pins down the JSON text of what the service sends: responses, events, notices, update states and
 * analyzer data. Most cases run through `rewrite`, which needs a text that can be read. Non-finite
 * numbers have no JSON form to start from, so a separate test builds that record in code. Another
 * test goes through the problem names one by one, because their spelling follows no single
 * pattern.
 */
#include <gtest/gtest.h>

#include <limits>

#include "qv/ipc/analyzer.hpp"
#include "qv/ipc/event.hpp"
#include "qv/ipc/problem.hpp"
#include "qv/ipc/response.hpp"
#include "records_test_support.hpp"

namespace qv::ipc {
namespace {

using testing::Case;
using testing::check;
using testing::kSame;
using testing::rewrite;

// Repeated in each error about an unknown problem, in this order. A new problem has to be added
// here and to the cases of ProblemStrings.
constexpr std::string_view kProblems =
    "one of `no_network`, `server_unreachable`, `server_not_responding`, "
    "`location_unavailable`, `sign_in_refused`, `this_pc`, `wire_guard_failed`, "
    "`stealth_failed`, `open_vpn_failed`, `ikev2_failed`, `protocol_requires_v2`";

// Every key is present and in written order, so the text must come back unchanged. The negative
// `last_update` shows that this field is signed, unlike the counters, for which -5 is refused.
constexpr std::string_view kStats =
    R"({"packets_processed":1,"flows_processed":2,"flows_classified":3,"flows_filtered":4,)"
    R"("attacks_detected":5,"normal_traffic":6,"uptime_seconds":12.5,"last_update":-5,)"
    R"("avg_analysis_ms":0.25})";

// Besides plain round trips, this covers which keys may be absent, which may be null and what is
// written in their place.
TEST(ResponseRecords, ReadAndWrite) {
  // Column 58 is the closing quote of the bad name: the value starts at column 41 and takes 18
  // characters with its quotes. The shorter `No_network` takes 12 and so ends at 52.
  const std::string unknown_problem = "error: unknown variant `wireguard_failed`, expected " +
                                      std::string(kProblems) + " at line 1 column 58";
  // Absent and null are separate questions. An error response may lack `problem` and is then
  // written with null, but a `gave_up` notice must have the key, even if only as null.
  // `uptime_seconds` accepts the integer 0 and is written as `0.0`, yet refuses null. Settings
  // that name only `kill_switch` get defaults for all the rest. In the case with two `type` keys
  // the inner notice lacks `problem` as well, but the duplicate is what gets reported.
  const Case cases[] = {
      {rewrite<Response>, R"({"type":"error","message":"x","problem":null})", kSame},
      {rewrite<Response>, R"({"type":"error","message":"x"})",
       R"({"type":"error","message":"x","problem":null})"},
      {rewrite<Response>, R"({"type":"error","message":"x","problem":"ikev2_failed"})", kSame},
      {rewrite<Response>, R"({"type":"hello","protocol":16,"service_version":"2.0.4"})", kSame},
      {rewrite<Event>, R"({"type":"notice","notice":{"type":"split_given_up"}})", kSame},
      {rewrite<Event>, R"({"type":"settings_changed","settings":{"kill_switch":true}})",
       R"({"type":"settings_changed","settings":{"kill_switch":true,"auto_connect":false,)"
       R"("auto_connect_target":{"type":"last_location"},"auto_connect_networks":"any_network",)"
       R"("filters":{"ad_block":false,"anti_malware":false,"family_safe_mode":false},)"
       R"("split_tunnel":{"enabled":false,"mode":"include","apps":[],"groups":[]},)"
       R"("transport_mode":"wire_guard","openvpn_transport":"auto"}})"},
      {rewrite<Notice>, R"({"type":"gave_up","problem":"this_pc","detail":"another VPN"})", kSame},
      {rewrite<Notice>, R"({"type":"gave_up","problem":null,"detail":"gone"})", kSame},
      {rewrite<Notice>, R"({"detail":"locked","type":"sign_in_unreadable"})",
       R"({"type":"sign_in_unreadable","detail":"locked"})"},
      {rewrite<UpdateStatus>, R"({"type":"unknown"})", kSame},
      {rewrite<UpdateStatus>, R"({"type":"up_to_date","version":"2.0.4"})", kSame},
      {rewrite<UpdateStatus>, R"({"type":"ready","version":"2.1.0"})", kSame},
      {rewrite<UpdateStatus>, R"({"type":"installing","version":"2.1.0"})", kSame},
      {rewrite<UpdateStatus>, R"({"type":"failed","message":"no space"})", kSame},
      {rewrite<AnalyzerStats>, kStats, kSame},
      {rewrite<AnalyzerStats>,
       R"({"packets_processed":1,"flows_processed":2,"flows_classified":3,"flows_filtered":4,)"
       R"("attacks_detected":5,"normal_traffic":6,"uptime_seconds":0,"avg_analysis_ms":null})",
       R"({"packets_processed":1,"flows_processed":2,"flows_classified":3,"flows_filtered":4,)"
       R"("attacks_detected":5,"normal_traffic":6,"uptime_seconds":0.0,"last_update":null,)"
       R"("avg_analysis_ms":null})"},
      {rewrite<Threat>,
       R"({"timestamp":"t","attack_type":"scan","confidence":0.5,"source_ip":"192.0.2.1",)"
       R"("flow_key":"k","packet_count":7,"byte_count":8,"duration":1.5})",
       R"({"timestamp":"t","attack_type":"scan","confidence":0.5,"source_ip":"192.0.2.1",)"
       R"("flow_key":"k","packet_count":7,"byte_count":8,"duration":1.5,"app":null,)"
       R"("message":null})"},
      {rewrite<AnalyzerStatus>,
       std::string_view(R"({"enabled":true,"active":false,"stats":)"
                        R"({"packets_processed":0,"flows_processed":0,"flows_classified":0,)"
                        R"("flows_filtered":0,"attacks_detected":0,"normal_traffic":0,)"
                        R"("uptime_seconds":1.0,"last_update":null,"avg_analysis_ms":null},)"
                        R"("threats":[{"timestamp":"t","attack_type":"a","confidence":1.0,)"
                        R"("source_ip":"s","flow_key":"f","packet_count":1,"byte_count":2,)"
                        R"("duration":0.5,"app":"browser","message":"m"}],"error":"stopped"})"),
       kSame},

      {rewrite<Response>, R"({"type":"error","message":"x","problem":"wireguard_failed"})",
       unknown_problem},
      {rewrite<Response>, R"({"type":"error","message":"x","problem":"No_network"})",
       "error: unknown variant `No_network`, expected " + std::string(kProblems) +
           " at line 1 column 52"},
      {rewrite<Response>, R"({"type":"hello","protocol":16})",
       "error: missing field `service_version` at line 1 column 30"},
      {rewrite<Response>, R"({"type":"Error","message":"x"})",
       "error: unknown variant `Error`, expected one of `hello`, `state`, `settings`, "
       "`transport_options`, `error`, `update`, `analyzer`, `statistics` at line 1 column 15"},
      {rewrite<Event>, R"({"type":"notice","notice":{"type":"gave_up","detail":"d"}})",
       "error: missing field `problem` at line 1 column 57"},
      {rewrite<Event>, R"({"type":"notice","notice":{"type":"gave_up"},"type":"notice"})",
       "error: duplicate field `type` at line 1 column 60"},
      {rewrite<Event>, R"({"type":"update_ready"})",
       "error: missing field `version` at line 1 column 23"},
      {rewrite<UpdateStatus>, R"({"type":"failed"})",
       "error: missing field `message` at line 1 column 17"},
      {rewrite<AnalyzerStats>,
       R"({"packets_processed":-5,"flows_processed":2,"flows_classified":3,"flows_filtered":4,)"
       R"("attacks_detected":5,"normal_traffic":6,"uptime_seconds":1})",
       "error: invalid value: integer `-5`, expected u64 at line 1 column 23"},
      {rewrite<AnalyzerStats>,
       R"({"packets_processed":1,"flows_processed":2,"flows_classified":3,"flows_filtered":4,)"
       R"("attacks_detected":5,"normal_traffic":6,"uptime_seconds":null})",
       "error: invalid type: null, expected f64 at line 1 column 144"},
      {rewrite<Threat>,
       R"({"timestamp":"t","attack_type":"scan","confidence":0.5,"source_ip":"192.0.2.1",)"
       R"("flow_key":"k","packet_count":7,"duration":1.5})",
       "error: missing field `byte_count` at line 1 column 126"},
  };
  check(cases);
}

// A problem is a bare JSON string, not an object with a `type`, so the quotes are part of each
// input.
TEST(ResponseRecords, ProblemStrings) {
  // Word breaks in the names are irregular: `open_vpn_failed` splits the protocol's name while
  // `ikev2_failed` does not. The last case makes sure that the form with one more underscore is
  // refused; with its quotes it is 15 characters long, hence column 15.
  const Case cases[] = {
      {rewrite<Problem>, R"("no_network")", kSame},
      {rewrite<Problem>, R"("server_unreachable")", kSame},
      {rewrite<Problem>, R"("server_not_responding")", kSame},
      {rewrite<Problem>, R"("location_unavailable")", kSame},
      {rewrite<Problem>, R"("sign_in_refused")", kSame},
      {rewrite<Problem>, R"("this_pc")", kSame},
      {rewrite<Problem>, R"("wire_guard_failed")", kSame},
      {rewrite<Problem>, R"("stealth_failed")", kSame},
      {rewrite<Problem>, R"("open_vpn_failed")", kSame},
      {rewrite<Problem>, R"("ikev2_failed")", kSame},
      {rewrite<Problem>, R"("protocol_requires_v2")", kSame},
      {rewrite<Problem>, R"("ikev_2_failed")",
       "error: unknown variant `ikev_2_failed`, expected " + std::string(kProblems) +
           " at line 1 column 15"},
  };
  check(cases);
  // Ties a name to its enumerator. The cases above only go from text to text and would still pass
  // if two enumerators had their names swapped.
  EXPECT_EQ(json::write(Problem::OpenVpnFailed), json::Json("open_vpn_failed"));
}

// JSON has no infinity or NaN, so both are written as null. Whether the text can be read again
// then depends on the key.
TEST(ResponseRecords, NonFiniteNumbersAreWrittenAsNullAndRefusedForRequiredKeys) {
  AnalyzerStats stats;
  // This key is required and refuses null, so it is the one that makes the written text
  // unreadable.
  stats.uptime_seconds = std::numeric_limits<double>::infinity();
  // This key accepts null, so on its own it would read back as an absent value and the NaN would
  // be lost without an error.
  stats.avg_analysis_ms = std::numeric_limits<double>::quiet_NaN();
  const std::string written = json::to_compact(stats);
  EXPECT_NE(written.find(R"("uptime_seconds":null)"), std::string::npos) << written;
  // The closing brace in the pattern also checks that this is the last key written.
  EXPECT_NE(written.find(R"("avg_analysis_ms":null})"), std::string::npos) << written;
  // A number that was not finite therefore surfaces as a read error at the receiver, not as an
  // uptime of zero.
  EXPECT_FALSE(json::from_text<AnalyzerStats>(written));
}

}  // namespace
}  // namespace qv::ipc
