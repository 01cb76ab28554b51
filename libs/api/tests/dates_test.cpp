/*
 * Checks the conversions between dates and Unix time through tables of input and expected result,
 * where nullopt means "no date". date_seconds accepts loose JSON values, while unix_seconds and
 * unix_millis accept strict texts with an offset. rfc3339 goes the other way and writes seconds as
 * text, and iso_date joins both directions by finding a date in an object and writing it out.
 */
#include "qv/api/dates.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qv::api::access {
namespace {

using Seconds = std::optional<std::int64_t>;
constexpr std::nullopt_t kNone = std::nullopt;

// A text that does not parse is reported as a failure and replaced with JSON null, so the caller
// can go on without dereferencing an empty result.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value::null();
}

constexpr std::int64_t kLeapDay = 1709164800;      // 2024-02-29T00:00:00Z
// 13:05:09 is 47109 seconds into the day, and 1709164800 + 47109 = 1709211909.
constexpr std::int64_t kLeapDayTime = 1709211909;  // 2024-02-29T13:05:09Z
constexpr std::int64_t kLastSecondOf9999 = 253402300799;

TEST(DateSeconds, NumbersSecondsOrMilliseconds) {
  // Below 100000000000 a number is seconds, from there on milliseconds, and fractions are cut off.
  // Zero and negatives are no date, but the test for that comes before the cut, so 0.5 gives 0.
  // 1e400 does not fit a double and gives nothing, while 1e300 does and is clamped to the largest
  // integer.
  const std::pair<const char*, Seconds> cases[] = {
      {"1700000000", 1700000000},
      {"1700000000000", 1700000000},
      {"1700000000999.9", 1700000000},
      {"99999999999", 99999999999},  // the last second read as seconds, in 5138
      {"100000000000", 100000000},   // from here on milliseconds
      {"1.9", 1},
      {"0.5", 0},
      {"0", kNone},
      {"-5", kNone},
      {"-0.0", kNone},
      {"1e400", kNone},
      {"1e300", INT64_MAX},
  };
  for (const auto& [json, seconds] : cases) EXPECT_EQ(date_seconds(parsed(json)), seconds) << json;
}

TEST(DateSeconds, TextsDigitsAndRepairs) {
  // Digits in a text follow the rules for numbers, after blanks around them are trimmed, a
  // no-break space included. A text without an offset is taken as UTC; with one, the offset is
  // subtracted: 14:35:09+01:30 is 13:05:09. The epoch written as a date gives 0, although the text
  // "0" gives nothing, and moments before it give nothing.
  const std::pair<const char*, Seconds> cases[] = {
      {R"("1700000000")", 1700000000},
      {R"(" 1700000000000\n")", 1700000000},
      {R"("0")", kNone},
      {R"("")", kNone},
      {R"("  ")", kNone},
      {R"("2024-02-29")", kLeapDay},
      {R"("2024-02-29T13:05:09Z")", kLeapDayTime},
      {R"("2024-02-29t13:05:09z")", kLeapDayTime},
      {R"("2024-02-29 13:05:09Z")", kLeapDayTime},
      {R"("2024-02-29T13:05:09")", kLeapDayTime},
      {R"("2024-02-29 13:05:09")", kLeapDayTime},
      {R"("\u00a02024-02-29T13:05:09.987654321Z ")", kLeapDayTime},
      {R"("2024-02-29T14:35:09+01:30")", kLeapDayTime},
      {R"("2024-02-29T14:35:09+0130")", kLeapDayTime},
      {R"("2024-02-29T14:05:09+01")", kLeapDayTime},
      {R"("2024-02-29T08:05:09-05")", kLeapDayTime},
      {R"("2024-02-29 08:05:09.5-0500")", kLeapDayTime},
      {R"("2024-02-29T13:05:60Z")", kLeapDayTime + 50},  // a leap second counts as :59
      {R"("1970-01-01T00:00:00Z")", 0},
      {R"("1969-12-31T23:59:59Z")", kNone},
      {R"("1970-01-01T00:30:00+01:00")", kNone},
      {R"("9999-12-31T23:59:59Z")", kLastSecondOf9999},
      {R"("2023-02-29")", kNone},
      {R"("2024-13-01")", kNone},
      {R"("2024-02-29T24:00:00Z")", kNone},
      {R"("2024-02-29T13:05Z")", kNone},
      {R"("2024-02-29T13:05:09.Z")", kNone},
      {R"("2024-02-29T13:05:09+1:30")", kNone},
      {R"("2024-2-29")", kNone},
      {R"("yesterday")", kNone},
  };
  for (const auto& [json, seconds] : cases) EXPECT_EQ(date_seconds(parsed(json)), seconds) << json;
}

