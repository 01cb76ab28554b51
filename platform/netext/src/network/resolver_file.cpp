/*
 * Puts the tunnel's name servers into the resolver file and later brings back what was there.
 * use() first goes through keep_original(), which reads the file once, so a second use() cannot
 * take the tunnel's own text for the original. restore() hands the kept state to
 * restore_resolver() and forgets it after success.
 */
#include "resolver_file.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>

#include "file_text.hpp"

namespace qv::netext::network {

std::string resolver_text(const std::vector<std::string>& servers) {
  std::string text =
      "# Quorvel VPN: the tunnel's DNS servers; the previous file returns when it ends\n";
  for (const auto& server : servers) text += fmt::format("nameserver {}\n", server);
  return text;
}

Result<std::optional<std::string>, std::string> ResolverFile::keep_original() {
  if (!original_) {
    auto original = read_text(path_);
    if (!original) return qv::unexpected(std::move(original.error()));
    original_ = std::move(*original);
  }
  return *original_;
}

Result<void, std::string> ResolverFile::use(const std::vector<std::string>& servers) {
  if (path_.empty()) return {};
  auto kept = keep_original();
  if (!kept) return qv::unexpected(std::move(kept.error()));
  return write_in_place(path_, resolver_text(servers));
}

Result<void, std::string> restore_resolver(const std::filesystem::path& path,
                                           const std::optional<std::string>& original) {
  if (original) return write_in_place(path, *original);
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return qv::unexpected(file_error("removing", path));
  }
  return {};
}

Result<void, std::string> ResolverFile::restore() {
  if (path_.empty() || !original_) return {};
  auto restored = restore_resolver(path_, *original_);
  // After a failure the original stays kept, so restore() can be tried again.
  if (restored) original_.reset();
  return restored;
}

}  // namespace qv::netext::network
