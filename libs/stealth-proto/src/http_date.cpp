/*
 * Turns a count of seconds since 1970 into the date text that HTTP headers carry. The count is
 * split into whole days and a rest within the day; the days give the weekday by remainder and the
 * calendar date by integer arithmetic, and the rest gives the clock time. It uses no locale, time
 * zone or C library calendar call, so equal input gives equal text everywhere.
 */
#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "qv/stealth_proto/upgrade_server.hpp"

namespace qv::stealth_proto::upgrade {
namespace {

constexpr std::uint64_t kSecondsPerDay = 86400;
constexpr std::array<std::string_view, 7> kWeekdays{"Thu", "Fri", "Sat", "Sun",
                                                    "Mon", "Tue", "Wed"};  // from 1 January 1970
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct CivilDate {
  std::uint64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
};

// The proleptic Gregorian date of a day counted from 1 January 1970, in 400-year eras that
// start on 1 March (H. Hinnant's days-to-civil); every 64-bit day count fits.
CivilDate civil_from_days(std::uint64_t days) {
  // Day 0 becomes 719468, which is 4 eras of 146097 days and a rest of 135080.
  const std::uint64_t shifted = days + 719468;  // days from 1 March of year 0
  const std::uint64_t era = shifted / 146097;
  const std::uint64_t day_of_era = shifted - era * 146097;
  // The terms take out the leap day of each 4 years, put back the one each century skips, and hold
  // the era's last day in year 399: for 146096 the sum is 145999, while without the last term it
  // would be 146000 and give year 400.
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // From March on, month lengths repeat in groups of five that total 153 days. Day 306 gives 1532
  // / 153 = 10, which is January.
  const std::uint64_t march_month = (5 * day_of_year + 2) / 153;  // 0 is March
  const auto day = static_cast<unsigned>(day_of_year - (153 * march_month + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(march_month < 10 ? march_month + 3 : march_month - 9);
  // January and February close a year that began the March before, so they belong to the next
  // calendar year: 369 + 1600 + 1 = 1970 for day 0.
  const std::uint64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

// For 1000000000 the split is day 11574 and 6400 seconds; 11574 % 7 is 3, so the text is "Sun, 09
// Sep 2001 01:46:40 GMT". The division also keeps the day count far too small for the shift in
// civil_from_days to wrap.
std::string http_date(std::uint64_t seconds) {
  const std::uint64_t days = seconds / kSecondsPerDay;
  const std::uint64_t of_day = seconds % kSecondsPerDay;
  const CivilDate date = civil_from_days(days);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kWeekdays[days % 7], date.day,
                     kMonths[date.month - 1], date.year, of_day / 3600, of_day / 60 % 60,
                     of_day % 60);
}

}  // namespace qv::stealth_proto::upgrade
