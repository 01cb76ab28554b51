#pragma once

#include <span>
#include <string_view>

// The commands the page may invoke, as commands.txt lists them: those the desktop app serves and
// those only the product's other platforms serve (admitted, then answered as not found).

namespace qv::app_config {

enum class CommandGroup { desktop, other_platforms };

struct Command {
  std::string_view name;
  CommandGroup group;
};

// In the order of commands.txt.
std::span<const Command> commands();

}  // namespace qv::app_config
