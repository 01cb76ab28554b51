#pragma once

#include <cstdint>
#include <map>

#include "qv/json/codec.hpp"
#include "qv/webview/event_hub.hpp"
#include "qv/webview/ipc_router.hpp"

// The host's side of the line protocol that every mode shares (README.md).

namespace qv::ui_host {

// One compact JSON line on stdout; any thread.
void write_line(const json::Json& line);

// The app's side of the page's calls, played by the test: an admitted command goes out as an
// "invoke" line and waits for the "reply" line with its id. Main thread only.
class Dispatch {
 public:
  Dispatch() = default;
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;

  void invoke(webview::Invocation& call);
  // A "reply" line; one for an id that is not waiting is ignored.
  void answer(const json::Json& line);
  // Every call still waiting hears "the command ended without an answer".
  void drop_all() { pending_.clear(); }

 private:
  std::map<std::uint64_t, webview::Reply> pending_;
  std::uint64_t next_id_ = 1;
};

// "emit" and "emit_to" lines: the app's events. False for any other line.
bool take_emit_line(const json::Json& line, webview::EventHub& events);

}  // namespace qv::ui_host
