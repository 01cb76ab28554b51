/*
 * Pins the JSON form of the settings records in both directions: what the reader accepts, what the
 * writer gives back, and the exact wording and position of read errors. A table row pairs an input
 * with the text expected after reading and rewriting it, or with a text that starts with "error:
 * ", and check() takes the whole table. StoredSettings and read_stored() then cover the case where
 * the settings keys share one object with a foreign key, bound by bind_settings_keys() on reading
 * and added by write_settings_keys() on writing.
 */
#include <gtest/gtest.h>

#include "qv/ipc/settings.hpp"
#include "records_test_support.hpp"

namespace qv::ipc {
namespace {

using testing::Case;
using testing::check;
using testing::kSame;
using testing::rewrite;

// Also the expected result for the input {}, so the defaults of the reader and of the writer are
// held to one text. The default transport is wire_guard although automatic comes first in the list
// of variants. The split_tunnel part has no domains, ip_ranges or app_signatures, because empty
// ones are left out.
constexpr std::string_view kDefaultSettings =
    R"({"kill_switch":false,"auto_connect":false,"auto_connect_target":{"type":"last_location"},)"
    R"("auto_connect_networks":"any_network","filters":{"ad_block":false,"anti_malware":false,)"
    R"("family_safe_mode":false},"split_tunnel":{"enabled":false,"mode":"include","apps":[],)"
    R"("groups":[]},"transport_mode":"wire_guard","openvpn_transport":"auto"})";

TEST(SettingsRecords, DefaultRecordIsWrittenWithEveryKeyInOrder) {
  // The comparison is on text, so moving a key fails here even if the values stay right.
  EXPECT_EQ(json::to_compact(Settings{}), kDefaultSettings);
  // No key is required at this level: an empty object must give the same record as default
  // construction.
  auto empty = json::from_text<Settings>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Settings{});
  // These two checks tie the default names in the text to the C++ values, so that a swapped name
  // in the enum mapping is noticed.
  EXPECT_EQ(empty->transport_mode, TransportMode::WireGuard);
  EXPECT_FALSE(empty->kill_switch);
}

// Accepted inputs come first, then refused ones. Unknown keys are skipped along with their values:
// transport_mode_supported disappears on rewriting, and "Kill_switch": 5 is no type error because
// keys are matched with their case. A location given beside last_location is dropped too, while
// the type "location" requires one, in either key order.
TEST(SettingsRecords, ReadAndWrite) {
  // A wrong value is reported at its last character: in {"kill_switch":null} the value fills
  // columns 16 to 19, hence column 19. A missing field is known only at the closing brace, column
  // 19 of {"type":"location"}. A duplicate is reported at the end of the second value: column 26
  // for {"filters":{},"filters":{}}, even though both values are equal. An absent key takes its
  // default, but null does not stand for absent.
  const Case cases[] = {
      {rewrite<Settings>, "{}", kDefaultSettings},
      {rewrite<Settings>,
       R"({"transport_mode_supported":true,"kill_switch":true,"auto_connect":true,)"
       R"("auto_connect_target":{"type":"location","location":"de-fra"},)"
       R"("auto_connect_networks":"unsecured_wifi",)"
       R"("filters":{"ad_block":true,"anti_malware":true,"family_safe_mode":true},)"
       R"("split_tunnel":{"enabled":true,"mode":"exclude","apps":["a"],"groups":[]},)"
       R"("transport_mode":"stealth","openvpn_transport":"tcp"})",
       R"({"kill_switch":true,"auto_connect":true,)"
       R"("auto_connect_target":{"type":"location","location":"de-fra"},)"
       R"("auto_connect_networks":"unsecured_wifi",)"
       R"("filters":{"ad_block":true,"anti_malware":true,"family_safe_mode":true},)"
       R"("split_tunnel":{"enabled":true,"mode":"exclude","apps":["a"],"groups":[]},)"
       R"("transport_mode":"stealth","openvpn_transport":"tcp"})"},
      {rewrite<Settings>, " {\n \"openvpn_transport\" : \"udp\" ,\t\"Kill_switch\": 5 } ",
       R"({"kill_switch":false,"auto_connect":false,"auto_connect_target":{"type":"last_location"},)"
       R"("auto_connect_networks":"any_network","filters":{"ad_block":false,"anti_malware":false,)"
       R"("family_safe_mode":false},"split_tunnel":{"enabled":false,"mode":"include","apps":[],)"
       R"("groups":[]},"transport_mode":"wire_guard","openvpn_transport":"udp"})"},
      {rewrite<Filters>, R"({"ad_block": true})",
       R"({"ad_block":true,"anti_malware":false,"family_safe_mode":false})"},
      {rewrite<AutoConnectTarget>, R"({"type":"last_location","location":"x"})",
       R"({"type":"last_location"})"},
      {rewrite<AutoConnectTarget>, R"({"location":"x","type":"location"})",
       R"({"type":"location","location":"x"})"},

      {rewrite<Settings>, R"({"kill_switch":null})",
       "error: invalid type: null, expected a boolean at line 1 column 19"},
      {rewrite<Settings>, R"({"kill_switch":1})",
       "error: invalid type: integer `1`, expected a boolean at line 1 column 16"},
      {rewrite<Settings>, R"({"transport_mode":"wireguard"})",
       "error: unknown variant `wireguard`, expected one of `automatic`, `wire_guard`, "
       "`stealth`, `openvpn`, `ikev2` at line 1 column 29"},
      {rewrite<Settings>, R"({"openvpn_transport":"TCP"})",
       "error: unknown variant `TCP`, expected one of `auto`, `udp`, `tcp` at line 1 column 26"},
      {rewrite<Settings>, R"({"filters":{},"filters":{}})",
       "error: duplicate field `filters` at line 1 column 26"},
      {rewrite<Settings>, R"({"filters":{"ad_block":true},"filters":{}})",
       "error: duplicate field `filters` at line 1 column 41"},
      {rewrite<Settings>, R"({"filters":{"ad_block":"yes"}})",
       "error: invalid type: string \"yes\", expected a boolean at line 1 column 28"},
      {rewrite<Settings>, R"({"auto_connect_networks":null})",
       "error: invalid type: null, expected enum AutoConnectNetworks at line 1 column 29"},
      {rewrite<Settings>, "[]",
       "error: invalid type: sequence, expected struct Settings at line 1 column 2"},
      {rewrite<Filters>, "true",
       "error: invalid type: boolean `true`, expected struct Filters at line 1 column 4"},
      {rewrite<AutoConnectTarget>, R"({"type":"location"})",
       "error: missing field `location` at line 1 column 19"},
      {rewrite<AutoConnectTarget>, R"({"location":"x"})",
       "error: missing field `type` at line 1 column 16"},
      {rewrite<AutoConnectTarget>, R"({"type":"location","location":null})",
       "error: invalid type: null, expected a string at line 1 column 34"},
      {rewrite<AutoConnectTarget>, R"({"type":"Location","location":"x"})",
       "error: unknown variant `Location`, expected `last_location` or `location` at line 1 "
       "column 18"},
  };
  check(cases);
}

// Covers the enums on their own, outside a record, where the whole document is one JSON string.
TEST(SettingsRecords, BareStringsOfEveryEnum) {
  // The names do not follow from the enumerators by one rule: WireGuard is written wire_guard, but
  // OpenVpn is openvpn, and open_vpn is refused. These names are the stored and transmitted form,
  // so renaming one breaks existing texts.
  const Case cases[] = {
      {rewrite<TransportMode>, R"("automatic")", kSame},
      {rewrite<TransportMode>, R"("wire_guard")", kSame},
      {rewrite<TransportMode>, R"("stealth")", kSame},
      {rewrite<TransportMode>, R"("openvpn")", kSame},
      {rewrite<TransportMode>, R"("ikev2")", kSame},
      {rewrite<OpenVpnTransport>, R"("auto")", kSame},
      {rewrite<OpenVpnTransport>, R"("udp")", kSame},
      {rewrite<OpenVpnTransport>, R"("tcp")", kSame},
      {rewrite<AutoConnectNetworks>, R"("unsecured_wifi")", kSame},
      {rewrite<AutoConnectNetworks>, R"("any_wifi")", kSame},
      {rewrite<AutoConnectNetworks>, R"("any_network")", kSame},
      {rewrite<TransportMode>, R"("open_vpn")",
       "error: unknown variant `open_vpn`, expected one of `automatic`, `wire_guard`, `stealth`, "
       "`openvpn`, `ikev2` at line 1 column 10"},
  };
  check(cases);
  // The plain string conversions must agree with the JSON names above. An unmatched name gives an
  // empty optional instead of an error text, and the match depends on case.
  EXPECT_EQ(from_string<TransportMode>("openvpn"), TransportMode::OpenVpn);
  EXPECT_EQ(from_string<TransportMode>("OpenVpn"), std::nullopt);
  EXPECT_EQ(to_string(AutoConnectNetworks::AnyWifi), "any_wifi");
}

// The store's record: one key of its own beside the eight keys of the settings.
struct StoredSettings {
  // Belongs to the enclosing record alone; Settings ignores this key when it reads the same object
  // by itself.
  bool transport_mode_supported = false;
  // Held as a member here, yet its keys lie flat in the JSON object, with no "settings" key around
  // them.
  Settings settings;
};

// Shows the order a reader of such a combined record needs: parse, open the object, bind the keys,
// finish. Each of the steps that can fail hands its error on unchanged.
json::Result<StoredSettings> read_stored(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return unexpected(value.error());
  // The given name ends up in the error for a value that is no object, as in "expected struct
  // StoredSettings".
  auto reader = json::RecordReader::open(*value, "struct StoredSettings");
  if (!reader) return unexpected(reader.error());
  StoredSettings stored;
  // Neither this call nor the next has its result looked at, so a fault found while binding
  // reaches the caller through finish().
  reader->defaulted("transport_mode_supported", stored.transport_mode_supported);
  bind_settings_keys(*reader, stored.settings);
  // Must come after the last binding and before the record is used; returning earlier would hand
  // out a record whose faults were never asked for.
  if (auto done = reader->finish(); !done) return unexpected(done.error());
  return stored;
}

TEST(SettingsRecords, KeysOfAnEnclosingObject) {
  // The foreign key stands between two settings keys, so the test does not depend on grouping. The
  // key notes belongs to neither side and is skipped with its nested content.
  auto stored = read_stored(
      R"({"kill_switch":true,"transport_mode_supported":true,"transport_mode":"openvpn",)"
      R"("notes":[1,{"a":null}]})");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_TRUE(stored->transport_mode_supported);
  // Only the two fields present in the input differ from the defaults. The same value is written
  // out again at the end of this test.
  Settings expected;
  expected.kill_switch = true;
  expected.transport_mode = TransportMode::OpenVpn;
  EXPECT_EQ(stored->settings, expected);

  auto repeated = read_stored(R"({"transport_mode_supported":true,"kill_switch":true,)"
                              R"("kill_switch":true})");
  ASSERT_FALSE(repeated);
  // Duplicate detection works for keys bound through bind_settings_keys() too. The second true
  // fills columns 67 to 70, so the error stands at 70.
  EXPECT_EQ(repeated.error().text(), "duplicate field `kill_switch` at line 1 column 70");

  auto wrong = read_stored("[]");
  ASSERT_FALSE(wrong);
  // message() gives the wording without the position that text() appends.
  EXPECT_EQ(wrong.error().message(), "invalid type: sequence, expected struct StoredSettings");

  json::Json enclosing = json::Json::object();
  // Set before the settings are written, because keys come out in the order they were added and
  // the expected text starts with this one.
  enclosing["transport_mode_supported"] = true;
  // Adds to the object it is given and leaves the key already there in place.
  write_settings_keys(expected, enclosing);
  EXPECT_EQ(json::compact(enclosing),
            R"({"transport_mode_supported":true,"kill_switch":true,"auto_connect":false,)"
            R"("auto_connect_target":{"type":"last_location"},)"
            R"("auto_connect_networks":"any_network","filters":{"ad_block":false,)"
            R"("anti_malware":false,"family_safe_mode":false},"split_tunnel":{"enabled":false,)"
            R"("mode":"include","apps":[],"groups":[]},"transport_mode":"openvpn",)"
            R"("openvpn_transport":"auto"})");
}

}  // namespace
}  // namespace qv::ipc
