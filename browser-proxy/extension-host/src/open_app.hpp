#pragma once

#include <string>
#include <vector>

namespace qv::browser_extension_host {

// Starts `command` (a program and its arguments, split at blanks, no shell) detached from the
// host, without waiting for it. Nothing is started for an empty command. The error text is for
// the log.
std::string split_and_start(const std::string& command);

// The words of `command`, split at blanks.
std::vector<std::string> split_words(const std::string& command);

}  // namespace qv::browser_extension_host
