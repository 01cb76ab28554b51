/*
 * Loads and saves the update settings as JSON and works out how long until the next check. Loading
 * falls back to the defaults when the file can't be opened, parsed or read as a record. Saving
 * reports no failure to its caller.
 */
#include "qv/update/settings.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "qv/base/replace_file.hpp"
#include "qv/json/codec.hpp"

namespace qv::update {
namespace {

constexpr double kShortestInterval = 3'600;

}  // namespace

UpdateSettings load_settings(const std::filesystem::path& file) {
  UpdateSettings settings;
  std::ifstream in(file);
  if (!in) return settings;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  if (!parsed) return settings;
  // Fields go into a second object, so a record that fails halfway returns untouched defaults.
  UpdateSettings read;
  auto reader = json::RecordReader::open(*parsed, "struct UpdateSettings");
  if (!reader) return settings;
  auto done = reader->defaulted("automatic_checks", read.automatic_checks)
                  .defaulted("interval", read.interval)
                  .optional("last_check", read.last_check)
                  .finish();
  if (!done) return settings;
  // The floor applies on loading only: a stored interval of 60 becomes 3600.
  read.interval = std::max(read.interval, kShortestInterval);
  return read;
}

void save_settings(const std::filesystem::path& file, const UpdateSettings& settings) {
  json::Json out{{"automatic_checks", settings.automatic_checks}, {"interval", settings.interval}};
  if (settings.last_check) out["last_check"] = *settings.last_check;
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  (void)base::replace_file(file, json::pretty(out) + "\n", {});
}

// With a last check at 1000 and an interval of 3600, now = 2000 gives 2600 and now = 5000 gives 0.
// Without a last check the full interval is returned.
double seconds_until_due(const UpdateSettings& settings, double now) {
  if (!settings.last_check) return settings.interval;
  return std::max(0.0, *settings.last_check + settings.interval - now);
}

}  // namespace qv::update
