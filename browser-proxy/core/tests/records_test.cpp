/*
 * Checks the JSON form of the state records: what encode writes, byte for byte, what decode
 * accepts or refuses, and which defaults a fresh record carries. The server and credential cases
 * go through expect_round_trip, which compares text with text, while the public state and number
 * cases compare records after a trip through encode and decode. The enumeration cases cover the
 * raw texts that the records use for status and route.
 */
#include "qv/browser_core/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::browser_core {
namespace {

constexpr const char* kServer =
    R"({"id":"de-1","country":"Germany","city":"Berlin","code":"DE","host":"de1.exit.test",)"
    R"("port":8443,"available":true,"probeUrl":"https://de1.exit.test/probe"})";

// Decodes `json` as T and writes it back; the written text must equal `written`
// (empty: the same as the input).
template <class T>
void expect_round_trip(const std::string& json, const std::string& written = {}) {
  // The ASSERT below returns from this helper only, which keeps *record from being read without a
  // value; the calling test goes on with its next case.
  auto record = decode<T>(json);
  ASSERT_TRUE(record) << json << ": " << record.error().text();
  EXPECT_EQ(encode(*record), written.empty() ? json : written);
}

TEST(Records, ServerEncodesExactlyAndReadsOptionalsAsAbsent) {
  expect_round_trip<Server>(kServer);
  // null optionals and unknown keys read as absent and are left out.
  std::string with_nulls = std::string(kServer);
  // size() - 1 is the position of the closing brace, so the added members land inside the object,
  // after probeUrl.
  with_nulls.insert(with_nulls.size() - 1, R"(,"lab":null,"egressIP":null,"extra":[1])");
  expect_round_trip<Server>(with_nulls, kServer);
  // Every optional, in field order.
  expect_round_trip<Server>(
      R"({"id":"x","country":"c","city":"t","code":"X","host":"h","port":1,"available":false,)"
      R"("lab":true,"probeUrl":"https://h/p","egressIP":"203.0.113.9","latency":12.5,)"
      R"("modes":{"2":{"host":"m2","port":9},"two":{"host":"t","port":1}},)"
      R"("lease":{"version":1,"authorizationSeconds":300,"renewAfterSeconds":200}})");
}

TEST(Records, DecodeFailures) {
  struct Case {
    const char* what;
    std::string json;
  };
  // Changes the first occurrence only. If the text to replace is not in kServer, find gives npos
  // and replace throws std::out_of_range, so a case that no longer fits kServer cannot pass
  // unnoticed.
  auto server_with = [](const std::string& replace, const std::string& by) {
    std::string s = kServer;
    s.replace(s.find(replace), replace.size(), by);
    return s;
  };
  // 8443.0 and 1e2 are whole numbers in value and are refused for the way they are written.
  // 9223372036854775808 is 2^63, one more than an int64 can hold.
  const std::vector<Case> servers = {
      {"no available", server_with(R"(,"available":true)", "")},
      {"null required", server_with(R"("city":"Berlin")", R"("city":null)")},
      {"port with fraction", server_with("8443", "8443.0")},
      {"port with exponent", server_with("8443", "1e2")},
      {"port beyond int64", server_with("8443", "9223372036854775808")},
      {"flag as number", server_with(R"("available":true)", R"("available":1)")},
      {"mode endpoint without port",
       server_with(R"("port":8443,)", R"("port":8443,"modes":{"2":{"host":"h"}},)")},
      {"lease of wrong type", server_with(R"("port":8443,)", R"("port":8443,"lease":"1",)")},
      {"not an object", "[1]"},
  };
  for (const auto& c : servers) EXPECT_FALSE(decode<Server>(c.json)) << c.what;

  const std::string credential =
      R"({"username":"u","password":"p","expiresAt":1700000000000.5,"host":"h","port":1,)"
      R"("mode":6,"node":"de-1"})";
  expect_round_trip<Credential>(credential);
  std::string no_node = credential;
  // The erased piece starts with its comma, so what remains is valid JSON and the refusal comes
  // from the missing key alone.
  no_node.erase(no_node.find(R"(,"node")"), std::string(R"(,"node":"de-1")").size());
  EXPECT_FALSE(decode<Credential>(no_node));

  // These texts also lack killSwitch and vpnOverride, but those may be absent, as the next test
  // shows, so the key named in the message is the cause of the refusal.
  EXPECT_FALSE(decode<Preferences>(
      R"({"ads":true,"malware":true,"family":false,"autoReconnect":false,"exclusions":[],"favorites":[]})"))
      << "no webRTC";
  EXPECT_FALSE(decode<Preferences>(
      R"({"ads":true,"malware":true,"family":false,"webRTC":true,"autoReconnect":false,"exclusions":[]})"))
      << "no favorites";
  EXPECT_FALSE(decode<Account>(R"({"email":"a@b.test"})")) << "no plan";
}

TEST(Records, PreferencesDefaultsAndAbsentKillSwitch) {
  EXPECT_EQ(encode(Preferences::defaults()),
            R"({"ads":true,"malware":true,"family":false,"webRTC":true,"autoReconnect":false,)"
            R"("exclusions":[],"favorites":[],"killSwitch":true,"vpnOverride":false})");
  auto read = decode<Preferences>(
      R"({"ads":false,"malware":true,"family":true,"webRTC":false,"autoReconnect":true,)"
      R"("exclusions":["a.test"],"favorites":["de-1"]})");
  ASSERT_TRUE(read);
  // Absence is kept in the field and is not turned into a value on reading. Code that needs the
  // effective setting has to ask isKillSwitchOn, which counts an absent value as on.
  EXPECT_FALSE(read->killSwitch.has_value());
  EXPECT_TRUE(read->isKillSwitchOn());
  EXPECT_FALSE(read->vpnOverride.has_value());
}

TEST(Records, EnumerationsAreExactRawTexts) {
  EXPECT_EQ(connection_status_from_text("connected"), ConnectionStatus::connected);
  EXPECT_EQ(connection_status_from_text("Connected"), std::nullopt);
  EXPECT_EQ(connection_status_from_text("connected "), std::nullopt);
  EXPECT_EQ(to_text(ConnectionStatus::unprotected), "unprotected");
  EXPECT_EQ(app_route_from_text("setup"), AppRoute::setup);
  EXPECT_EQ(app_route_from_text("SignIn"), std::nullopt);
  std::vector<std::string_view> routes;
  // The vector holds views, so the texts from to_text must outlive each call. The comparison below
  // fixes the order of the routes as well as their spelling.
  for (auto r : all_app_routes()) routes.push_back(to_text(r));
  EXPECT_EQ(routes, (std::vector<std::string_view>{"signin", "setup", "account"}));
}

TEST(Records, PublicStateWritesRequiredKeysAndLeavesOutAbsentOnes) {
  PublicState state;
  // An empty server list and a false flag are still written, because their keys are required; only
  // optional members without a value disappear.
  EXPECT_EQ(encode(state), R"({"status":"disconnected","servers":[],"preferences":)" +
                               encode(Preferences::defaults()) + R"(,"desired":false})");
  state.account = Account{.name = {}, .email = "a@b.test", .plan = "plus", .lab = {}};
  state.appRequired = AppRoute::account;
  state.mode = 6;
  auto back = decode<PublicState>(encode(state));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, state);

  std::string capital = encode(PublicState{});
  // 12 is the length of "disconnected". The first match is the status value, since status is the
  // first key written.
  capital.replace(capital.find("disconnected"), 12, "Connected");
  EXPECT_FALSE(decode<PublicState>(capital));
}

TEST(Records, NumbersRoundTripInShortestForm) {
  // An instant with a fraction is written so that reading it back compares equal.
  Credential c;
  c.expiresAt = 1700000000123.456;
  // As a double this sum is 0.30000000000000004 and not 0.3, so a writer that kept fewer than 17
  // significant digits would read back a different number.
  c.renewAt = 0.1 + 0.2;
  auto back = decode<Credential>(encode(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

}  // namespace
}  // namespace qv::browser_core
