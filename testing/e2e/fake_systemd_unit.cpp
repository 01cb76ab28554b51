#include "fake_systemd_unit.hpp"

#include <fmt/format.h>

#include "product_world.hpp"

namespace qv::e2e {

namespace fs = std::filesystem;

world::Result<FakeSystemdUnit> FakeSystemdUnit::start(const std::string& machine,
                                                      const std::vector<std::string>& prefix,
                                                      const fs::path& folder, std::string_view unit,
                                                      const std::vector<std::string>& program,
                                                      std::chrono::seconds bound) {
  // The bus's folder lets every user through to its socket, as /run/dbus does.
  const auto bus_folder = folder / "system-bus";
  fs::create_directories(bus_folder);
  // Sets the mode outright to 0755, since create_directories leaves it to the umask: under 077 the
  // folder would be closed to other users.
  fs::permissions(bus_folder, fs::perms::owner_all | fs::perms::group_exec |
                                  fs::perms::others_exec | fs::perms::group_read |
                                  fs::perms::others_read);
  FakeSystemdUnit made;
  made.unit_log = folder / fmt::format("{}.log", unit);
  std::vector<std::string> argv = {"ip", "netns", "exec", machine};
  argv.insert(argv.end(), prefix.begin(), prefix.end());
  argv.insert(argv.end(), {QV_FAKE_SYSTEMD, "--folder", bus_folder.native(), "--unit",
                           std::string(unit), "--log", made.unit_log.native(), "--"});
  argv.insert(argv.end(), program.begin(), program.end());
  auto started = world::Conversation::start(argv, folder / "fake-systemd.log");
  if (!started) return qv::unexpected(started.error());
  made.systemd = std::move(*started);
  const auto serving = made.said("bus ", bound);
  if (!serving)
    return qv::unexpected("the stand-in for systemd did not serve: " + made.systemd->error_log());
  // Drops the four characters of "bus ", so "bus unix:path=/x" gives "unix:path=/x".
  made.bus_address = serving->substr(4);
  return made;
}

// Needs a unit that start returned, because systemd is dereferenced here; log can also be called
// before that.
std::optional<std::string> FakeSystemdUnit::said(std::string_view prefix,
                                                 std::chrono::seconds bound,
                                                 std::size_t from) const {
  auto found = systemd->wait_for([&](std::string_view line) { return line.starts_with(prefix); },
                                 bound, from);
  if (!found) return std::nullopt;
  return found->second;
}

std::string FakeSystemdUnit::log(std::string_view unit_name) const {
  std::string text = "--- fake systemd output\n";
  if (systemd) {
    for (const auto& line : systemd->lines()) text += line + "\n";
    text += "--- fake systemd log\n" + systemd->error_log();
  }
  return text + fmt::format("--- {} log\n", unit_name) + read_text(unit_log);
}

}  // namespace qv::e2e
