/*
 * Pins down what the parser accepts, what it stores and how it reports failures. Accepted text is
 * examined through the Value accessors: member order, positions, number text and decoded strings.
 * Refused text is matched against the full error with its line and column. Lines count from 1, and
 * a column is the number of bytes consumed on that line, so 0 means nothing has been read there
 * yet.
 */
#include <gtest/gtest.h>

#include <string>

#include "qv/json/value.hpp"

namespace qv::json {
namespace {

// The parser neither merges nor rejects repeated keys; both b members survive, and the last one
// still holds 2. Refusing duplicates is left to the record readers, which need to see them.
TEST(Parse, KeepsMembersInOrderWithRepeatedKeys) {
  auto v = parse(R"({"b":1,"a":[true,null,"x"],"b":2})");
  ASSERT_TRUE(v) << v.error().text();
  const auto& members = v->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "b");
  EXPECT_EQ(members[1].first, "a");
  EXPECT_EQ(members[2].first, "b");
  EXPECT_EQ(members[2].second.number_text(), "2");
  const auto& items = members[1].second.as_array();
  EXPECT_TRUE(items[0].as_bool());
  EXPECT_TRUE(items[1].is_null());
  EXPECT_EQ(items[2].as_string(), "x");
}

TEST(Parse, PositionsPointAtTheLastByteOfEachValue) {
  auto v = parse("{\n  \"id\": 12,\n  \"s\": \"ab\"\n}");
  ASSERT_TRUE(v);
  const auto& members = v->as_object();
  EXPECT_EQ(members[0].second.position(), (Position{2, 10}));
  EXPECT_EQ(members[1].second.position(), (Position{3, 11}));
  EXPECT_EQ(v->position(), (Position{4, 1}));
}

TEST(Parse, NumbersKeepTheirTextAndReadByWidth) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
  };
  // Parsing succeeds on every row, even for 18446744073709551616, which fits neither type; range
  // is judged only when a width is asked for. 18446744073709551615 fits u64 but not i64, and 1e3
  // is refused by both for its exponent.
  const Case cases[] = {
      {"0", 0, 0},
      {"18446744073709551615", 18446744073709551615ull, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"-1", std::nullopt, -1},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"1.5", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->as_u64(), c.u64) << c.text;
    EXPECT_EQ(v->as_i64(), c.i64) << c.text;
  }
  EXPECT_DOUBLE_EQ(parse("-2.5e-1")->as_double(), -0.25);
}

TEST(Parse, DecodesEscapesAndUtf8) {
  auto v = parse(R"("a\n\t\"\\\/\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->as_string(), "a\n\t\"\\/\xC3\xA9\xF0\x9F\x98\x80");
  auto raw = parse("\"\xE2\x82\xAC\"");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->as_string(), "\xE2\x82\xAC");
}

TEST(Parse, RefusesWhatIsNotStrictJson) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"01", "trailing characters at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"// c\n1", "expected value at line 1 column 1"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone trailing surrogate at line 1 column 7"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\":1\n", "EOF while parsing an object at line 2 column 0"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().text(), c.error) << c.text;
  }
}

TEST(Parse, BoundsNestingDepth) {
  // The limit is inclusive: 128 nested arrays parse and 129 do not.
  EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')));
  auto deep = parse(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse(std::string(100000, '{')));
}

// These phrases are embedded in the readers' "invalid type" and "invalid value" errors, so
// changing one changes those messages too. The quotes set the string "3" apart from the integer 3.
TEST(Parse, DescribesValuesForFailureTexts) {
  EXPECT_EQ(parse("null")->describe(), "null");
  EXPECT_EQ(parse("true")->describe(), "boolean `true`");
  EXPECT_EQ(parse("-1")->describe(), "integer `-1`");
  EXPECT_EQ(parse("1.5")->describe(), "floating point `1.5`");
  EXPECT_EQ(parse("\"3\"")->describe(), "string \"3\"");
  EXPECT_EQ(parse("[]")->describe(), "sequence");
  EXPECT_EQ(parse("{}")->describe(), "map");
}

}  // namespace
}  // namespace qv::json
