/*
 * Builds an NSS certificate database in a home folder with certutil, so that programs using that
 * home accept certificates issued by the given CAs. Folders come first, then the database, then
 * one import per CA. Ownership is handed over last, because certutil creates its files as the
 * calling user.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "qv/browser/test_browser.hpp"

namespace qv::browser {

Result<void> make_nss_database(const std::filesystem::path& home,
                               const std::vector<std::filesystem::path>& trusted_cas, uid_t uid,
                               gid_t gid) {
  namespace fs = std::filesystem;
  const fs::path pki = home / ".pki";
  const fs::path database = pki / "nssdb";
  std::error_code error;
  fs::create_directories(database, error);
  if (error) return qv::unexpected(fmt::format("{}: {}", database.native(), error.message()));
  const std::string place = "sql:" + database.native();
  // An existing cert9.db is kept, so a repeated call for the same home goes straight to the
  // imports.
  if (!fs::exists(database / "cert9.db")) {
    auto made = world::check({"certutil", "-N", "-d", place, "--empty-password"});
    if (!made) return qv::unexpected(std::move(made.error()));
  }
  for (std::size_t i = 0; i < trusted_cas.size(); ++i) {
    // "C,,": a CA trusted to issue server certificates.
    auto added =
        world::check({"certutil", "-A", "-d", place, "-n", fmt::format("test CA {}", i + 1), "-t",
                      "C,,", "-i", trusted_cas[i].native()});
    if (!added) return qv::unexpected(std::move(added.error()));
  }
  // Listed after the last certutil call, so the files it made change owner too; the home folder
  // itself is left as it is.
  std::vector<fs::path> owned = {pki, database};
  for (const auto& entry : fs::directory_iterator(database, error)) owned.push_back(entry.path());
  if (error) return qv::unexpected(fmt::format("{}: {}", database.native(), error.message()));
  for (const auto& path : owned) {
    if (::chown(path.c_str(), uid, gid) != 0) {
      return qv::unexpected(
          fmt::format("chown {}: {}", path.native(), std::generic_category().message(errno)));
    }
  }
  return {};
}

}  // namespace qv::browser
