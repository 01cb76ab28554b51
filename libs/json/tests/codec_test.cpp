/*
 * Checks how JSON text becomes typed records, tags, names and integers, and how these are written
 * back. Sample and its Codec stand in for a real record: from_text and read reach
 * Codec<Sample>::read, which pulls the fields through a RecordReader, while to_compact shows the
 * output of write. Failure wording is compared exactly, so a change to a message, a position or
 * the order of checks shows up here. In these checks text() carries the position when there is
 * one, and message() is the wording alone.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "qv/json/codec.hpp"

namespace qv::json {

// A small record and enums exercising every reader, as the protocol records use them.
struct Sample {
  std::uint64_t id = 0;
  std::string name;
  // Starts as true so that a missing key can be told from a plain zeroed bool: the defaulted read
  // has to leave this value in place.
  bool flag = true;
  std::optional<std::string> note;
  std::vector<std::uint32_t> ports;
  friend bool operator==(const Sample&, const Sample&) = default;
};

template <>
struct Codec<Sample> {
  static Result<Sample> read(const Value& v) {
    auto reader = RecordReader::open(v, "struct Sample");
    // A value that is not an object stops here, before any field is looked at; the text given to
    // open becomes the "expected struct Sample" part of the error.
    if (!reader) return unexpected(std::move(reader.error()));
    Sample s;
    // The calls chain without a check in between, and a failure surfaces only at finish(). The
    // order matters for messages: an empty object lacks both id and name, and the error names id.
    reader->required("id", s.id)
        .required("name", s.name)
        .defaulted("flag", s.flag)
        .optional("note", s.note)
        .defaulted("ports", s.ports);
    // Must run before s is returned, since this is where the failures of the chained reads come
    // out; without it a half-filled Sample would pass as a success.
    if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
    return s;
  }
  static Json write(const Sample& s) {
    Json out = Json::object();
    out["id"] = s.id;
    out["name"] = s.name;
    out["flag"] = s.flag;
    // An empty note is written as null and the key stays, so the output has the same five keys
    // whatever the record holds.
    out["note"] = write_optional(s.note);
    out["ports"] = Codec<std::vector<std::uint32_t>>::write(s.ports);
    return out;
  }
};

namespace {

constexpr std::array<std::string_view, 3> kModes{"include", "exclude", "multi_location"};

TEST(RecordReader, ReadsDefaultsOptionalsAndSkipsUnknownKeys) {
  // The keys are out of order, extra holds nested data no field asks for, and flag and ports are
  // absent; a null note reads the same as no note.
  auto s = from_text<Sample>(R"({"name":"n","extra":{"deep":[1,2]},"id":7,"note":null})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, (Sample{7, "n", true, std::nullopt, {}}));
  EXPECT_EQ(to_compact(*s), R"({"id":7,"name":"n","flag":true,"note":null,"ports":[]})");

  auto full = from_text<Sample>(R"({"id":1,"name":"a","flag":false,"note":"x","ports":[5,6]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (Sample{1, "a", false, "x", {5, 6}}));
}

TEST(RecordReader, FailuresNameTheFieldAndPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns point at the last byte of the value at fault. In the -1 case the minus is column 7 and
  // the digit column 8. A missing field has no value of its own, so the object's closing brace is
  // given: column 8 for {"id":3}. For ports, the position is that of the bad element, not of the
  // array.
  const Case cases[] = {
      {R"({"id":3})", "missing field `name` at line 1 column 8"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"id":1,"name":"a","id":1})", "duplicate field `id` at line 1 column 25"},
      {R"({"id":-1,"name":"a"})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":1.5,"name":"a"})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
      {R"({"id":"3","name":"a"})", "invalid type: string \"3\", expected u64 at line 1 column 9"},
      {R"({"id":18446744073709551616,"name":"a"})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 26"},
      {R"({"id":1,"name":null})", "invalid type: null, expected a string at line 1 column 19"},
      {R"({"id":1,"name":"a","flag":null})",
       "invalid type: null, expected a boolean at line 1 column 30"},
      {R"({"id":1,"name":"a","ports":[1,4294967296]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
      {R"({"id":1,"name":"a","ports":null})",
       "invalid type: null, expected a sequence at line 1 column 31"},
      {R"([1])", "invalid type: sequence, expected struct Sample at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto s = from_text<Sample>(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().text(), c.error) << c.text;
  }
}

TEST(RecordReader, UndeclaredKeysMayRepeat) {
  // Repeats are refused only for keys the record declares; compare the duplicate id case above.
  EXPECT_TRUE(from_text<Sample>(R"({"x":1,"x":2,"id":1,"name":"a"})"));
}

TEST(RecordReader, ValuesBuiltInMemoryFailWithoutPosition) {
  // No position is passed to the factories, so the error text ends without "at line". The name is
  // missing too, yet the earlier failure on id is the one reported.
  auto v = Value::object({{"id", Value::string("1")}});
  auto s = read<Sample>(v);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "invalid type: string \"1\", expected u64");
}

TEST(Tags, ReadTheTypeAnywhereOnce) {
  constexpr std::array<std::string_view, 2> names{"hello", "get_state"};
  auto index = [&](const char* text) {
    // The result is an index into names, so the order of that array decides what each number
    // means: hello is 0 and get_state is 1.
    return read_tag(*parse(text), "internally tagged enum Request", names);
  };
  EXPECT_EQ(index(R"({"type":"get_state"})"), 1u);
  EXPECT_EQ(index(R"({"protocol":1,"type":"hello"})"), 0u);
  EXPECT_EQ(index(R"({"protocol":1})").error().text(), "missing field `type` at line 1 column 14");
  EXPECT_EQ(index(R"({"type":"hello","type":"hello"})").error().message(),
            "duplicate field `type`");
  // Matching is case-sensitive. The wording of the list depends on its length: two names are
  // joined by "or", three follow "one of", and a single name stands alone.
  EXPECT_EQ(index(R"({"type":"Hello"})").error().message(),
            "unknown variant `Hello`, expected `hello` or `get_state`");
  EXPECT_EQ(index(R"({"type":1})").error().message(),
            "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(index(R"("hello")").error().message(),
            "invalid type: string \"hello\", expected internally tagged enum Request");
}

TEST(Names, ListTheAcceptedValues) {
  EXPECT_EQ(read_name(*parse(R"("exclude")"), "enum SplitMode", kModes), 1u);
  EXPECT_EQ(read_name(*parse(R"("Exclude")"), "enum SplitMode", kModes).error().text(),
            "unknown variant `Exclude`, expected one of `include`, `exclude`, `multi_location` "
            "at line 1 column 9");
  EXPECT_EQ(read_name(*parse("1"), "enum SplitMode", kModes).error().message(),
            "invalid type: integer `1`, expected enum SplitMode");
  constexpr std::array<std::string_view, 1> one{"only"};
  EXPECT_EQ(read_name(*parse(R"("x")"), "enum One", one).error().message(),
            "unknown variant `x`, expected `only`");
}

TEST(Writing, CompactNeverHoldsARawLineBreakAndPrettyIndentsByTwo) {
  Json j = tagged("connect");
  // Holds a line break and a control byte, which both have to come out as escapes; a raw line
  // break would split the compact form over two lines.
  j["token"] = "a\nb c\x01";
  j["n"] = Json::array();
  EXPECT_EQ(compact(j), R"({"type":"connect","token":"a\nb c\u0001","n":[]})");
  EXPECT_EQ(pretty(j), "{\n  \"type\": \"connect\",\n  \"token\": \"a\\nb c\\u0001\",\n  \"n\": []\n}");
  EXPECT_EQ(compact(Json("\xFF")), "\"\xEF\xBF\xBD\"");  // replaced, not thrown
  // JSON has no spelling for infinity, so null is written in its place.
  EXPECT_EQ(compact(Codec<double>::write(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(compact(Codec<double>::write(1.5)), "1.5");
}

TEST(Integers, WidthsAndSignedness) {
  // Each width is tried at its maximum and one past it: 65535 fits 16 bits and 65536 must fail,
  // not wrap to 0.
  EXPECT_EQ(read<std::uint32_t>(*parse("4294967295")), 4294967295u);
  EXPECT_FALSE(read<std::uint32_t>(*parse("4294967296")));
  EXPECT_EQ(read<std::uint16_t>(*parse("65535")), 65535);
  EXPECT_FALSE(read<std::uint16_t>(*parse("65536")));
  EXPECT_EQ(read<std::int64_t>(*parse("-5")), -5);
  EXPECT_FALSE(read<std::int64_t>(*parse("9223372036854775808")));
  // A double accepts integer spelling, whereas the integer readers refuse fractions such as 1.5.
  EXPECT_EQ(read<double>(*parse("3")), 3.0);
}

}  // namespace
}  // namespace qv::json
