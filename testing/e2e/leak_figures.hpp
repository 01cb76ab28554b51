#pragma once

#include <optional>
#include <string_view>

#include "leak_verdict.hpp"

// The reliability figures of the whole-system tests: each test writes its rows and faults, one
// line each, to a text file of its own in the build tree (QV_FIGURES_DIR), which scripts/test
// adds up:
//   row test=<test> row=<row> probes=<n> outside=<n> leaks=<n> controls=<n> held=<0|1>
//       planted=<0|1> awaiting=<0|1>
//   fault test=<test> fault=<fault> survived=<0|1> recovery_s=<seconds or ->
namespace qv::e2e::figures {

// `planted`: the row carries planted leaks, which it must catch. `awaiting`: the row runs
// before the work it needs has landed (its test then skips), so its leaks are counted apart.
void row(std::string_view row, const RowOutcome& outcome, bool planted, bool awaiting);

// `recovery` is the time from the fault's end to the tunnel being connected again, when the
// fault is one the tunnel recovers from.
void fault(std::string_view fault, bool survived, std::optional<double> recovery_seconds);

}  // namespace qv::e2e::figures
