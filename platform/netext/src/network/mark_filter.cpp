/*
 * Builds the nftables scripts that put the mark table in place or take it away, and reads and
 * writes kernel settings through their files. Each script goes to run_nft as one string, so its
 * commands take effect together or not at all. Failures come back as text for the caller to log or
 * pass on.
 */
#include "mark_filter.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_text.hpp"

namespace qv::netext::network {
// The leading add creates a missing table, so the flush also works on a first install. The flush
// then drops earlier rules, so a second call with another mark replaces the old mark instead of
// adding to it.
Result<void, std::string> install_mark_filter(std::uint32_t mark) {
  // Outgoing packets with our mark give it to their connection; the connection's replies
  // take it back before the routing decision that checks their source.
  const auto script = fmt::format(
      "add table inet {0}\n"
      "flush table inet {0}\n"
      "table inet {0} {{\n"
      "  chain mark_out {{ type filter hook postrouting priority mangle; policy accept;\n"
      "    meta mark {1:#x} ct mark set meta mark\n"
      "  }}\n"
      "  chain mark_in {{ type filter hook prerouting priority mangle; policy accept;\n"
      "    ct mark {1:#x} meta mark set ct mark\n"
      "  }}\n"
      "}}\n",
      kMarkTable, mark);
  return run_nft("adding the mark filter", script);
}

Result<void, std::string> remove_mark_filter() {
  // Adding first makes the delete succeed whether or not the table was there.
  return run_nft("removing the mark filter",
                 fmt::format("add table inet {0}\ndelete table inet {0}\n", kMarkTable));
}

Result<std::string, std::string> read_sysctl(std::string_view path) {
  auto text = read_text(std::filesystem::path(path));
  if (!text) return qv::unexpected(std::move(text.error()));
  // A successful read can still hold no text, which is reported as a missing setting.
  if (!*text) return qv::unexpected(fmt::format("reading {}: no such setting", path));
  std::string value = std::move(**text);
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

Result<void, std::string> write_sysctl(std::string_view path, std::string_view value) {
  const std::string target(path);
  const std::string line = fmt::format("{}\n", value);
  const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  const bool done =
      fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // The error text is taken before close, which may change errno.
  const std::string error = done ? std::string() : std::strerror(errno);
  if (fd >= 0) ::close(fd);
  if (!done) return qv::unexpected(fmt::format("writing {}: {}", path, error));
  return {};
}

}  // namespace qv::netext::network
