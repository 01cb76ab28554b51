#pragma once

// Starting programs without a shell.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qv/base/result.hpp"

namespace qv::update {

// Starts `program` with `arguments` (argv[0] is the program's path) and does not wait: standard
// input, output and error on /dev/null, in a new process group of its own. Gives its pid.
Result<pid_t, std::string> spawn_detached(const std::filesystem::path& program,
                                          const std::vector<std::string>& arguments);

// Runs `program` with `arguments`, output and error to /dev/null, and waits for it. Fails with
// the exit status as the system describes it ("exited with 1", "killed by signal 9").
Result<void, std::string> run_and_wait(const std::filesystem::path& program,
                                       const std::vector<std::string>& arguments);

}  // namespace qv::update
