/*
 * Replaces a file by filling a temporary one in the same folder and renaming it over the target,
 * so a reader that opens the target finds the old content or the new, not a mix. replace_file
 * opens the folder, and replace_file_at does each step relative to that descriptor. When a step
 * fails after the temporary file was created, the file is unlinked and the target keeps its old
 * content. The failure carries the step, its errno and the path concerned.
 */
#include "qv/base/replace_file.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "qv/base/unique_fd.hpp"

namespace qv::base {
namespace {

// Bounds how many names are tried when each one is already taken.
constexpr int kTemporaryAttempts = 8;

std::string_view step_text(ReplaceFailure::Step step) {
  using Step = ReplaceFailure::Step;
  switch (step) {
    case Step::opening_folder:
      return "opening";
    case Step::creating:
      return "creating";
    case Step::setting_mode:
      return "setting the mode of";
    case Step::writing:
      return "writing";
    case Step::syncing:
      return "syncing";
    case Step::closing:
      return "closing";
    case Step::renaming:
      return "renaming onto";
  }
  return "replacing";
}

// write() may take fewer bytes than offered, so the loop goes on with the rest. On false, errno is
// still that of the failed write.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// fill() does not know the temporary file's path; replace_file_at adds it to make a
// ReplaceFailure.
struct FailedStep {
  ReplaceFailure::Step step;
  int error;
};

// Fills the open temporary file and closes it; the failed step and its error, if any.
Result<void, FailedStep> fill(UniqueFd file, std::string_view bytes,
                              const ReplaceOptions& options) {
  using Step = ReplaceFailure::Step;
  // The mode given to openat is reduced by the umask: 0644 under 077 creates 0600. This sets the
  // exact mode.
  if (::fchmod(file.get(), options.mode) != 0)
    return unexpected(FailedStep{Step::setting_mode, errno});
  if (!write_all(file.get(), bytes)) return unexpected(FailedStep{Step::writing, errno});
  if (options.sync && ::fsync(file.get()) != 0) return unexpected(FailedStep{Step::syncing, errno});
  // Closed explicitly because close can report a late write error, which the destructor would
  // drop.
  if (file.close() != 0) return unexpected(FailedStep{Step::closing, errno});
  return {};
}

}  // namespace

std::string ReplaceFailure::text() const {
  return fmt::format("{} {}: {}", step_text(step), path.string(), std::strerror(error));
}

std::string random_temporary_name(std::string_view name) {
  std::array<unsigned char, 8> bytes{};
  std::size_t got = 0;
  // getrandom may give fewer bytes than asked or be interrupted, so it is called until all 8 are
  // there; they become 16 hex digits after ".name.".
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string temporary = fmt::format(".{}.", name);
  for (unsigned char b : bytes) temporary += fmt::format("{:02x}", b);
  return temporary;
}

Result<void, ReplaceFailure> replace_file_at(int folder, const std::filesystem::path& folder_path,
                                             std::string_view name, std::string_view bytes,
                                             const ReplaceOptions& options) {
  using Step = ReplaceFailure::Step;
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    const std::string temporary =
        options.temporary_name ? options.temporary_name(name) : random_temporary_name(name);
    // O_EXCL never follows a link: a planted name is simply skipped.
    UniqueFd file(::openat(folder, temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
    if (!file) {
      // Only a taken name leads to another try; on the last attempt EEXIST is returned like any
      // other error.
      if (errno == EEXIST && attempt + 1 < kTemporaryAttempts) continue;
      return unexpected(ReplaceFailure{Step::creating, errno, folder_path / temporary});
    }
    auto filled = fill(std::move(file), bytes, options);
    if (!filled) {
      ReplaceFailure failure{filled.error().step, filled.error().error, folder_path / temporary};
      ::unlinkat(folder, temporary.c_str(), 0);
      return unexpected(std::move(failure));
    }
    // `name` need not end in a NUL, which renameat requires.
    const std::string target(name);
    if (::renameat(folder, temporary.c_str(), folder, target.c_str()) != 0) {
      // errno is saved before unlinkat can overwrite it.
      ReplaceFailure failure{Step::renaming, errno, folder_path / target};
      ::unlinkat(folder, temporary.c_str(), 0);
      return unexpected(std::move(failure));
    }
    return {};
  }
  return unexpected(ReplaceFailure{Step::creating, EEXIST, folder_path});
}

Result<void, ReplaceFailure> replace_file(const std::filesystem::path& file, std::string_view bytes,
                                          const ReplaceOptions& options) {
  auto folder_path = file.parent_path();
  // A bare "a.txt" has an empty parent, and opening "" would fail.
  if (folder_path.empty()) folder_path = ".";
  UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    return unexpected(ReplaceFailure{ReplaceFailure::Step::opening_folder, errno, folder_path});
  }
  // Passes the parent as given, so errors for "a.txt" show no added "./".
  return replace_file_at(folder.get(), file.parent_path(), file.filename().native(), bytes,
                         options);
}

}  // namespace qv::base
