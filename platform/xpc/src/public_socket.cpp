#include "qv/xpc/public_socket.hpp"

#include <errno.h>
#include <fmt/core.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qv/base/private_folder.hpp"

namespace qv::xpc {
namespace {

std::string system_text(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), ::strerror(errno));
}

// A socket left by an earlier run is removed; any other file there is an error.
Result<void, std::string> remove_stale_socket(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return unexpected(system_text("reading", path));
  }
  if (!S_ISSOCK(info.st_mode)) {
    return unexpected(fmt::format("{} exists and is not a socket", path.string()));
  }
  if (::unlink(path.c_str()) != 0) return unexpected(system_text("removing", path));
  return {};
}

}  // namespace

Result<void, std::string> bind_public_socket(asio::local::stream_protocol::acceptor& acceptor,
                                             const std::filesystem::path& path) {
  // Callers must reach the socket, so its folder is 0755; only we may change it.
  auto folder = base::prepare_private_folder(path.parent_path(), 0755);
  if (!folder) return folder;
  if (auto stale = remove_stale_socket(path); !stale) return stale;
  using Protocol = asio::local::stream_protocol;
  asio::error_code error;
  acceptor.open(Protocol(), error);
  if (!error) acceptor.bind(Protocol::endpoint(path.native()), error);
  if (error) return unexpected(fmt::format("binding {}: {}", path.string(), error.message()));
  // Every caller is checked before it is served, so anyone may connect.
  if (::chmod(path.c_str(), 0666) != 0) {
    auto failed = system_text("opening", path);
    ::unlink(path.c_str());
    return unexpected(std::move(failed));
  }
  return {};
}

}  // namespace qv::xpc
