/*
 * Passes calls between the page and the test as JSON lines. Dispatch keeps a call's reply under a
 * fresh id, prints that id with the command, and settles the reply when a line with the same id
 * comes back. Emitted events take a separate path, from a parsed line into the event hub.
 */
#include "lines.hpp"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace qv::ui_host {

void write_line(const json::Json& line) {
  static std::mutex mutex;
  const auto text = json::compact(line) + "\n";
  // The flush stays under the lock with the write, and is needed because stdout into a pipe is
  // buffered in blocks.
  std::lock_guard lock(mutex);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void Dispatch::invoke(webview::Invocation& call) {
  const auto id = next_id_++;
  pending_.emplace(id, std::move(call.reply));
  write_line({{"invoke",
               {{"id", id},
                {"command", call.command},
                {"window", call.window},
                {"args", json::to_document(call.args)}}}});
}

void Dispatch::answer(const json::Json& line) {
  if (!line["reply"].is_number_unsigned()) return;
  auto it = pending_.find(line["reply"].get<std::uint64_t>());
  if (it == pending_.end()) return;
  // Taken out of the map before it is settled, so a second line with this id finds nothing.
  auto reply = std::move(it->second);
  pending_.erase(it);
  if (line.contains("ok")) {
    reply.resolve(line["ok"]);
  } else {
    reply.reject(line.value("error", json::Json("no answer")));
  }
}

bool take_emit_line(const json::Json& line, webview::EventHub& events) {
  const auto payload = line.value("payload", json::Json());
  if (line.contains("emit") && line["emit"].is_string()) {
    events.emit(line["emit"].get<std::string>(), payload);
  } else if (line.contains("emit_to") && line["emit_to"].is_string() && line.contains("event") &&
             line["event"].is_string()) {
    events.emit_to(line["emit_to"].get<std::string>(), line["event"].get<std::string>(), payload);
  } else {
    return false;
  }
  return true;
}

}  // namespace qv::ui_host
