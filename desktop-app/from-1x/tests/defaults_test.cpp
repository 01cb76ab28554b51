/*
 * Checks what read_defaults makes of a 1.x user's stored settings: the values with their
 * fallbacks, the notes about unusable input, and the leftovers. Many cases build a PlistDictionary
 * from the small value helpers and hand it to read, which adds an optional keychain. The fixture
 * and number tests go through parse_defaults first, so they also depend on how each list form
 * represents a value. Notes are compared as exact text and in order, so rewording a message or
 * reading keys in another order breaks tests here. The last test covers user_agent.
 */
#include "qv/from_1x/defaults.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

#include "plist_builder.hpp"
#include "qv/brand/brand.hpp"
#include "qv/json/codec.hpp"

namespace qv::from_1x {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Totals are signed 64-bit; a larger integer is cut to this value, 9223372036854775807, instead of
// wrapping to a negative count.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

PlistValue text(std::string value) {
  return {std::move(value)};
}
// PlistInteger takes a sign flag and a magnitude. Negating after the cast to unsigned keeps the
// lowest input valid: -2^63 gives the magnitude 2^63, where a signed negation would overflow. Zero
// counts as not negative.
PlistValue number(std::int64_t value) {
  return {PlistInteger{value < 0, value < 0 ? 0 - static_cast<std::uint64_t>(value)
                                            : static_cast<std::uint64_t>(value)}};
}
// A plist data value, which is a different kind from text even with the same bytes. The cases for
// excludedApps use both, because its JSON is read from either.
PlistValue data(std::string value) {
  return {PlistData{std::move(value)}};
}

// Both parameters are taken by value and moved into the input, so a caller that keeps its
// dictionary, such as the case table below, passes a copy.
LegacyDefaults read(PlistDictionary defaults, std::map<std::string, std::string> keychain = {}) {
  return read_defaults({std::move(defaults), std::move(keychain)});
}

// Binary mode keeps the bytes of the binary list unchanged. A file that can't be opened gives an
// empty string, which parse_defaults rejects, so the ASSERT after parsing reports it.
std::string fixture(const char* name) {
  std::ifstream in(std::filesystem::path(QV_FROM_1X_FIXTURES) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// An empty input is a normal result and not an error: no notes, every optional empty, and the
// fixed leftover catalogue still listed. The two per-network auto-connect switches default to
// true, while the main auto-connect switch defaults to false.
TEST(ReadDefaults, NothingLeftGivesEveryDefault) {
  const auto none = read({});
  EXPECT_FALSE(none.found);
  EXPECT_THAT(none.notes, IsEmpty());
  EXPECT_TRUE(none.auto_connect_wifi && none.auto_connect_ethernet);
  EXPECT_FALSE(none.auto_connect || none.kill_switch || none.split_enabled || none.dark_mode);
  EXPECT_EQ(none.split_mode, LegacySplitMode::Apps);
  EXPECT_FALSE(none.access_token || none.profile || none.language || none.last_location);
  EXPECT_EQ(none.messages, LegacyMessages{});
  EXPECT_EQ(none.leftovers, legacy_leftovers({}));

  // The keychain alone counts; a blank token does not become one.
  const auto token = read({}, {{"access_token", " t-1\n"}});
  EXPECT_TRUE(token.found);
  EXPECT_EQ(token.access_token, "t-1");
  EXPECT_FALSE(read({}, {{"access_token", "  "}}).access_token);
  // Only the 1.x app's own keys count, compared case-sensitively.
  EXPECT_FALSE(read({{"vpn.tunnel.gatewayIP", text("x")}, {"Security.killSwitch", {true}}}).found);
  // Each key stands alone with the value false, so found depends on the key's name and not on a
  // usable value. Names such as lastSelectedLocationX show that the beginning of a name is enough
  // to match.
  for (const char* key :
       {"security.x", "lastSelectedLocationX", "isDarkMode", "language", "appMessages.x",
        "profile.cached", "statistics.v2.x", "SystemExtensionApprovedX"}) {
    EXPECT_TRUE(read({{key, {false}}}).found) << key;
  }
}

// One 1.x user's domain, as the binary and as the XML list.
TEST(ReadDefaults, AUsersDomainInBothForms) {
  // Both forms must satisfy the same expectations, so a value kind that only one form handles
  // correctly shows up under that file's trace.
  for (const char* name : {"user-1x.bplist", "user-1x.xml"}) {
    SCOPED_TRACE(name);
    auto dictionary = parse_defaults(fixture(name));
    // A failed parse must leave the test here, because the next line dereferences and moves the
    // dictionary.
    ASSERT_TRUE(dictionary) << dictionary.error().text();
    const auto got = read(std::move(*dictionary));
    EXPECT_TRUE(got.found);
    EXPECT_TRUE(got.kill_switch);
    EXPECT_TRUE(got.ad_blocking && got.anti_malware);
    EXPECT_FALSE(got.family_safe);
    EXPECT_TRUE(got.split_enabled);
    EXPECT_THAT(got.split_domains, ElementsAre("example.com", "other.org"));
    EXPECT_THAT(
        got.split_apps,
        ElementsAre(LegacyApp{"org.example.Chat", "identifier chat", std::nullopt, "Chat"},
                    LegacyApp{"org.example.Mail", std::nullopt, "/opt/mail", std::nullopt}));
    EXPECT_EQ(got.auto_connect_location, "amsterdam");
    EXPECT_EQ(got.last_location, "new_york");
    EXPECT_TRUE(got.auto_connect);
    EXPECT_FALSE(got.auto_connect_wifi);
    EXPECT_TRUE(got.auto_connect_ethernet);
    EXPECT_EQ(got.language, "fr");
    // This false is the fallback: the stored value is not a boolean, as the third note below
    // records.
    EXPECT_FALSE(got.dark_mode);
    EXPECT_EQ(got.total_download, kMax);
    EXPECT_EQ(got.total_upload, 0);
    // The session with the later start is expected first. "gotham" has no matching location, so
    // its location stays empty, but the session is kept and no note is left. Fractions of a second
    // survive: the second session ends at 978307260500, which is 60.5 seconds after its start.
    EXPECT_THAT(got.sessions, ElementsAre(LegacySession{"late", "gotham", "", "", std::nullopt,
                                                        978307300000, 978307400000, 0, 0},
                                          LegacySession{"abc", "London", "London 1", "GB", "london",
                                                        978307200000, 978307260500, 10, 5}));
    EXPECT_THAT(got.messages.reported, ElementsAre("m1:shown", "m2"));
    EXPECT_THAT(got.messages.dismissed, ElementsAre("m3"));
    EXPECT_THAT(got.messages.shown, ElementsAre("m1"));
    EXPECT_THAT(got.messages.notified, IsEmpty());
    // Times are Unix milliseconds. 978307200000 is the start of 2001 in UTC, so this one lies ten
    // seconds later.
    EXPECT_EQ(got.messages.snoozed, (std::map<std::string, std::int64_t>{{"m4", 978307210000}}));
    EXPECT_EQ(got.messages.seen_at, (std::map<std::string, std::int64_t>{{"m1", 0}}));
    EXPECT_EQ(got.messages.install_id, "0f0e0d0c-0b0a-4908-8706-050403020100");
    // The profile is optional and is dereferenced next, so its absence has to end the test. Its
    // content is then compared as compact JSON text.
    ASSERT_TRUE(got.profile);
    EXPECT_EQ(json::compact(json::to_document(*got.profile)), R"({"email":"user@example.com"})");
    // The fixed catalogue has 17 entries; the other three come from keys in this domain that match
    // a leftover prefix.
    EXPECT_EQ(got.leftovers.size(), 20u);
    // Skipped domains and skipped sessions are each summed up in one note, and reading goes on
    // after every note.
    EXPECT_THAT(
        got.notes,
        ElementsAre("defaults `security.splitTunneling.excludedDomains`: non-string items skipped",
                    "defaults `security.splitTunneling.excludedApps`: unreadable app skipped",
                    "defaults `isDarkMode`: not a boolean, default used",
                    "statistics: 1 unreadable session(s) skipped"));
  }
}

// Single values: what they give and the notes they leave.
TEST(ReadDefaults, ValuesAndTheirNotes) {
  // Each row holds a dictionary, a check on the result and the notes expected with it.
  // Neighbouring rows mark the borders: a blank lastSelectedLocation falls through to the second
  // key, while an unknown city such as Gotham stops the search even though the second key is set.
  // The numbers 0 and 1 pass as booleans, but 2 does not.
  const struct {
    const char* name;
    PlistDictionary defaults;
    std::function<bool(const LegacyDefaults&)> holds;
    // A row without notes demands silence: the list is compared as a whole, so an unexpected note
    // fails the row.
    std::vector<std::string> notes = {};
  } cases[] = {
      {"a filter key wins over the tier",
       {{"security.adBlocking", {false}}, {"security.dnsProtectionTier", text("max")}},
       [](auto& d) { return !d.ad_blocking && !d.anti_malware && !d.family_safe; }},
      {"an unusable filter counts as false",
       {{"security.antiMalware", text("on")}, {"security.familySafeMode", number(1)}},
       [](auto& d) { return !d.ad_blocking && !d.anti_malware && d.family_safe; },
       {"defaults `security.antiMalware`: not a boolean, default used"}},
      {"tier max",
       {{"security.dnsProtectionTier", text(" max ")}},
       [](auto& d) { return d.ad_blocking && d.anti_malware && d.family_safe; }},
      {"tier single",
       {{"security.dnsProtectionTier", text("single")}},
       [](auto& d) { return d.ad_blocking && !d.anti_malware && !d.family_safe; }},
      {"tiers are compared exactly",
       {{"security.dnsProtectionTier", text("Max")}},
       [](auto& d) { return !d.ad_blocking && !d.anti_malware && !d.family_safe; },
       {"defaults `security.dnsProtectionTier`: unknown tier `Max`, standard used"}},
      {"wifi from 0",
       {{"security.autoconnect.wifi", number(0)}},
       [](auto& d) { return !d.auto_connect_wifi && d.auto_connect_ethernet; }},
      {"wifi from a string",
       {{"security.autoconnect.wifi", text("true")}},
       [](auto& d) { return !d.auto_connect_wifi; },
       {"defaults `security.autoconnect.wifi`: not a boolean, default used"}},
      {"a boolean from 2",
       {{"security.killSwitch", number(2)}},
       [](auto& d) { return !d.kill_switch; },
       {"defaults `security.killSwitch`: not a boolean, default used"}},
      {"domains mode",
       {{"security.splitTunneling.mode", text("domains")}},
       [](auto& d) { return d.split_mode == LegacySplitMode::Domains; }},
      {"unknown mode",
       {{"security.splitTunneling.mode", text("Domains")}},
       [](auto& d) { return d.split_mode == LegacySplitMode::Apps; },
       {"defaults `security.splitTunneling.mode`: unknown mode `Domains`, apps used"}},
      {"a blank mode is absent",
       {{"security.splitTunneling.mode", text("  ")}},
       [](auto& d) { return d.split_mode == LegacySplitMode::Apps; }},
      {"domains not an array",
       {{"security.splitTunneling.excludedDomains", text("a.com")}},
       [](auto& d) { return d.split_domains.empty(); },
       {"defaults `security.splitTunneling.excludedDomains`: not an array, default used"}},
      {"domains reduce to one host",
       {{"security.splitTunneling.excludedDomains",
         {PlistArray{text("*.Host.example"), text(".host.example."), text("host.example"),
                     text("http://https://ÉCOLE.example/x"), text("/path"), text("*.")}}}},
       [](auto& d) {
         // Six items give two hosts. The first three all reduce to host.example once the wildcard,
         // outer dots and capitals are gone, and duplicates are dropped. The fourth loses both
         // schemes and its path, and É is lowered as well. "/path" and "*." leave no host and
         // vanish without a note.
         return d.split_domains == std::vector<std::string>{"host.example", "école.example"};
       }},
      {"apps as a JSON object",
       {{"security.splitTunneling.excludedApps", data("{}")}},
       [](auto& d) { return d.split_apps.empty(); },
       {"defaults `security.splitTunneling.excludedApps`: unreadable JSON (invalid type: map, "
        "expected an array), default used"}},
      {"apps not JSON",
       {{"security.splitTunneling.excludedApps", number(1)}},
       [](auto& d) { return d.split_apps.empty(); },
       {"defaults `security.splitTunneling.excludedApps`: not JSON data, default used"}},
      {"apps with a blank identifier or a wrong kind",
       {{"security.splitTunneling.excludedApps",
         text(R"([{"signingIdentifier":" "},{"signingIdentifier":"a","matchPath":3},["b"]])")}},
       [](auto& d) {
         // An app may also be written as a JSON array, so ["b"] gives the identifier b with the
         // other fields empty. The blank identifier and the numeric matchPath each cost only their
         // own item, with one note apiece.
         return d.split_apps == std::vector<LegacyApp>{{"b", {}, {}, {}}};
       },
       {"defaults `security.splitTunneling.excludedApps`: unreadable app skipped",
        "defaults `security.splitTunneling.excludedApps`: unreadable app skipped"}},
      {"a location in any case",
       {{"lastSelectedLocation", text("LONDON")}},
       [](auto& d) { return d.last_location == "london"; }},
      {"the second location key",
       {{"lastSelectedLocation", text(" ")}, {"security.lastConnectedServerId", text("Dubai")}},
       [](auto& d) { return d.last_location == "dubai"; }},
      {"a city outside the table stops there",
       {{"lastSelectedLocation", text("Gotham")},
        {"security.lastConnectedServerId", text("paris")}},
       [](auto& d) { return !d.last_location; },
       {"defaults `lastSelectedLocation`: server `Gotham` has no 2.0 location"}},
      {"auto-connect server",
       {{"security.autoconnect.serverid", text("de-fra")}},
       [](auto& d) { return !d.auto_connect_location; },
       {"defaults `security.autoconnect.serverid`: server `de-fra` has no 2.0 location"}},
      {"a Portuguese tag", {{"language", text("pt-BR")}}, [](auto& d) { return !d.language; }},
      {"a German tag", {{"language", text("De-at")}}, [](auto& d) { return d.language == "de"; }},
      {"an upper-case install id",
       {{"appMessages.installId", text("ABCDEF01-2345-6789-ABCD-EF0123456789")}},
       [](auto& d) { return d.messages.install_id == "abcdef01-2345-6789-abcd-ef0123456789"; }},
      {"a short install id",
       {{"appMessages.installId", text("abc")}},
       [](auto& d) { return !d.messages.install_id; },
       {"defaults `appMessages.installId`: not a UUID, dropped"}},
      {"a message state that is no object",
       {{"appMessages.state", text("[1]")}},
       [](auto& d) { return d.messages == LegacyMessages{}; }},
      {"unreadable profile JSON",
       {{"profile.cached", text("{")}},
       [](auto& d) { return !d.profile; },
       {"defaults `profile.cached`: unreadable JSON (EOF while parsing an object at line 1 "
        "column 1), default used"}},
      {"two unreadable sessions and the first millisecond of 2001",
       {{"statistics.v2.sessions", text(R"([{"id":"a","serverId":"x","startTime":"0","endTime":1},
                  {"id":"b","serverId":"x","startTime":0,"endTime":1e20},
                  {"id":"c","serverId":"x","startTime":0,"endTime":0.0005,"bytesUploaded":1e30},
                  {"id":"d","serverId":"x","startTime":0,"endTime":0.001,
                   "bytesDownloaded":99999999999999999999}])")}},
       [](auto& d) {
         // Session times are stored as seconds since the start of 2001: 0 becomes 978307200000 and
         // an end one millisecond later becomes 978307200001. One of the four sessions remains,
         // and the note counts the other three.
         return d.sessions.size() == 1 && d.sessions[0].started_at == 978307200000 &&
                d.sessions[0].ended_at == 978307200001 && d.sessions[0].downloaded == 0;
       },
       {"statistics: 3 unreadable session(s) skipped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is const, so read gets a copy of its dictionary.
    const auto got = read(c.defaults);
    EXPECT_TRUE(c.holds(got));
    EXPECT_EQ(got.notes, c.notes);
  }
}

// Counts from every kind, through both list forms where the form decides.
TEST(ReadDefaults, NumbersFromEveryKind) {
  using testing::one_entry_list;
  // Marker 0x23 announces an eight-byte big-endian double, here a NaN. The explicit length of 9 is
  // needed because a plain literal would end at the first zero byte.
  const std::string nan_bits("\x23\x7F\xF8\x00\x00\x00\x00\x00\x00", 9);
  // Half of a 16-byte integer. Marker 0x14 is followed by the high half and then the low half, so
  // zeros + ones is 2^64-1 and ones + ones is -1.
  const std::string zeros(8, '\0');
  const std::string ones(8, '\xFF');
  const struct {
    std::string list;
    // Integers from -2^63 to 2^64-1 are accepted: negative ones become 0 and those above kMax
    // become kMax. Doubles lose their fraction, so 1.9 gives 1, and huge ones also stop at kMax.
    // Text is stricter: "9223372036854775808" is refused, although the same number as an integer
    // gives kMax.
    std::int64_t total;
    // Tells a refused value from one that was adjusted. Both -1 and 2^64 give 0, but only 2^64
    // leaves a note.
    bool noted;
  } cases[] = {
      {one_entry_list("\x10\x05"), 5, false},
      {one_entry_list("\x13" + ones), 0, false},                                      // -1
      {one_entry_list("\x13\x80" + std::string(7, '\0')), 0, false},                  // -2^63
      {one_entry_list("\x14" + zeros + "\x80" + std::string(7, '\0')), kMax, false},  // 2^63
      {one_entry_list("\x14" + zeros + ones), kMax, false},                           // 2^64-1
      {one_entry_list("\x14" + ones + ones), 0, false},                           // -1 in 128 bits
      {one_entry_list("\x14" + std::string(7, '\0') + "\x01" + zeros), 0, true},  // 2^64
      {one_entry_list("\x14" + ones + std::string(8, '\0')), 0, true},            // -2^64
      {one_entry_list("\x14" + ones + "\x7F" + ones.substr(1)), 0, true},         // < -2^63
      {one_entry_list(std::string("\x23\x3F\xFE\x66\x66\x66\x66\x66\x66", 9)), 1, false},  // 1.9
      {one_entry_list(std::string("\x23\x47\xEF\xFF\xFF\xFF\xFF\xFF\xFF", 9)), kMax, false},
      {one_entry_list(nan_bits), 0, true},
      {one_entry_list("\x55 +42 "), 42, false},
      {one_entry_list("\x54-900"), 0, false},
      {one_entry_list("\x5F\x10\x13"
                      "9223372036854775807"),
       kMax, false},
      {one_entry_list("\x5F\x10\x13"
                      "9223372036854775808"),
       0, true},
      {one_entry_list("\x5F\x10\x14"
                      "-9223372036854775808"),
       0, false},
      {one_entry_list("\x51-"), 0, true},
      {one_entry_list("\x50"), 0, true},
      {one_entry_list("\x53"
                      "12a"),
       0, true},
      {one_entry_list("\x09"), 0, true},
  };
  for (const auto& c : cases) {
    auto dictionary = parse_defaults(c.list);
    ASSERT_TRUE(dictionary) << dictionary.error().text();
    // The builder names its only entry "n", which the reader would ignore, so the entry gets a
    // real key before it is read.
    dictionary->front().key = "statistics.v2.totalDownloadBytes";
    const auto got = read(std::move(*dictionary));
    // The list holds zero and unprintable bytes, so the trace shows it in escaped form.
    SCOPED_TRACE(::testing::PrintToString(c.list));
    EXPECT_EQ(got.total_download, c.total);
    EXPECT_EQ(got.notes.size(), c.noted ? 1u : 0u);
    if (c.noted) {
      EXPECT_EQ(got.notes[0],
                "defaults `statistics.v2.totalDownloadBytes`: not a number, default used");
    }
  }
  // Decimal integers in the XML form follow the same limits as binary ones: 2^63 and 2^64-1 both
  // give kMax, and -1 gives 0 without a note.
  const struct {
    const char* xml;
    std::int64_t total;
  } xml_cases[] = {{"-1", 0},
                   {"9223372036854775808", kMax},
                   {"18446744073709551615", kMax},
                   {"9223372036854775807", kMax},
                   {"7", 7}};
  for (const auto& c : xml_cases) {
    SCOPED_TRACE(c.xml);
    auto dictionary = parse_defaults(
        std::string("<plist><dict><key>statistics.v2.totalUploadBytes</key><integer>") + c.xml +
        "</integer></dict></plist>");
    ASSERT_TRUE(dictionary) << dictionary.error().text();
    const auto got = read(std::move(*dictionary));
    EXPECT_EQ(got.total_upload, c.total);
    EXPECT_THAT(got.notes, IsEmpty());
  }
}

// Only the space character is removed from the name, at the ends as well as inside; a tab, a
// hyphen and an underscore stay. The literals contain the version, so they have to change together
// with it.
TEST(UserAgent, SpacesGoEverythingElseStays) {
  EXPECT_EQ(user_agent("Quorvel VPN"), brand::kBrand.user_agent());
  EXPECT_EQ(user_agent("Quorvel VPN"), "QuorvelVPN/2.0.4 (macOS)");
  EXPECT_EQ(user_agent("  A  b-C_d\t "), "Ab-C_d\t/2.0.4 (macOS)");
}

}  // namespace
}  // namespace qv::from_1x
