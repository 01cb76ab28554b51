/*
 * Turns "route" lines into HTTP-like answers, matched to their requests by number. The address
 * picks the path: the asset origin is served at once, while the IPC origin first gets a check of
 * method and origin and then goes through the router. A routed call is answered through its Reply,
 * which may run long after take has returned if the command went to Dispatch. Events leave as
 * lines of their own.
 */
#include "pipe_host.hpp"

#include <optional>
#include <utility>

#include "qv/base/encoding.hpp"
#include "qv/webview/ipc_http.hpp"

namespace qv::ui_host {
namespace {

using json::Json;
using webview::HttpAnswer;

const char* operation_name(webview::WindowOperation operation) {
  switch (operation) {
    case webview::WindowOperation::close:
      return "close";
    case webview::WindowOperation::minimize:
      return "minimize";
    case webview::WindowOperation::toggle_maximize:
      return "toggle_maximize";
    case webview::WindowOperation::start_dragging:
      return "start_dragging";
  }
  return "unknown";
}

void answer_route(std::uint64_t id, const HttpAnswer& answer) {
  Json headers = Json::object();
  headers["Content-Type"] = answer.content_type;
  for (const auto& [name, value] : answer.headers) headers[name] = value;
  write_line({{"route", id},
              {"status", answer.status},
              {"headers", headers},
              {"body", base::base64_encode(std::string_view(answer.body))}});
}

// The path (with its query) of a URL under `origin`, or nothing when the URL is elsewhere.
std::optional<std::string> path_under(std::string_view url, std::string_view origin) {
  if (!url.starts_with(origin)) return std::nullopt;
  url.remove_prefix(origin.size());
  if (url.empty()) return "/";
  if (url.front() != '/' && url.front() != '?' && url.front() != '#') return std::nullopt;
  return std::string(url);
}

std::string text_field(const Json& line, const char* key) {
  auto it = line.find(key);
  return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// router_ is given events_, so events_ must stay declared before it in the class; members are
// built in declaration order.
PipeHost::PipeHost(const app_config::Context& context, Dispatch& dispatch)
    : assets_(context.assets, context.config.csp),
      events_([](std::string_view window, std::string envelope) {
        write_line({{"event", {{"window", window}, {"envelope", std::move(envelope)}}}});
      }),
      router_(context.acl, {std::string(kPipeAssetOrigin)}, context.config.version, events_),
      dispatch_(dispatch) {}

bool PipeHost::take(const Json& line) {
  if (line.contains("route") && line["route"].is_number_unsigned()) {
    route(line);
  } else if (line.contains("closed") && line["closed"].is_string()) {
    events_.forget_window(line["closed"].get<std::string>());
  } else {
    return false;
  }
  return true;
}

void PipeHost::route(const Json& line) {
  const auto id = line["route"].get<std::uint64_t>();
  const auto url = text_field(line, "url");
  const auto method = text_field(line, "method");
  const auto origin = text_field(line, "origin");
  if (auto path = path_under(url, kPipeAssetOrigin)) {
    answer_route(id, assets_.serve(*path));
  } else if (auto command = path_under(url, kPipeIpcOrigin)) {
    if (auto answer = webview::answer_without_call(method, origin)) {
      answer_route(id, *answer);
      return;
    }
    // Drops query and fragment: "/vpn_state?x=1" becomes "/vpn_state". With neither present the
    // search gives npos, and substr keeps the whole path.
    auto name = webview::command_of_path((*command).substr(0, command->find_first_of("?#")));
    call(id, {text_field(line, "window"), origin, std::move(name), text_field(line, "body")});
  } else {
    answer_route(id, {404, "text/plain", "not an app address", {}});
  }
}

void PipeHost::call(std::uint64_t id, webview::IpcRequest request) {
  // Copied before the request is moved away below. The reply keeps its own id and origin because
  // it can outlive this call.
  const auto origin = request.origin;
  webview::Reply reply([id, origin](webview::Outcome outcome) {
    answer_route(id, webview::answer_outcome(outcome, origin));
  });
  auto routed = router_.route(std::move(request), std::move(reply));
  if (auto* window_call = std::get_if<webview::WindowCall>(&routed)) {
    write_line({{"window",
                 {{"window", window_call->window},
                  {"operation", operation_name(window_call->operation)}}}});
    // The page gets null as soon as the line is out, without waiting for the driver to carry the
    // operation out.
    window_call->reply.resolve(nullptr);
  } else if (auto* invocation = std::get_if<webview::Invocation>(&routed)) {
    dispatch_.invoke(*invocation);
  }
}

}  // namespace qv::ui_host
