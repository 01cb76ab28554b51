#include "schemes.hpp"

#include <memory>
#include <string>

#include "qv/webview/gtk/app.hpp"
#include "qv/webview/gtk/window.hpp"
#include "qv/webview/ipc_http.hpp"

namespace qv::webview::gtk {
namespace {

constexpr const char* kLabelKey = "qv-window-label";

void finish(WebKitURISchemeRequest* request, const HttpAnswer& answer) {
  // g_bytes_new copies the body, so `answer` may go as soon as this function returns while WebKit
  // still reads the stream.
  auto* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  auto* stream = g_memory_input_stream_new_from_bytes(bytes);
  auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  if (!answer.headers.empty()) {
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only this function's references; the request and the stream keep what they still
  // need.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto& app = *static_cast<App*>(data);
  finish(request, app.assets().serve(webkit_uri_scheme_request_get_path(request)));
}

// Up to one byte past the limit, so the router sees an oversized body as one.
std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  char buffer[16384];
  // The size is tested between reads, so the body can pass kMaxBody by at most one buffer of 16384
  // bytes.
  while (body.size() <= kMaxBody) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

void serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
  auto& app = *static_cast<App*>(data);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* label = view != nullptr ? view_label(view) : nullptr;
  Window* window = label != nullptr ? app.window(label) : nullptr;
  if (window == nullptr) {
    finish(request, {404, "text/plain", "no window", {}});
    return;
  }
  // Taken now, because the window may show another page by the time the reply comes; the answer is
  // made for the origin that asked.
  const std::string origin = window->origin();
  if (auto answer =
          answer_without_call(webkit_uri_scheme_request_get_http_method(request), origin)) {
    finish(request, *answer);
    return;
  }
  auto command = command_of_path(webkit_uri_scheme_request_get_path(request));
  // The request stays alive until the reply finishes it; a reply for a window that has gone
  // only lets it go.
  g_object_ref(request);
  auto alive = window->alive();
  Reply reply([request, alive, origin](Outcome outcome) {
    // WebKit objects belong to the main thread, so the outcome is carried there before the request
    // or the alive flag is touched.
    App::post_to_main([request, alive, origin, outcome = std::move(outcome)] {
      if (*alive) finish(request, answer_outcome(outcome, origin));
      // Balances the g_object_ref above, whether or not the window was still there to be answered.
      g_object_unref(request);
    });
  });
  app.handle_ipc({label, origin, std::move(command), read_body(request)}, std::move(reply));
}

}  // namespace

void register_schemes(WebKitWebContext* context, App& app) {
  // The context keeps the app's bare address, so the app must outlive any request made through it.
  webkit_web_context_register_uri_scheme(context, "qv", serve_asset, &app, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", serve_ipc, &app, nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "qv");
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
}

void set_view_label(WebKitWebView* view, const char* label) {
  // The view owns its copy of the label and frees it when the label is replaced or the view is
  // destroyed.
  g_object_set_data_full(G_OBJECT(view), kLabelKey, g_strdup(label), g_free);
}

// Null when no label was set; otherwise the text belongs to the view and must not be freed or kept
// beyond it.
const char* view_label(WebKitWebView* view) {
  return static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey));
}

}  // namespace qv::webview::gtk
