#include <errno.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include "qv/base/unique_fd.hpp"
#include "qv/notify/notify.hpp"

namespace qv::notify {
namespace {

std::string system_text(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), ::strerror(errno));
}

// A name no other post of any process uses at the same time.
std::string temporary_name(std::string_view name) {
  static std::atomic<unsigned> sequence = 0;
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".{}.{}.{}.{:x}", name, ::getpid(), sequence++, random());
}

}  // namespace

bool valid_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.size() <= 200;
}

Result<void, std::string> prepare_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 02770) == 0) {
    // The mode is exact whatever the umask.
    base::UniqueFd made(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made || ::fchmod(made.get(), 02770) != 0) return unexpected(system_text("making", folder));
    return {};
  }
  if (errno != EEXIST) return unexpected(system_text("making", folder));
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return unexpected(system_text("reading", folder));
  if (!S_ISDIR(info.st_mode)) return unexpected(fmt::format("{} is not a folder", folder.string()));
  return {};
}

Result<void, std::string> post(const std::filesystem::path& folder, std::string_view name) {
  if (!valid_name(name)) return unexpected(fmt::format("not a notification name: {}", name));
  if (auto prepared = prepare_folder(folder); !prepared) return prepared;
  // Everything below happens inside the folder opened here, never through a link.
  base::UniqueFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!at) return unexpected(system_text("opening", folder));
  const auto temporary = temporary_name(name);
  base::UniqueFd file(::openat(at.get(), temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660));
  if (!file) return unexpected(system_text("posting", folder / name));
  const std::string target(name);
  if (::fchmod(file.get(), 0660) != 0 || file.close() != 0 ||
      ::renameat(at.get(), temporary.c_str(), at.get(), target.c_str()) != 0) {
    auto failed = system_text("posting", folder / target);
    ::unlinkat(at.get(), temporary.c_str(), 0);
    return unexpected(std::move(failed));
  }
  return {};
}

}  // namespace qv::notify
