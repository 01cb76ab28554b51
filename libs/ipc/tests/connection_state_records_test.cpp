/*
 * Pins down the JSON text of the connection state records and the wording of their read errors.
 * The table test sends each input through `rewrite`, which reads it, writes it, reads that again
 * and compares the two records, and `check` compares the outcome with the expected text. A second
 * test covers equality between states, which `rewrite` itself relies on.
 */
#include <gtest/gtest.h>

#include "qv/ipc/connection_state.hpp"
#include "records_test_support.hpp"

namespace qv::ipc {
namespace {

using testing::Case;
using testing::check;
using testing::kSame;
using testing::rewrite;

// Holds just the keys a ConnectionInfo can't do without. Both tests use it: one to see which
// defaults are filled in, the other as a valid record to copy and change.
constexpr std::string_view kSixKeys =
    R"({"location":"de-fra","server":"de-fra-7","server_endpoint":"198.51.100.7:51820",)"
    R"("internal_ipv4":"10.64.0.2","dns_servers":["10.64.0.1"],"connected_at":1000000000})";

// Successful cases show what reading tolerates and how writing normalizes it: keys may come in
// another order, `type` is written first, and a key that the variant doesn't have is dropped, such
// as `location` on `disconnecting`. A null `problem` on `blocked` disappears from the output,
// whereas a missing `internal_ipv6` is written as null.
TEST(ConnectionStateRecords, ReadAndWrite) {
  // Error columns count from 1 and point at the last character read. `{"type":"blocked"}` is 18
  // characters long and the missing `reason` is noticed at its closing brace, hence column 18. A
  // bad value is reported at its own end: in `{"split":null` the null fills columns 10 to 13. That
  // case also shows that `split` may be left out but not be null. When several keys are missing,
  // the first in written order is named, so `location` comes before `server`.
  const Case cases[] = {
      {rewrite<TunnelState>, R"({"type":"disconnected"})", kSame},
      {rewrite<TunnelState>, R"({"type":"disconnecting","location":"x"})",
       R"({"type":"disconnecting"})"},
      {rewrite<TunnelState>, R"({"type":"connecting","location":"de-fra"})", kSame},
      {rewrite<TunnelState>, R"({"reason":"no handshake","type":"reconnecting","location":"x"})",
       R"({"type":"reconnecting","location":"x","reason":"no handshake"})"},
      {rewrite<TunnelState>, R"({"type":"blocked","reason":"the kill switch is on"})", kSame},
      {rewrite<TunnelState>,
       R"({"type":"blocked","reason":"Could not connect: x","problem":"server_not_responding"})",
       kSame},
      {rewrite<TunnelState>, R"({"type":"blocked","reason":"r","problem":null})",
       R"({"type":"blocked","reason":"r"})"},
      {rewrite<TunnelState>,
       R"({"type":"connected","info":{"location":"de-fra","server":"de-fra-7",)"
       R"("server_endpoint":"198.51.100.7:51820","internal_ipv4":"10.64.0.2",)"
       R"("internal_ipv6":"fd00::2","dns_servers":["10.64.0.1","fd00::1"],)"
       R"("split":{"type":"failed","message":"no route"},"locations":[)"
       R"({"location":"us-nyc","state":{"type":"connecting"}},)"
       R"({"location":"fr-par","state":{"type":"connected","server":"fr-par-2",)"
       R"("internal_ipv4":"10.65.0.2"}},)"
       R"({"location":"nl-ams","state":{"type":"reconnecting","reason":"lost"}},)"
       R"({"location":"se-sto","state":{"type":"failed","message":"refused"}}],)"
       R"("transport":{"type":"stealth","reason":"remembered_network"},)"
       R"("connected_at":18446744073709551615}})",
       kSame},
      // Six keys only: no IPv6 address, split off, no further locations, WireGuard.
      {rewrite<ConnectionInfo>, kSixKeys,
       R"({"location":"de-fra","server":"de-fra-7","server_endpoint":"198.51.100.7:51820",)"
       R"("internal_ipv4":"10.64.0.2","internal_ipv6":null,"dns_servers":["10.64.0.1"],)"
       R"("split":{"type":"off"},"locations":[],"transport":{"type":"wire_guard"},)"
       R"("connected_at":1000000000})"},
      {rewrite<SplitStatus>, R"({"type":"off"})", kSame},
      {rewrite<SplitStatus>, R"({"type":"active"})", kSame},
      {rewrite<TransportInfo>, R"({"type":"wire_guard"})", kSame},
      {rewrite<TransportInfo>, R"({"type":"stealth","reason":"chosen"})", kSame},
      {rewrite<TransportInfo>, R"({"type":"stealth","reason":"wire_guard_blocked"})", kSame},
      {rewrite<TransportInfo>, R"({"type":"openvpn"})", kSame},
      {rewrite<TransportInfo>, R"({"type":"ikev2"})", kSame},
      {rewrite<LocationState>, R"({"type":"connected","server":"s","internal_ipv4":"10.0.0.3"})",
       kSame},
      {rewrite<TransportOption>, R"({"mode":"wire_guard","name":"WireGuard"})", kSame},

      {rewrite<TunnelState>, R"({"type":"blocked"})",
       "error: missing field `reason` at line 1 column 18"},
      {rewrite<TunnelState>, R"({"type":"connected","server":"s","internal_ipv4":"10.0.0.3"})",
       "error: missing field `info` at line 1 column 60"},
      {rewrite<ConnectionInfo>, R"({"connected_at":1,"dns_servers":[]})",
       "error: missing field `location` at line 1 column 35"},
      {rewrite<ConnectionInfo>,
       R"({"location":"a","server":"b","server_endpoint":"c","internal_ipv4":"d",)"
       R"("dns_servers":[]})",
       "error: missing field `connected_at` at line 1 column 88"},
      {rewrite<ConnectionInfo>,
       R"({"split":null,"location":"a","server":"b","server_endpoint":"c",)"
       R"("internal_ipv4":"d","dns_servers":[],"connected_at":0})",
       "error: invalid type: null, expected internally tagged enum SplitStatus at line 1 "
       "column 13"},
      {rewrite<ConnectionInfo>, R"({"connected_at":-1})",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {rewrite<TransportInfo>, R"({"type":"stealth"})",
       "error: missing field `reason` at line 1 column 18"},
      {rewrite<TransportInfo>, R"({"type":"stealth","reason":"CHOSEN"})",
       "error: unknown variant `CHOSEN`, expected one of `chosen`, `wire_guard_blocked`, "
       "`remembered_network` at line 1 column 35"},
      {rewrite<TransportInfo>, R"({"type":"wireguard"})",
       "error: unknown variant `wireguard`, expected one of `wire_guard`, `stealth`, "
       "`openvpn`, `ikev2` at line 1 column 19"},
      {rewrite<SplitStatus>, R"({"type":"failed"})",
       "error: missing field `message` at line 1 column 17"},
      {rewrite<LocationStatus>, R"({"location":"de"})",
       "error: missing field `state` at line 1 column 17"},
      {rewrite<TransportOption>, R"({"mode":"wireguard","name":"WireGuard"})",
       "error: unknown variant `wireguard`, expected one of `automatic`, `wire_guard`, "
       "`stealth`, `openvpn`, `ikev2` at line 1 column 19"},
  };
  // Each failure is reported with its input and the loop goes on, so one run shows every case that
  // differs.
  check(cases);
}

// Equality must look at both the variant and its contents; a comparison of the variant alone would
// make two different locations equal.
TEST(ConnectionStateRecords, StatesCompareByVariantAndKeys) {
  TunnelState connecting = tunnel_state::Connecting{"de-fra"};
  EXPECT_EQ(connecting, TunnelState(tunnel_state::Connecting{"de-fra"}));
  EXPECT_NE(connecting, TunnelState(tunnel_state::Connecting{"fr-par"}));
  // Neither state is given any contents here, so only the variant can tell them apart.
  EXPECT_NE(TunnelState(tunnel_state::Disconnected{}), TunnelState(tunnel_state::Disconnecting{}));

  auto info = json::from_text<ConnectionInfo>(kSixKeys);
  // Stops the test here on a failed read, since the lines below dereference the result.
  ASSERT_TRUE(info);
  EXPECT_EQ(info->connected_at, 1000000000u);
  ConnectionInfo other = *info;
  // The copy now has one further location where the original has none; everything else is the
  // same.
  other.locations.push_back({"us-nyc", location_state::Connecting{}});
  // The difference lies two levels down, in a list inside the info, so this fails if Connected
  // compares less than the whole record.
  EXPECT_NE(TunnelState(tunnel_state::Connected{*info}),
            TunnelState(tunnel_state::Connected{other}));
}

}  // namespace
}  // namespace qv::ipc
