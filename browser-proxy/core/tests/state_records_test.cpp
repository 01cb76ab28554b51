/*
 * Pins the JSON form of the records that encode and decode carry: which keys may be missing, which
 * must be there, and what a written record looks like. Tables of literal JSON go through decode
 * and are compared with a record or just with success. Filled records then go through encode and
 * decode and must come back equal. The tests share no state, so their order does not matter.
 */
#include "qv/browser_core/state_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::browser_core {
namespace {

TEST(StateRecords, SharedSettingsReadsEveryKeyAsOptional) {
  SharedSettings rev5;
  rev5.rev = 5;
  rev5.desired = true;
  SharedSettings probed;
  // The probe is stored under the JSON key "safariProbe", not under the member's name, and its ip
  // may stay unset while node and at are required.
  probed.browserProbe = BrowserProbe{.node = "de-1", .ip = {}, .at = 12.5};
  struct Case {
    const char* json;
    std::optional<SharedSettings> expected;  // none: fails to read
  };
  // Unknown keys are ignored and null counts as absent, so the third text reads the same as the
  // second. A wrong type fails the whole record instead of falling back to a default, and so does
  // a repeated key.
  const std::vector<Case> cases = {
      {"{}", SharedSettings{}},
      {R"({"rev":5,"desired":true})", rev5},
      {R"({"rev":5,"desired":true,"selected":null,"checkSeq":null,"other":{}})", rev5},
      {R"({"safariProbe":{"node":"de-1","at":12.5}})", probed},
      {R"({"rev":"5"})", std::nullopt},
      {R"({"rev":5.5})", std::nullopt},
      {R"({"desired":1})", std::nullopt},
      {R"({"preferences":{}})", std::nullopt},
      {R"({"safariProbe":{"node":"de-1"}})", std::nullopt},
      {R"({"rev":1,"rev":2})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = decode<SharedSettings>(c.json);
    if (c.expected) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a good result.
      ASSERT_TRUE(read) << c.json << ": " << read.error().text();
      EXPECT_EQ(*read, *c.expected) << c.json;
    } else {
      EXPECT_FALSE(read) << c.json;
    }
  }
}

TEST(StateRecords, SharedSettingsWritesCountersAlwaysAndOptionalsWhenSet) {
  SharedSettings s;
  // The comparison is on the exact text, so it also fixes the order of the keys. Unset optionals
  // leave no key behind, while counters are written even at zero.
  EXPECT_EQ(encode(s), R"({"rev":0,"desired":false,"preferences":)" +
                           encode(Preferences::defaults()) +
                           R"(,"checkSeq":0,"refreshSeq":0,"logoutSeq":0,"pairSeq":0,)"
                           R"("pairCancelSeq":0})");
  s.selected = "de-1";
  s.browserProbe = BrowserProbe{.node = "de-1", .ip = "203.0.113.4", .at = 1.5};
  s.pairSeq = 3;
  auto back = decode<SharedSettings>(encode(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(StateRecords, RuntimeStateRequiresItsThreeKeys) {
  struct Case {
    const char* json;
    bool reads;
  };
  // Status names are matched with their case, and a present pairing must be complete: a userCode
  // alone fails the whole state.
  const std::vector<Case> cases = {
      {R"({"appliedRev":3,"status":"connected","heartbeat":1.5})", true},
      {R"({"appliedRev":3,"status":"connected","heartbeat":1,"error":null,"pairing":null})", true},
      {R"({"appliedRev":3,"status":"connected"})", false},
      {R"({"appliedRev":3,"status":"Connected","heartbeat":1})", false},
      {R"({"status":"connected","heartbeat":1})", false},
      {R"({"appliedRev":3,"status":"connected","heartbeat":1,"appRequired":"home"})", false},
      {R"({"appliedRev":3,"status":"connected","heartbeat":1,"pairing":{"userCode":"A"}})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode<RuntimeState>(c.json).has_value(), c.reads) << c.json;

  // Every time here is exact in a double, 1.7e12 + 0.5 included, so plain equality holds after the
  // round trip.
  RuntimeState full;
  full.appliedRev = 4;
  full.status = ConnectionStatus::blocked;
  full.error = "No exit.";
  full.ip = "203.0.113.4";
  full.latencyMs = 12.25;
  full.connectMs = 800;
  full.connectedAt = 1.7e12;
  full.mode = 6;
  full.appRequired = AppRoute::signin;
  full.pairing = PairingCode{"ABCD-EFGH", "https://quorvel.test/device?code=ABCD", 1.7e12 + 5};
  full.heartbeat = 1.7e12 + 0.5;
  auto back = decode<RuntimeState>(encode(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
  // An integral heartbeat is still written with a decimal point, as 0.0.
  EXPECT_EQ(encode(RuntimeState{}), R"({"appliedRev":0,"status":"disconnected","heartbeat":0.0})");
}

TEST(StateRecords, SyncRecords) {
  struct Case {
    const char* json;
    bool reads;
  };
  // The settings key must hold an object, but that object may be empty because its own keys are
  // optional. A bad value inside it fails the request.
  const std::vector<Case> requests = {
      {"not json", false},
      {"{}", false},
      {R"({"settings":null})", false},
      {R"({"settings":[]})", false},
      {R"({"settings":{"rev":"5"}})", false},
      {R"({"settings":{}})", true},
      {R"({"settings":{"rev":5},"extra":1})", true},
  };
  for (const auto& c : requests) {
    EXPECT_EQ(decode<ProviderSyncRequest>(c.json).has_value(), c.reads) << c.json;
  }
  // An empty server list is written out, since a reader rejects a snapshot without the key.
  EXPECT_EQ(encode(ProviderSnapshot{}), R"({"servers":[]})");
  EXPECT_FALSE(decode<ProviderSnapshot>("{}")) << "servers are required";
  ProviderSnapshot snapshot;
  snapshot.runtime = RuntimeState{};
  snapshot.account = Account{.name = "Ann", .email = "a@b.test", .plan = "plus", .lab = true};
  auto back = decode<ProviderSnapshot>(encode(snapshot));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, snapshot);
}

}  // namespace
}  // namespace qv::browser_core
