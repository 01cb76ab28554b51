/*
 * Turns each input line into a coroutine on the app's executor and a printed answer. `serve`
 * parses the line, checks that it names one command or one hook, builds the head to echo, and
 * passes a print callback to the command table or to `run_hook`. The callback prints and then
 * lowers the count of running tasks, which `wait_for_all` waits on. That count is shared by the
 * serving thread and the executor's threads, so `mutex_` guards it.
 */
#include "line_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <string>

#include "qv/desktop_vpn/command_table.hpp"
#include "qv/ipc/connection_state.hpp"

namespace qv::tools {
namespace {

using json::Json;
using Outcome = desktop_vpn::commands::Outcome;

// The member `key` of an object, or none.
const json::Value* member(const json::Value& object, std::string_view key) {
  // A value of another kind has no members, so a hook whose `args` is a number or a list fails
  // just as if the argument were left out.
  if (object.kind() != json::Value::Kind::Object) return nullptr;
  for (const auto& [name, value] : object.as_object()) {
    // Points into the caller's object and is valid only while that object lives.
    if (name == key) return &value;
  }
  return nullptr;
}

// The JSON text of a parsed value, for the echoed id.
Json to_json(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::Null:
      return nullptr;
    case json::Value::Kind::Bool:
      return value.as_bool();
    case json::Value::Kind::Number:
      // The number goes over as its text, so no integer or floating type has to be chosen for it
      // here.
      return Json::parse(value.number_text());
    case json::Value::Kind::String:
      return value.as_string();
    case json::Value::Kind::Array: {
      Json items = Json::array();
      for (const auto& item : value.as_array()) items.push_back(to_json(item));
      return items;
    }
    case json::Value::Kind::Object: {
      Json members = Json::object();
      for (const auto& [name, item] : value.as_object()) members[name] = to_json(item);
      return members;
    }
  }
  return nullptr;
}

Outcome hook_failure(std::string text) {
  return unexpected(Json(std::move(text)));
}

std::optional<std::string> string_argument(const json::Value& args, std::string_view key) {
  const auto* value = member(args, key);
  if (value == nullptr || value->kind() != json::Value::Kind::String) return std::nullopt;
  return value->as_string();
}

// `name` and `args` are taken by value because `serve` has returned by the time a suspended hook
// resumes; `hooks` is a reference and must outlive the task.
asio::awaitable<Outcome> run_hook(desktop_vpn::Vpn& hooks, std::string name, json::Value args) {
  if (name == "reconnect") co_return Json(co_await hooks.reconnect());
  if (name == "disconnect") {
    co_await hooks.disconnect();
    // The hook yields no value, so success is answered with an explicit null.
    co_return Json(nullptr);
  }
  if (name == "sign_out") {
    co_await hooks.sign_out();
    co_return Json(nullptr);
  }
  if (name == "state") co_return json::write(co_await hooks.state());
  if (name == "connect") {
    auto location = string_argument(args, "location");
    if (!location) co_return hook_failure("the hook `connect` needs the text `location`");
    co_return Json(co_await hooks.connect(std::move(*location)));
  }
  if (name == "kill_switch") co_return Json(co_await hooks.kill_switch());
  if (name == "set_kill_switch") {
    const auto* enabled = member(args, "enabled");
    // Just true and false pass: 1 or "true" is refused like a missing member.
    if (enabled == nullptr || enabled->kind() != json::Value::Kind::Bool) {
      co_return hook_failure("the hook `set_kill_switch` needs the boolean `enabled`");
    }
    co_return Json(co_await hooks.set_kill_switch(enabled->as_bool()));
  }
  if (name == "last_location") {
    auto location = hooks.last_location();
    co_return location ? Json(*location) : Json(nullptr);
  }
  co_return hook_failure("unknown hook `" + name + "`");
}

}  // namespace

// The hooks get a function instead of the link, so they read `app.link` when they call it. `app`
// is held by reference and must outlive the server.
LineServer::LineServer(desktop_vpn::AppHandle& app, std::shared_ptr<LineOutput> output)
    : app_(app),
      output_(std::move(output)),
      hooks_(desktop_vpn::vpn_hooks([&app] { return app.link; })) {}

void LineServer::serve(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  auto parsed = json::parse(line);
  if (!parsed || parsed->kind() != json::Value::Kind::Object) {
    output_->print_error_line(parsed ? "a line is one JSON object"
                                     : "not JSON: " + parsed.error().message());
    return;
  }
  const auto* command = member(*parsed, "command");
  const auto* hook = member(*parsed, "hook");
  const auto* args = member(*parsed, "args");
  const auto* id = member(*parsed, "id");
  const bool is_command = command != nullptr && command->kind() == json::Value::Kind::String;
  const bool is_hook = hook != nullptr && hook->kind() == json::Value::Kind::String;
  // Equal flags mean neither or both were named. A name that is not a text counts as absent:
  // {"command": 5, "hook": "state"} is served as the hook.
  if (is_command == is_hook) {
    output_->print_error_line("a line names one \"command\" or one \"hook\"");
    return;
  }
  Json head;
  head[is_command ? "command" : "hook"] = is_command ? command->as_string() : hook->as_string();
  head["id"] = id ? to_json(*id) : Json(nullptr);
  // Copied, because `parsed` ends with this call while the task may still be running.
  json::Value arguments = args ? *args : json::Value::object({});

  // Counted before anything can print. Counting after the spawn would let a quick task call
  // `ended` first, or let `wait_for_all` return with the task still pending.
  started();
  auto print = [this, head](Outcome outcome) {
    Json line = head;
    if (outcome) {
      line["answer"] = std::move(*outcome);
    } else {
      line["error"] = std::move(outcome.error());
    }
    output_->print(line);
    // Comes after the print: in the other order `wait_for_all` could return with this answer
    // unwritten.
    ended();
  };
  if (is_command) {
    const auto* found = desktop_vpn::commands::find_command(command->as_string());
    if (found == nullptr) {
      print(unexpected(Json("unknown command `" + command->as_string() + "`")));
      return;
    }
    // The lambda captures nothing and takes everything as parameters. Parameters are kept in the
    // coroutine's frame, while captures would stay in the lambda object, which is gone after this
    // statement. The copied `link` pointer keeps the link alive for the whole command.
    asio::co_spawn(
        app_.executor,
        [](const desktop_vpn::commands::Command* found, std::shared_ptr<desktop_link::Link> link,
           json::Value arguments, decltype(print) print) -> asio::awaitable<void> {
          print(co_await desktop_vpn::commands::invoke(*found, std::move(link), arguments));
        }(found, app_.link, std::move(arguments), print),
        asio::detached);
    return;
  }
  // `hooks_` goes in by reference and `print` holds `this`, so the server must not be destroyed
  // before `wait_for_all` has returned.
  asio::co_spawn(
      app_.executor,
      [](desktop_vpn::Vpn& hooks, std::string name, json::Value arguments,
         decltype(print) print) -> asio::awaitable<void> {
        print(co_await run_hook(hooks, std::move(name), std::move(arguments)));
      }(hooks_, hook->as_string(), std::move(arguments), print),
      asio::detached);
}

// Returns at once when nothing runs. Call it after the last `serve`, since a later line raises the
// count again.
void LineServer::wait_for_all() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

void LineServer::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void LineServer::ended() {
  std::lock_guard lock(mutex_);
  // Notifies with the mutex still held, so the waiting thread cannot leave `wait_for_all` between
  // the count's drop and the notification.
  if (--running_ == 0) idle_.notify_all();
}

}  // namespace qv::tools
