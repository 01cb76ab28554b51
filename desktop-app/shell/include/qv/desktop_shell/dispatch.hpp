#pragma once

// The dispatch of the page's commands: the one invoke handler, which hands a name of the first
// dispatcher's list to the first dispatcher (account, sign-in, shell, message, menu, Safari and
// update commands) and every other name to the second (the VPN commands). A dispatcher that
// does not serve a name (a command whose body is not in this build) leaves the call to the
// shell, which answers "Command {} not found".
//
// "Main" commands run to their end on the main thread before the handler returns; "task"
// commands run on the run time and answer when they end, in any order. Arguments are checked
// before the command runs; a managed state not set up yet refuses the call with
// "state not managed for field `{}` on command `{}`. You must call `.manage()` before using
// this command". No refusal runs the command.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/desktop_shell/shell.hpp"
#include "qv/desktop_vpn/command_table.hpp"
#include "qv/webview/gtk/app.hpp"

namespace qv::desktop_shell {

enum class Runs { Main, Task };

// A managed state a command reads, by its field name.
enum class StateField { Account, Link, SpeedTest, Messages, Safari };
std::string_view state_field_name(StateField field);

// One command of a dispatcher: where it runs, its argument keys, the states it reads, and
// whether this build has its body.
struct CommandEntry {
  std::string_view name;
  Runs runs = Runs::Main;
  std::vector<desktop_vpn::commands::ArgumentKey> arguments;
  std::vector<StateField> states;
  bool has_body = false;
};

// The first dispatcher's table, in its order; its name list is derived from it.
const std::vector<CommandEntry>& first_dispatcher_table();
// The second dispatcher's table: the VPN commands and the two it serves itself.
const std::vector<CommandEntry>& second_dispatcher_table();
// The first dispatcher's name list.
const std::vector<std::string_view>& first_dispatcher_names();
// Whether `name` is in the list, compared by length and then byte for byte.
bool in_first_list(std::string_view name);

// The combined invoke handler of the app.
webview::gtk::InvokeHandler make_invoke_handler(Shell& shell);

// The refusal texts, as the page receives them.
std::string state_not_managed(std::string_view field, std::string_view command);

}  // namespace qv::desktop_shell
