#include "qv/app_config/commands.hpp"

namespace qv::app_config {
namespace {

// Generated from commands.txt when the build is configured.
constexpr Command kCommands[] = {
#include "commands.inc"
};

}  // namespace

std::span<const Command> commands() {
  return kCommands;
}

}  // namespace qv::app_config
