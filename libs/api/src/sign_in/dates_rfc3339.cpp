// RFC 3339 instants to and from seconds since 1970, by the proleptic Gregorian calendar.
#include <fmt/format.h>

#include "qv/api/dates.hpp"

namespace qv::api::access {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kLastSecondOf9999 = 253402300799;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (H. Hinnant's
// days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down to their
  // 400-year era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: 1 March gives 0, 1 January gives 306 and 29 February gives 365.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01
  // the era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil: the same shift, era and March-based year, undone in reverse order.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing by 365. On the era's last day, doe 146096,
  // this is (146096 - 100 + 4 - 1) / 365 = 399; uncorrected it would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February move back into the following calendar year.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool leap_year(unsigned y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be 1 to 12, since it indexes the table; read_instant checks that before calling.
unsigned days_in_month(unsigned y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Reads the text from left to right; every read fails once the text runs out.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Exactly `count` ASCII digits.
  std::optional<unsigned> digits(std::size_t count) {
    // A failed read consumes nothing, so the caller can go on from the same place.
    if (text_.size() < count) return std::nullopt;
    unsigned n = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[i];
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    text_.remove_prefix(count);
    return n;
  }
  // One of `choices`, consumed; the one found, or '\0'.
  char one_of(std::string_view choices) {
    if (text_.empty() || choices.find(text_.front()) == std::string_view::npos) return '\0';
    const char c = text_.front();
    text_.remove_prefix(1);
    return c;
  }
  bool at_end() const { return text_.empty(); }

 private:
  std::string_view text_;
};

// The offset east of UTC in seconds: "Z", "z" or a sign, two-digit hours, ":" and minutes.
std::optional<std::int64_t> read_offset(Cursor& in) {
  const char sign = in.one_of("Zz+-");
  if (sign == 'Z' || sign == 'z') return 0;
  if (sign == '\0') return std::nullopt;
  const auto hours = in.digits(2);
  if (!hours || *hours > 23 || !in.one_of(":")) return std::nullopt;
  const auto minutes = in.digits(2);
  if (!minutes || *minutes > 59) return std::nullopt;
  // "+05:30" gives 5 * 3600 + 30 * 60 = 19800, and "-05:30" gives -19800.
  const std::int64_t offset = *hours * 3600 + *minutes * 60;
  return sign == '-' ? -offset : offset;
}

}  // namespace

namespace {

// An instant's seconds since 1970 (negative before) and its fraction in whole milliseconds,
// finer digits dropped.
struct Instant {
  std::int64_t seconds;
  std::int64_t millis;
};

std::optional<Instant> read_instant(std::string_view text) {
  Cursor in(text);
  const auto year = in.digits(4);
  if (!year || !in.one_of("-")) return std::nullopt;
  const auto month = in.digits(2);
  if (!month || *month < 1 || *month > 12 || !in.one_of("-")) return std::nullopt;
  const auto day = in.digits(2);
  if (!day || *day < 1 || *day > days_in_month(*year, *month) || !in.one_of("Tt")) {
    return std::nullopt;
  }
  const auto hour = in.digits(2);
  if (!hour || *hour > 23 || !in.one_of(":")) return std::nullopt;
  const auto minute = in.digits(2);
  if (!minute || *minute > 59 || !in.one_of(":")) return std::nullopt;
  auto second = in.digits(2);
  // RFC 3339 allows a leap second; it counts as the second before it.
  if (!second || *second > 60) return std::nullopt;
  if (*second == 60) second = 59;
  std::int64_t millis = 0;
  if (in.one_of(".")) {
    std::size_t count = 0;
    // Digits past the third are consumed but not added, so ".1239" gives 123. The loop stops at
    // the first other character, left for read_offset.
    for (auto digit = in.digits(1); digit; digit = in.digits(1), ++count) {
      if (count < 3) millis = millis * 10 + *digit;
    }
    if (count == 0) return std::nullopt;
    // Pads short fractions to thousandths: ".5" goes from 5 to 500.
    for (; count < 3; ++count) millis *= 10;
  }
  const auto offset = read_offset(in);
  if (!offset || !in.at_end()) return std::nullopt;

  const std::int64_t local =
      days_from_civil(*year, *month, *day) * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second;
  // Subtracting the offset turns local time into UTC: 01:00:00+01:00 on 1970-01-01 becomes 3600 -
  // 3600 = 0.
  return Instant{local - *offset, millis};
}

}  // namespace

// Instants before 1970 are refused here, whereas unix_millis returns them as negative numbers. The
// fraction is dropped.
std::optional<std::int64_t> unix_seconds(std::string_view text) {
  const auto instant = read_instant(text);
  if (!instant || instant->seconds < 0) return std::nullopt;
  return instant->seconds;
}

std::optional<std::int64_t> unix_millis(std::string_view text) {
  const auto instant = read_instant(text);
  if (!instant) return std::nullopt;
  // The fraction counts forward even before 1970: 1969-12-31T23:59:59.250Z is -1 * 1000 + 250 =
  // -750.
  return instant->seconds * 1000 + instant->millis;
}

std::optional<std::string> rfc3339(std::int64_t seconds) {
  // Negative input would break the division and remainder below, and a later second would need a
  // five-digit year.
  if (seconds < 0 || seconds > kLastSecondOf9999) return std::nullopt;
  const Civil date = civil_from_days(seconds / kSecondsPerDay);
  // 86461 is day 1 with 61 seconds left, which prints as 1970-01-02T00:01:01Z.
  const std::int64_t in_day = seconds % kSecondsPerDay;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day,
                     in_day / 3600, in_day / 60 % 60, in_day % 60);
}

}  // namespace qv::api::access
