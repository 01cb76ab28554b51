/*
 * Records a running session by the mere existence of an empty file, so the mark outlives the
 * process.
 */
#include "running_marker.hpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qv/base/log.hpp"

namespace qv::netext {
namespace {

constexpr std::string_view kMarkerLog = "qv_netext::service";

}  // namespace

bool RunningMarker::present() const {
  struct stat info {};
  // lstat does not follow links, so a symbolic link or a folder at the path does not count as the
  // marker.
  return !path_.empty() && ::lstat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void RunningMarker::set() {
  if (path_.empty()) return;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || ::fsync(fd) != 0) {
    base::log::warn(kMarkerLog, "marking the running tunnel {}: {}", path_.string(),
                    ::strerror(errno));
  }
  if (fd >= 0) ::close(fd);
}

void RunningMarker::clear() {
  if (path_.empty()) return;
  // A marker that is already gone is no failure, so clearing twice is harmless.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    base::log::warn(kMarkerLog, "removing {}: {}", path_.string(), ::strerror(errno));
  }
}

}  // namespace qv::netext
