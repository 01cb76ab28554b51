/*
 * Tests parse_defaults on both list forms, from whole fixtures down to single hand-encoded
 * objects. The builders wrap an encoded value in a minimal binary list, so a case needs only its
 * marker and payload. Successful reads are compared as typed values, and failures by error kind
 * and message, including the byte offset where the faulty object starts.
 */
#include "qv/from_1x/property_list.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "plist_builder.hpp"

namespace qv::from_1x {
namespace {

using testing::binary_list;
using testing::one_entry_list;

// A missing fixture reads as an empty string and then fails as not being a property list.
std::string fixture(const char* name) {
  std::ifstream in(std::filesystem::path(QV_FROM_1X_FIXTURES) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ParseDefaults, BinaryAndXmlFixturesGiveTheSameDictionaryInTheirOrder) {
  const auto binary = parse_defaults(fixture("user-1x.bplist"));
  const auto xml = parse_defaults(fixture("user-1x.xml"));
  ASSERT_TRUE(binary) << binary.error().text();
  ASSERT_TRUE(xml) << xml.error().text();
  // The dictionary keeps its entries in file order, so this comparison covers order as well as
  // content.
  EXPECT_EQ(*binary, *xml);
  ASSERT_EQ(binary->size(), 22u);
  EXPECT_EQ(binary->front().key, "security.killSwitch");
  EXPECT_EQ(binary->back().key, "vpn.tunnel.gatewayIP");
  const auto* apps = find(*binary, "security.splitTunneling.excludedApps");
  ASSERT_NE(apps, nullptr);
  // The app list stays raw data at this stage; its JSON is not decoded by the parser.
  EXPECT_TRUE(std::holds_alternative<PlistData>(apps->value));
  EXPECT_EQ(find(*binary, "missing"), nullptr);
}

TEST(ParseDefaults, ValueKindsAndTexts) {
  // Marker 0x64 counts four 16-bit units, not bytes, which makes nine bytes with the marker. The
  // surrogate pair D83D DE00 joins into one character, and the lone D800 becomes U+FFFD instead of
  // failing the read.
  const std::string utf16("\x64\x00\xE9\xD8\x3D\xDE\x00\xD8\x00",
                          9);  // "é😀" and a lone high surrogate
  // Some encodings are less obvious: byte E9 in a one-byte string is read as é, and 5F 10 03 puts
  // the length 3 in a separate integer after the marker.
  const struct {
    std::string encoded;
    PlistValue expected;
  } cases[] = {
      {"\x09", {true}},
      {std::string("\x08"), {false}},
      {std::string("\x23\x3F\xF8\x00\x00\x00\x00\x00\x00", 9), {1.5}},
      {std::string("\x22\x40\x20\x00\x00", 5), {2.5}},
      {std::string("\x33\x00\x00\x00\x00\x00\x00\x00\x00", 9), {PlistDate{0}}},
      {std::string("\x43\x00\x01\x02", 4), {PlistData{std::string("\x00\x01\x02", 3)}}},
      {"\x52\x41\xE9", {std::string("A\xC3\xA9")}},
      {utf16, {std::string("\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD")}},
      {"\x81\x01\x02", {PlistUid{0x0102}}},
      {std::string("\x5F\x10\x03"
                   "abc"),
       {std::string("abc")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded.size());
    const auto read = parse_defaults(one_entry_list(c.encoded));
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->front().value, c.expected);
  }
  // An array shared twice is read twice.
  const auto shared = parse_defaults(
      binary_list({std::string("\xD2\x01\x02\x03\x03", 5), "\x51x", "\x51y", "\xA1\x04", "\x09"}));
  // Both keys refer to object 3, an array holding true. Repeated references are fine; only an
  // object that contains itself is refused, as the next test shows.
  ASSERT_TRUE(shared) << shared.error().text();
  EXPECT_EQ(shared->at(0).value, shared->at(1).value);
}

TEST(ParseDefaults, Errors) {
  // The binary form is read from the trailer at its end, which this cut removes. The message then
  // depends on whichever bytes come last, so the row leaves its text empty and only the kind is
  // checked.
  const auto truncated = fixture("user-1x.bplist").substr(0, 900);
  const struct {
    std::string bytes;
    DefaultsError::Kind kind;
    // In one-entry lists the value starts at offset 13: 8 header bytes, 3 for the dictionary and 2
    // for the key. A value that needs more bytes than remain before the offset table counts as
    // truncated, even though the table and trailer follow it.
    std::string text;
  } cases[] = {
      {"", DefaultsError::Kind::NotPlist,
       "not a property list: neither a binary nor a readable XML property list"},
      {"bplist00", DefaultsError::Kind::NotPlist,
       "not a property list: too short for a binary property list (offset 0)"},
      {truncated, DefaultsError::Kind::NotPlist, ""},
      {one_entry_list("\x70"), DefaultsError::Kind::NotPlist,
       "not a property list: unknown object marker 0x70 (offset 13)"},
      {one_entry_list(std::string("\x00", 1)), DefaultsError::Kind::NotPlist,
       "not a property list: unknown object marker 0x00 (offset 13)"},
      {one_entry_list("\x14\x00"), DefaultsError::Kind::NotPlist,
       "not a property list: truncated integer (offset 13)"},
      {one_entry_list("\x45\x00"), DefaultsError::Kind::NotPlist,
       "not a property list: truncated data or text (offset 13)"},
      {one_entry_list("\xA1\x07"), DefaultsError::Kind::NotPlist,
       "not a property list: bad object reference (offset 13)"},
      {one_entry_list("\xA1\x02"), DefaultsError::Kind::NotPlist,
       "not a property list: an object contains itself (offset 13)"},
      {binary_list({std::string("\xD1\x01\x01", 3), "\x09"}), DefaultsError::Kind::NotPlist,
       "not a property list: a dictionary key is not a string (offset 8)"},
      {binary_list({"\xA1\x01", "\x09"}), DefaultsError::Kind::NotDictionary,
       "the property list is not a dictionary"},
      {"<plist version=\"1.0\"><array><true/></array></plist>", DefaultsError::Kind::NotDictionary,
       "the property list is not a dictionary"},
      {"<plist><dict><key>a</key>", DefaultsError::Kind::NotPlist,
       "not a property list: neither a binary nor a readable XML property list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = parse_defaults(c.bytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(read.error().text(), c.text);
    }
  }
}

}  // namespace
}  // namespace qv::from_1x
