#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qv/json/value.hpp"
#include "qv/webview/event_hub.hpp"
#include "qv/webview/permissions.hpp"
#include "qv/webview/reply.hpp"

// Turns one call from a page into what the shell does with it. The window label and the origin
// come from the web view that made the call, never from the page's own data.
//
// Thread-safe: the router itself holds only constants; the event hub locks.

namespace qv::webview {

inline constexpr std::size_t kMaxBody = 1024 * 1024;

struct IpcRequest {
  std::string window;   // the calling web view's label
  std::string origin;   // scheme, host and port of the page the web view shows
  std::string command;  // the name after ipc://localhost/
  std::string body;     // the argument object as JSON text; empty means {}
};

// An admitted app command, for the app's invoke handler.
struct Invocation {
  std::string command;
  json::Value args;  // always an object
  std::string window;
  Reply reply;
};

enum class WindowOperation { close, minimize, toggle_maximize, start_dragging };

// An admitted operation on the calling window, for the shell's window code.
struct WindowCall {
  WindowOperation operation;
  std::string window;
  Reply reply;
};

// The call has been answered already (a refusal, the version, an event operation).
struct Answered {};

using Routed = std::variant<Answered, WindowCall, Invocation>;

class IpcRouter {
 public:
  // `local_origins`: the origins whose pages count as the app's own.
  IpcRouter(PermissionTable table, std::vector<std::string> local_origins, std::string app_version,
            EventHub& events);

  Routed route(IpcRequest request, Reply reply) const;

 private:
  Routed shell_operation(const std::string& command, const json::Value& args,
                         const std::string& window, Reply reply) const;

  PermissionTable table_;
  std::vector<std::string> local_origins_;
  std::string app_version_;
  EventHub& events_;
};

}  // namespace qv::webview
