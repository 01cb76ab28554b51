/*
 * Adds up the CPU time of a process and its descendants and expresses such time as a share of one
 * core. One pass over /proc records parents and ticks, tree_ticks follows the parent links outward
 * from the root and sums what it reaches, and share_of_one_core divides by the clock rate and the
 * elapsed time. Nothing is kept between calls, so an interval is measured as the difference of two
 * tree_ticks readings.
 */
#include "process_cpu.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace qv::bench {

namespace {

struct ProcessTimes {
  pid_t parent = 0;
  long long ticks = 0;  // user and system time
};

// Every process's parent and CPU ticks, from /proc/<pid>/stat.
std::map<pid_t, ProcessTimes> read_processes() {
  std::map<pid_t, ProcessTimes> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    // atoi gives 0 for names such as "self" or "meminfo", which leaves the numbered process
    // directories.
    if (pid <= 0) continue;
    std::ifstream file(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    // A process that ended after its entry was listed yields empty text and is left out.
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    ProcessTimes times;
    // After the name: state, ppid, ... utime is the 14th field of the line, stime the 15th.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
      if (index == 4) times.parent = std::atoi(field.c_str());
      if (index == 14 || index == 15) times.ticks += std::atoll(field.c_str());
    }
    out[pid] = times;
  }
  closedir(proc);
  return out;
}

}  // namespace

long long tree_ticks(pid_t root) {
  const auto processes = read_processes();
  std::set<pid_t> tree{root};
  // Repeats until a pass adds nothing, because the map is in pid order and a child with a lower
  // pid than its parent is passed before the parent joins the tree.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, times] : processes) {
      if (!tree.contains(pid) && tree.contains(times.parent)) grew = tree.insert(pid).second;
    }
  }
  long long ticks = 0;
  for (const pid_t pid : tree) {
    if (const auto found = processes.find(pid); found != processes.end()) {
      ticks += found->second.ticks;
    }
  }
  return ticks;
}

double share_of_one_core(long long ticks, double seconds) {
  // With 100 ticks a second, 150 ticks over 3 s is 0.5, half a core; several busy processes can
  // exceed 1.
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
}

}  // namespace qv::bench
