#pragma once

#include <string>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/local_service/local_service.hpp"

namespace qv::local_service {

// What qv-local-service's command line asks for.
struct ProgramOptions {
  LocalService::Options service;
  std::vector<std::string> tokens;
};

// Reads the flags after the program's name (see tool/main.cpp); an unknown flag, a flag
// without its value or a value of the wrong form is an error naming it.
Result<ProgramOptions, std::string> parse_program_options(const std::vector<std::string>& flags);

}  // namespace qv::local_service
