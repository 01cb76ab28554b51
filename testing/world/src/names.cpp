/*
 * Finds and removes namespaces, folders and control sockets whose names carry the pid of a process
 * that is gone. owner_pid reads the pid from a name, alive asks the kernel about it, and
 * left_behind combines the two into the decision that both removal passes follow. A name that does
 * not parse counts as foreign and stays.
 */
#include "names.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <sstream>

#include "qv/world/command.hpp"

namespace qv::world::names {
namespace {

bool left_behind(std::string_view name, std::string_view prefix, bool including_this_pid) {
  const auto pid = owner_pid(name, prefix);
  if (!pid) return false;
  if (*pid == ::getpid()) return including_this_pid;
  return !alive(*pid);
}

void remove_namespaces(bool including_this_pid) {
  const auto list = run({"ip", "netns", "list"});
  if (!list || list->status != 0) return;
  // One namespace a line: "<name>" or "<name> (id: <n>)".
  std::istringstream lines(list->text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto name = line.substr(0, line.find(' '));
    if (!left_behind(name, kPrefix, including_this_pid)) continue;
    // The tools that the dead process started outlived it inside the namespace.
    if (const auto pids = run({"ip", "netns", "pids", name}); pids && pids->status == 0) {
      std::istringstream list(pids->text);
      // Reading stops at the first word that is not a number or at the end of the text.
      for (pid_t pid = 0; list >> pid;) ::kill(pid, SIGKILL);
    }
    (void)run({"ip", "netns", "delete", name});
  }
}

void remove_matching(const std::filesystem::path& folder, std::string_view prefix,
                     bool including_this_pid) {
  std::error_code error;
  // With the error code, a folder that does not exist gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (left_behind(entry.path().filename().native(), prefix, including_this_pid)) {
      std::filesystem::remove_all(entry.path(), error);
    }
  }
}

}  // namespace

std::optional<pid_t> owner_pid(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // "qvw-123-4-machine" gives 123, while "qvw-123" is refused for its missing dash. The end is
  // compared before it is read, and zero or negative numbers are refused because kill would take
  // them for process groups.
  if (error != std::errc() || end == name.data() || end == name.data() + name.size() ||
      *end != '-' || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

bool alive(pid_t pid) {
  // Signal 0 only tests for existence; EPERM means that the process exists but belongs to another
  // user.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

void remove_leftovers(bool including_this_pid) {
  remove_namespaces(including_this_pid);
  remove_matching(std::filesystem::temp_directory_path(), kPrefix, including_this_pid);
  remove_matching(kWireGuardSocketFolder, kInterfacePrefix, including_this_pid);
}

}  // namespace qv::world::names
