// Every variant of the three message enums reads and is written back byte for byte, inside
// its envelope.

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "qv/ipc/messages.hpp"
#include "records_test_support.hpp"

namespace qv::ipc {
namespace {

// One text for each request, in written form: `type` first, no spaces, and optional keys spelled
// out where the writer adds them. A text with its keys in another order would be read but would
// not come back the same. The ids merely count up and play no part in the check.
constexpr std::string_view kRequests[] = {
    R"({"id":0,"request":{"type":"hello","protocol":16}})",
    R"({"id":1,"request":{"type":"get_state"}})",
    R"({"id":2,"request":{"type":"connect","token":"tok","location":"de-fra"}})",
    R"({"id":3,"request":{"type":"disconnect"}})",
    R"({"id":4,"request":{"type":"get_settings"}})",
    R"({"id":5,"request":{"type":"get_transport_options"}})",
    R"({"id":6,"request":{"type":"set_kill_switch","enabled":true}})",
    R"({"id":7,"request":{"type":"set_filters","filters":{"ad_block":true,"anti_malware":false,)"
    R"("family_safe_mode":true}}})",
    R"({"id":8,"request":{"type":"set_auto_connect_target","target":{"type":"location",)"
    R"("location":"us-nyc"}}})",
    R"({"id":9,"request":{"type":"set_transport_mode","mode":"ikev2"}})",
    R"({"id":10,"request":{"type":"set_openvpn_transport","transport":"udp"}})",
    R"({"id":11,"request":{"type":"set_auto_connect_networks","networks":"any_wifi"}})",
    R"({"id":12,"request":{"type":"set_auto_connect","enabled":true,"token":"tok"}})",
    R"({"id":13,"request":{"type":"keep_sign_in","token":"tok"}})",
    R"({"id":14,"request":{"type":"sign_out"}})",
    R"({"id":15,"request":{"type":"check_for_update"}})",
    R"({"id":16,"request":{"type":"get_update"}})",
    R"({"id":17,"request":{"type":"install_update"}})",
    R"({"id":18,"request":{"type":"get_analyzer"}})",
    R"({"id":19,"request":{"type":"set_analyzer","enabled":false}})",
    R"({"id":20,"request":{"type":"clear_analyzer"}})",
    R"({"id":21,"request":{"type":"set_split_tunnel","split_tunnel":{"enabled":true,)"
    R"("mode":"multi_location","apps":[],"groups":[{"location":"de","apps":["a"]}]}}})",
    R"({"id":22,"request":{"type":"get_statistics"}})",
};

// Eight responses come first, then five events. Two of the texts carry full settings: the first
// has `ip_ranges` in its split tunnel, the second leaves out the empty lists, so both forms of
// that record are covered.
constexpr std::string_view kServerMessages[] = {
    R"({"type":"response","id":0,"response":{"type":"hello","protocol":16,)"
    R"("service_version":"2.0.4"}})",
    R"({"type":"response","id":7,"response":{"type":"state","state":{"type":"disconnected"}}})",
    R"({"type":"response","id":1,"response":{"type":"settings","settings":{"kill_switch":true,)"
    R"("auto_connect":true,"auto_connect_target":{"type":"last_location"},)"
    R"("auto_connect_networks":"unsecured_wifi","filters":{"ad_block":false,)"
    R"("anti_malware":true,"family_safe_mode":false},"split_tunnel":{"enabled":false,)"
    R"("mode":"include","apps":[],"groups":[],"ip_ranges":["192.0.2.0/24"]},)"
    R"("transport_mode":"automatic","openvpn_transport":"auto"}}})",
    R"({"type":"response","id":2,"response":{"type":"transport_options","options":[)"
    R"({"mode":"automatic","name":"Automatic"},{"mode":"openvpn","name":"OpenVPN"}]}})",
    R"({"type":"response","id":3,"response":{"type":"error","message":"no network",)"
    R"("problem":"no_network"}})",
    R"({"type":"response","id":4,"response":{"type":"update","update":{"type":"ready",)"
    R"("version":"2.1.0"}}})",
    R"({"type":"response","id":5,"response":{"type":"analyzer","analyzer":{"enabled":false,)"
    R"("active":false,"stats":{"packets_processed":0,"flows_processed":0,)"
    R"("flows_classified":0,"flows_filtered":0,"attacks_detected":0,"normal_traffic":0,)"
    R"("uptime_seconds":0.0,"last_update":null,"avg_analysis_ms":null},"threats":[],)"
    R"("error":null}}})",
    R"({"type":"response","id":6,"response":{"type":"statistics","statistics":{"session":null,)"
    R"("history":[]}}})",
    R"({"type":"event","event":{"type":"state_changed","state":{"type":"connecting",)"
    R"("location":"de-fra"}}})",
    R"({"type":"event","event":{"type":"settings_changed","settings":{"kill_switch":false,)"
    R"("auto_connect":false,"auto_connect_target":{"type":"last_location"},)"
    R"("auto_connect_networks":"any_network","filters":{"ad_block":false,"anti_malware":false,)"
    R"("family_safe_mode":false},"split_tunnel":{"enabled":false,"mode":"include","apps":[],)"
    R"("groups":[]},"transport_mode":"wire_guard","openvpn_transport":"auto"}}})",
    R"({"type":"event","event":{"type":"notice","notice":{"type":"gave_up",)"
    R"("problem":"server_not_responding","detail":"the server did not answer"}}})",
    R"({"type":"event","event":{"type":"updating","version":"2.1.0"}})",
    R"({"type":"event","event":{"type":"update_ready","version":"2.1.0"}})",
};

// Fails when a request type is added without a text for it, as well as when a text changes on its
// way through.
TEST(RoundTripRecords, EveryRequestVariant) {
  // Holds the variant index of each request read. As a set it ignores repeats, so a second
  // `get_state` in place of `sign_out` would leave 22 entries for 23 types.
  std::set<std::size_t> seen;
  for (auto text : kRequests) {
    // On failure `rewrite` returns a text starting with "error: ", which can't equal the input, so
    // a read error shows up here with its reason.
    EXPECT_EQ(testing::rewrite<ClientMessage>(text), text);
    // A text that can't be read adds no index, and the remaining texts are still tried.
    if (auto message = json::from_text<ClientMessage>(text)) seen.insert(message->request.index());
  }
  // The right side is the number of alternatives, known at compile time, so it grows with Request
  // while the table does not.
  EXPECT_EQ(seen.size(), std::variant_size_v<Request>);
}

// Does the same for messages from the service, where one table feeds two counts because responses
// and events are separate variants inside the envelope.
TEST(RoundTripRecords, EveryResponseAndEventVariant) {
  // Kept apart from the events because both variants number their alternatives from 0, so in one
  // set the first response and the first event would merge.
  std::set<std::size_t> responses;
  std::set<std::size_t> events;
  for (auto text : kServerMessages) {
    EXPECT_EQ(testing::rewrite<ServerMessage>(text), text);
    auto message = json::from_text<ServerMessage>(text);
    // The failed read has already been reported by the comparison above; skipping it keeps the
    // lines below from dereferencing an empty result.
    if (!message) continue;
    // Tells the two envelopes apart without throwing: the pointer is null when the message holds
    // no Response.
    if (const auto* r = std::get_if<server_message::Response>(&*message)) {
      responses.insert(r->response.index());
    } else {
      // Here the message has to be an Event; `std::get` throws if it holds anything else, which
      // fails the test instead of miscounting.
      events.insert(std::get<server_message::Event>(*message).event.index());
    }
  }
  // Two separate checks, so a failure tells whether a response or an event has no text in the
  // table.
  EXPECT_EQ(responses.size(), std::variant_size_v<Response>);
  EXPECT_EQ(events.size(), std::variant_size_v<Event>);
}

}  // namespace
}  // namespace qv::ipc
