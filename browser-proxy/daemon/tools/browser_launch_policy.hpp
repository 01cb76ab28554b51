#pragma once

// What qv-browser passes on to the browser it starts in the browser group: only the switches
// the product's own launches use, plain addresses, and a short list of environment variables.
// Anything else that starts with "-" may name a program, a library, a launcher prefix or a
// debugging port, so it is refused by name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::browser_daemon {

// The first argument the browser may not be given, or none.
std::optional<std::string> refused_argument(const std::vector<std::string_view>& arguments);

// The variables of `environment` ("NAME=value") that the browser keeps.
std::vector<std::string> browser_environment(const char* const* environment);

}  // namespace qv::browser_daemon