TEST(DateSeconds, OtherValuesGiveNothing) {
  for (const char* json : {"null", "true", "[1700000000]", R"({"s":1700000000})"}) {
    EXPECT_EQ(date_seconds(parsed(json)), kNone) << json;
  }
}

// Here the text must be exact: a `T` between date and time, an offset, and no blank at the end.
// date_seconds repairs these same three deviations.
TEST(UnixSeconds, NeedsAnOffset) {
  EXPECT_EQ(unix_seconds("2024-02-29T13:05:09Z"), kLeapDayTime);
  EXPECT_EQ(unix_seconds("2024-02-29T13:05:09"), kNone);
  EXPECT_EQ(unix_seconds("2024-02-29 13:05:09Z"), kNone);
  EXPECT_EQ(unix_seconds("2024-02-29T13:05:09Z "), kNone);
}

TEST(UnixMillis, WholeMillisecondsAlsoBefore1970) {
  // The fraction is read by position and cut after three digits: .07 is 70 ms and .123999 is 123
  // ms. Before 1970 it still counts forward, so 23:59:59.250 is -1000 + 250 = -750.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2024-02-29T13:05:09Z", kLeapDayTime * 1000},
      {"2024-02-29T13:05:09.5Z", kLeapDayTime * 1000 + 500},
      {"2024-02-29T13:05:09.123999z", kLeapDayTime * 1000 + 123},
      {"2024-02-29T15:05:09.07+02:00", kLeapDayTime * 1000 + 70},
      {"1969-12-31T23:59:59.250Z", -750},
      {"1900-01-01T00:00:00Z", -2208988800000},
      {"2024-02-29T13:05:09.Z", kNone},
      {"2024-02-29T13:05:09", kNone},
  };
  for (const auto& [text, millis] : cases) EXPECT_EQ(unix_millis(text), millis) << text;
  EXPECT_EQ(unix_seconds("1969-12-31T23:59:59Z"), kNone);
}

TEST(Rfc3339, RangeOfYearsZeroPadded) {
  // 2000 has a leap day and 2100 has none, so these two cases cover both century rules. Negative
  // seconds and years of five digits give nothing.
  const std::pair<std::int64_t, std::optional<std::string>> cases[] = {
      {0, "1970-01-01T00:00:00Z"},           {kLeapDayTime, "2024-02-29T13:05:09Z"},
      {951782400, "2000-02-29T00:00:00Z"},   {4107542400, "2100-03-01T00:00:00Z"},
      {100000000, "1973-03-03T09:46:40Z"},   {kLastSecondOf9999, "9999-12-31T23:59:59Z"},
      {kLastSecondOf9999 + 1, std::nullopt}, {-1, std::nullopt},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(rfc3339(seconds), text) << seconds;
    if (text) {
      // Reading the written text back must give the same second.
      EXPECT_EQ(unix_seconds(*text), seconds);
    }
  }
}

// The order of `kKeys` counts, not the order in the object. Values that are no date are passed
// over. 1e15 is read as milliseconds, so it is second 1000000000000, past the end of 9999; the
// search stops there and `b` is not tried.
TEST(IsoDate, FirstKeyWithADateDecides) {
  constexpr std::array<std::string_view, 3> kKeys{"a", "b", "c"};
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"a":null,"b":"junk","c":1709211909})", "2024-02-29T13:05:09Z"},
      {R"({"c":"2024-02-29","b":0,"a":true})", "2024-02-29T00:00:00Z"},
      {R"({"a":1709211909000,"b":1})", "2024-02-29T13:05:09Z"},
      // A date beyond 9999 decides too, and gives nothing.
      {R"({"a":1e15,"b":1})", std::nullopt},
      {R"({"x":1})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(iso_date(parsed(json), kKeys), text) << json;
}

}  // namespace
}  // namespace qv::api::access
