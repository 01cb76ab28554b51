#pragma once

// The VPN commands of the window, by name: their argument keys with typed readers, where they
// run ("main": the shell's main thread, quick; "task": a task of the run time) and their
// handlers. The shell's second dispatcher and qv-desktop-vpn route names here.
//
// A missing or ill-typed argument is refused before the handler runs with
// "invalid args `{key}` for command `{name}`: {reader's message}", the message of an absent
// key being "command {name} missing required key {key}". A failed command answers the error
// form of its LinkError.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/desktop_link/link.hpp"
#include "qv/json/codec.hpp"
#include "qv/json/value.hpp"

namespace qv::desktop_vpn::commands {

// The answer, or the JSON value of the failure.
using Outcome = Result<json::Json, json::Json>;

enum class Runs { Main, Task };

// The invoke payload's arguments, already checked against the command's keys.
class Arguments {
 public:
  explicit Arguments(json::Value payload) : payload_(std::move(payload)) {}
  // The value under `key` read as T; only for keys the command declares (checked before).
  template <class T>
  T get(std::string_view key) const {
    return *json::read<T>(value(key));
  }
  // The value under `key`; null when absent.
  const json::Value& value(std::string_view key) const;

 private:
  json::Value payload_;
};

// One argument key and the reader that checks it: the reader's message when it does not fit.
// An optional key may be absent or null.
struct ArgumentKey {
  std::string_view key;
  std::function<Result<void, std::string>(const json::Value&)> check;
  bool required = true;
};

template <class T>
ArgumentKey argument(std::string_view key, bool required = true) {
  return {key,
          [](const json::Value& value) -> Result<void, std::string> {
            auto read = json::read<T>(value);
            if (!read) return unexpected(read.error().message());
            return {};
          },
          required};
}

template <class T>
ArgumentKey optional_argument(std::string_view key) {
  return argument<T>(key, false);
}

// Checks `payload` (an object; anything else counts as {}) against `keys` in their order: the
// refusal of the first key that does not fit, as the JSON text the page is answered.
Result<void, json::Json> check_arguments(std::string_view command,
                                         const std::vector<ArgumentKey>& keys,
                                         const json::Value& payload);

using Handler =
    std::function<asio::awaitable<Outcome>(std::shared_ptr<desktop_link::Link>, Arguments)>;

struct Command {
  std::string_view name;
  std::vector<ArgumentKey> arguments;
  Runs runs = Runs::Task;
  Handler handler;
};

// Every VPN command.
const std::vector<Command>& vpn_commands();
// The command named `name`, or null.
const Command* find_command(std::string_view name);

// Checks the arguments of `payload` (an object; anything else counts as {}) and runs the
// handler; an argument error is the failure's text.
asio::awaitable<Outcome> invoke(const Command& command, std::shared_ptr<desktop_link::Link> link,
                                const json::Value& payload);

}  // namespace qv::desktop_vpn::commands
