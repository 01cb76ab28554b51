/*
 * Decides what happens to a command sent by a page. route checks permission, body size and JSON
 * form in that order, then passes a "shell:" command to shell_operation or returns an Invocation
 * for the caller to run. Window operations come back as a WindowCall, while version and event
 * commands are answered at once. The Reply moves along with whatever is returned unanswered, and
 * one destroyed without an answer rejects itself.
 */
#include "qv/webview/ipc_router.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "qv/webview/shell_operations.hpp"

namespace qv::webview {
namespace {

// The value must be an object, which route checks before shell_operation is called. The pointer
// stays valid only as long as that object.
const json::Value* member(const json::Value& object, std::string_view key) {
  for (const auto& [name, value] : object.as_object()) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  const auto* value = member(object, key);
  // A value of the wrong type counts as absent, so callers have one case to refuse.
  if (value == nullptr || value->kind() != json::Value::Kind::String) return std::nullopt;
  return value->as_string();
}

std::optional<std::uint64_t> id_member(const json::Value& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value == nullptr || value->kind() != json::Value::Kind::Number) return std::nullopt;
  return value->as_u64();
}

json::Json payload_of(const json::Value& args) {
  const auto* payload = member(args, "payload");
  // A missing payload is sent as null.
  return payload != nullptr ? json::to_document(*payload) : json::Json(nullptr);
}

Routed refuse(Reply& reply, std::string text) {
  reply.reject(std::move(text));
  return Answered{};
}

}  // namespace

IpcRouter::IpcRouter(PermissionTable table, std::vector<std::string> local_origins,
                     std::string app_version, EventHub& events)
    : table_(std::move(table)),
      local_origins_(std::move(local_origins)),
      app_version_(std::move(app_version)),
      events_(events) {}

Routed IpcRouter::route(IpcRequest request, Reply reply) const {
  // The origin must equal a listed one exactly; all others are remote and match only grants for
  // that context.
  const bool local = std::ranges::find(local_origins_, request.origin) != local_origins_.end();
  const Invoker invoker{request.window, local ? ExecutionContext::local : ExecutionContext::remote};
  // Comes first, so a refused command costs no parsing.
  if (auto refusal = check_permission(table_, request.command, invoker)) {
    return refuse(reply, std::move(*refusal));
  }
  if (request.body.size() > kMaxBody) {
    return refuse(reply, "the request body is larger than 1 MiB");
  }
  // Commands without arguments may send no body, which counts as {}.
  auto args = request.body.empty() ? json::Result<json::Value>(json::Value::object({}))
                                   : json::parse(request.body);
  if (!args) return refuse(reply, "the request body is not JSON: " + args.error().text());
  if (args->kind() != json::Value::Kind::Object) {
    return refuse(reply, "the arguments must be a JSON object");
  }
  if (request.command.starts_with("shell:")) {
    return shell_operation(request.command, *args, request.window, std::move(reply));
  }
  return Invocation{.command = std::move(request.command),
                    .args = std::move(*args),
                    .window = std::move(request.window),
                    .reply = std::move(reply)};
}

Routed IpcRouter::shell_operation(const std::string& command, const json::Value& args,
                                  const std::string& window, Reply reply) const {
  static constexpr std::pair<std::string_view, WindowOperation> kWindowOperations[] = {
      {kClose, WindowOperation::close},
      {kMinimize, WindowOperation::minimize},
      {kToggleMaximize, WindowOperation::toggle_maximize},
      {kInternalToggleMaximize, WindowOperation::toggle_maximize},
      {kStartDragging, WindowOperation::start_dragging},
  };
  for (const auto& [name, operation] : kWindowOperations) {
    if (command == name) return WindowCall{operation, window, std::move(reply)};
  }
  if (command == kAppVersion) {
    reply.resolve(app_version_);
    return Answered{};
  }
  const auto event = text_member(args, "event");
  if (!event || !valid_event_name(*event)) return refuse(reply, "invalid event name");
  if (command == kListen || command == kUnlisten) {
    // kListen answers with the handler id; kUnlisten expects that same number as eventId, since
    // the hub matches on it.
    const auto id = id_member(args, command == kListen ? "handler" : "eventId");
    if (!id) return refuse(reply, "invalid event handler id");
    if (command == kListen) {
      events_.listen(window, *event, *id);
      reply.resolve(*id);
    } else {
      events_.unlisten(window, *event, *id);
      reply.resolve(nullptr);
    }
    return Answered{};
  }
  std::string target;  // kEmit: every window
  if (command == kEmitTo) {
    auto named = text_member(args, "target");
    // Refused because an empty target would reach every window.
    if (!named || named->empty()) return refuse(reply, "invalid event target");
    target = std::move(*named);
  }
  // Goes to pages only; an empty target reaches every window subscribed to the event.
  events_.emit_from_page(target, *event, payload_of(args));
  reply.resolve(nullptr);
  return Answered{};
}

}  // namespace qv::webview
