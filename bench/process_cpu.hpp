#pragma once

#include <sys/types.h>

// CPU time of a process and every process it started, from /proc, for the benchmarks that
// measure a program with its helpers (a web engine's processes) as a share of one core.
namespace qv::bench {

// User and system clock ticks of `root` and all its descendants alive now.
long long tree_ticks(pid_t root);

// Ticks spent over `seconds` as a share of one core.
double share_of_one_core(long long ticks, double seconds);

}  // namespace qv::bench
