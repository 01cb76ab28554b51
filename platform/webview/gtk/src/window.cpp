/*
 * Shows a web page in a GTK window and lets the app drive both: loading, geometry, window
 * operations, scripts and events. The constructor builds the view with its storage, scripts and
 * schemes, lays it in an overlay under optional window buttons, and connects signals that report
 * closing, focus and navigation to the app and the hooks. The object holds its own references to
 * the window and the view, so it can outlive the GTK window. `alive_` turns false when that window
 * is destroyed, and eval() and deliver_event() check it before they run script.
 */
#include "qv/webview/gtk/window.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <utility>

#include "qv/base/log.hpp"
#include "qv/webview/gtk/app.hpp"
#include "qv/webview/gtk/gpu.hpp"
#include "schemes.hpp"

namespace qv::webview::gtk {
namespace {

constexpr const char* kAppOrigin = "qv://localhost";
constexpr const char* kPlatformScript = "window.__QV_PLATFORM__ = \"macos\";";
// `envelope` is the argument that deliver_event() passes by that name. A page that has not defined
// the function ignores the event instead of throwing.
constexpr const char* kEventCall =
    "if (typeof window.__QV_EVENT__ === 'function') window.__QV_EVENT__(envelope);";
// The window buttons sit over the page's own header; their bar draws nothing else, and the
// buttons keep the theme's own look and size.
constexpr const char* kControlsCss =
    "headerbar.qv-controls { background: none; border: none; box-shadow: none; min-height: 0;"
    " padding: 0; margin: 0; }";

bool on_app_origin(const char* uri) {
  const std::string_view text = uri != nullptr ? uri : "";
  return text.starts_with(std::string(kAppOrigin) + "/") || text == kAppOrigin;
}

// WebKit returns null where it has no address, and a std::string must not be built from null.
std::string text_of(const char* text) {
  return text != nullptr ? text : "";
}

GdkRGBA rgba(const Color& color) {
  return {color.red, color.green, color.blue, color.alpha};
}

void paint_window(GtkWindow* window, const Color& color) {
  auto* css = gtk_css_provider_new();
  // The one-element array gives the temporary colour an address for the call. Opaque white becomes
  // "rgb(255,255,255)", and the rule "window { background-color: rgb(255,255,255); }".
  char* spec = gdk_rgba_to_string(std::array{rgba(color)}.data());
  const std::string rule = std::string("window { background-color: ") + spec + "; }";
  g_free(spec);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                 GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference to the provider, so this one can go.
  g_object_unref(css);
}

GtkWidget* window_controls(const WindowDefinition& definition) {
  auto* bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), definition.closable);
  // Names before the colon are placed at the left end of the bar; nothing follows it, so the right
  // end stays empty.
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), "close,minimize,maximize:");
  gtk_style_context_add_class(gtk_widget_get_style_context(bar), "qv-controls");
  auto* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kControlsCss, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // The position is the buttons' left edge and the height of their middle: the bar stands
  // centred in a strip twice that high.
  const auto at = definition.controls_position.value_or(Point{0, 0});
  auto* strip = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_halign(strip, GTK_ALIGN_START);
  gtk_widget_set_valign(strip, GTK_ALIGN_START);
  gtk_widget_set_margin_start(strip, static_cast<int>(at.x));
  // With a position of (12, 18) the strip starts 12 pixels from the left and is at least 36 high,
  // which puts the middle of the centred bar at 18.
  gtk_widget_set_size_request(strip, -1, static_cast<int>(2 * at.y));
  gtk_widget_set_valign(bar, GTK_ALIGN_CENTER);
  // A vertical box gives a child only the height it needs unless it expands; without this the bar
  // would stay at the top and the centring would have no room to act.
  gtk_widget_set_vexpand(bar, TRUE);
  gtk_container_add(GTK_CONTAINER(strip), bar);
  return strip;
}

// Returns a view with a floating reference, which the constructor sinks. Site data and cache go to
// "data" and "cache" below `data_folder`.
WebKitWebView* make_view(App& app, const std::string& data_folder, bool developer_tools) {
  const auto data = std::filesystem::path(data_folder) / "data";
  const auto cache = std::filesystem::path(data_folder) / "cache";
  auto* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                  "base-cache-directory", cache.c_str(), nullptr);
  auto* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // Done before the view exists, so its first load already finds the schemes.
  register_schemes(context, app);

  auto* content = webkit_user_content_manager_new();
  // Runs before any script of the page, so page code can read the platform from its first line.
  // The app's page scripts below run at document end instead, when the elements are there. Both go
  // into the top frame only.
  auto* script =
      webkit_user_script_new(kPlatformScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  for (const auto& source : app.page_scripts()) {
    auto* page_script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, page_script);
    webkit_user_script_unref(page_script);
  }

  // Context and content manager can be set only at construction, hence g_object_new() with
  // properties. The view then holds its own references, and the two local ones are dropped.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  auto* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, developer_tools);
  // Refuses windows that a script opens without a user's action. Other requests for a new window
  // reach the "decide-policy" handler.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Composited drawing in software OpenGL costs more than plain painting.
  if (!has_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  return view;
}

}  // namespace

Window::Window(App& app, const WindowDefinition& definition, const std::string& data_folder,
               bool developer_tools, WindowOptions options)
    : app_(app), label_(definition.label), hooks_(std::move(options.hooks)) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // GTK drops its own reference when the window is destroyed, for example by the user closing it.
  // This one keeps `window_` valid until the destructor.
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, definition.title.c_str());
  // An empty title bar: client-side decorations, with the page up to the top edge.
  gtk_window_set_titlebar(window_, gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
  gtk_window_set_default_size(window_, static_cast<int>(definition.size.width),
                              static_cast<int>(definition.size.height));
  if (definition.position) {
    gtk_window_move(window_, static_cast<int>(definition.position->x),
                    static_cast<int>(definition.position->y));
  } else {
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_resizable(window_, definition.resizable);
  gtk_window_set_decorated(window_, definition.decorations);
  gtk_window_set_deletable(window_, definition.closable);
  gtk_window_set_keep_above(window_, definition.always_on_top);
  gtk_window_set_keep_below(window_, definition.always_on_bottom);
  gtk_window_set_accept_focus(window_, definition.focusable);
  gtk_window_set_focus_on_map(window_, definition.focus);

  // Held until the window object goes: GTK drops its own reference when the window is destroyed,
  // which comes before that.
  view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(make_view(app, data_folder, developer_tools)));
  set_view_label(view_, label_.c_str());
  // Window and view paint separate backgrounds, so both get the colour; otherwise the default
  // could show through until the page has drawn.
  if (options.background) {
    paint_window(window_, *options.background);
    const auto color = rgba(*options.background);
    webkit_web_view_set_background_color(view_, &color);
  }
  connect_page_hooks();
  auto* overlay = gtk_overlay_new();
  // The minimum holds for the page itself; hints on the window would count the client-side
  // frame too.
  if (definition.min_size) {
    gtk_widget_set_size_request(overlay, static_cast<int>(definition.min_size->width),
                                static_cast<int>(definition.min_size->height));
  }
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
  if (definition.title_bar == TitleBarStyle::overlay) {
    auto* controls = window_controls(definition);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), controls);
    // Only the buttons take the pointer; around them it reaches the page's header.
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), controls, TRUE);
  }
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  // Shows the contents but not the window itself, which stays hidden until show().
  gtk_widget_show_all(overlay);

  // `alive_` is cleared before the app is told, so a script call made from within window_closed()
  // is already turned away.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto& window = *static_cast<Window*>(self);
                     *window.alive_ = false;
                     window.app_.window_closed(window.label_);
                   }),
                   this);
  // The signal comes on gaining and on losing focus; the current state is read from the window to
  // tell which.
  g_signal_connect(window_, "notify::is-active",
                   G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer self) {
                     auto& window = *static_cast<Window*>(self);
                     window.app_.window_focus_changed(
                         window.label_, gtk_window_is_active(GTK_WINDOW(object)) != FALSE);
                   }),
                   this);
}

void Window::connect_page_hooks() {
  // Returning TRUE means the decision was made here; FALSE leaves it to WebKit, which goes on with
  // the load.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                     auto& window = *static_cast<Window*>(self);
                     // Has to come before the cast below, which fits navigation and new-window
                     // decisions but not response ones.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const auto uri = text_of(
                         webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
                     // No second view is created for such a request. It is dropped, and the hook,
                     // if set, may do something else with the address.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       if (window.hooks_.new_window) window.hooks_.new_window(uri);
                       return TRUE;
                     }
                     const bool allowed = window.hooks_.navigation ? window.hooks_.navigation(uri)
                                                                   : on_app_origin(uri.c_str());
                     if (allowed) return FALSE;
                     base::log::debug("qv_webview", "a navigation to {} was refused", uri);
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                     auto& window = *static_cast<Window*>(self);
                     if (event == WEBKIT_LOAD_STARTED && window.hooks_.page_load_started) {
                       window.hooks_.page_load_started(text_of(webkit_web_view_get_uri(view)));
                     }
                   }),
                   this);
}

Window::~Window() {
  *alive_ = false;
  // Handlers go first, because gtk_widget_destroy() emits "destroy" and would otherwise call
  // window_closed() from a half-destroyed object. An app that deletes a Window directly therefore
  // gets no such call.
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  // Also reached when the window was closed earlier; the references held since construction keep
  // both pointers valid until the two lines below.
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
  g_object_unref(view_);
}

void Window::load(std::string_view page) {
  webkit_web_view_load_uri(view_, (std::string(kAppOrigin) + "/" + std::string(page)).c_str());
}

// Takes a complete address and adds nothing to it. The copy is needed because a string_view need
// not end in a null character.
void Window::navigate(std::string_view url) {
  webkit_web_view_load_uri(view_, std::string(url).c_str());
}

// Shows a hidden window and also asks for a visible one to be brought to the front.
void Window::show() {
  gtk_window_present(window_);
}

void Window::unminimize() {
  gtk_window_deiconify(window_);
}

// Tells shown from hidden; a minimized window still counts as visible.
bool Window::visible() const {
  return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
}

std::optional<Rect> Window::monitor_work_area() const {
  auto* display = gtk_widget_get_display(GTK_WIDGET(window_));
  auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  // A window that was never realized has no GDK window and so no monitor of its own. Then the
  // primary monitor is used, and the first one where the display names no primary. With no monitor
  // at all the result is empty.
  GdkMonitor* monitor = gdk_window != nullptr
                            ? gdk_display_get_monitor_at_window(display, gdk_window)
                            : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return Rect{static_cast<double>(area.x), static_cast<double>(area.y),
              static_cast<double>(area.width), static_cast<double>(area.height)};
}

Size Window::size() const {
  int width = 0;
  int height = 0;
  gtk_window_get_size(window_, &width, &height);
  return {static_cast<double>(width), static_cast<double>(height)};
}

void Window::resize(Size size) {
  gtk_window_resize(window_, static_cast<int>(size.width), static_cast<int>(size.height));
}

void Window::center() {
  center(size());
}

// Takes the size as an argument so a caller can centre for a size GTK has not applied yet. For an
// 800 x 600 window in a work area of 1920 x 1050 at (0, 30), x is 0 + 1120 / 2 = 560 and y is 30 +
// 450 / 2 = 255. Without a monitor the window stays where it is.
void Window::center(Size size) {
  const auto area = monitor_work_area();
  if (!area) return;
  gtk_window_move(window_, static_cast<int>(area->x + (area->width - size.width) / 2),
                  static_cast<int>(area->y + (area->height - size.height) / 2));
}

void Window::perform(WindowOperation operation) {
  switch (operation) {
    case WindowOperation::close:
      // Takes the same route as a click on the close button, so the window is not gone when this
      // returns; the app hears of it through the "destroy" handler.
      gtk_window_close(window_);
      break;
    case WindowOperation::minimize:
      gtk_window_iconify(window_);
      break;
    case WindowOperation::toggle_maximize:
      if (gtk_window_is_maximized(window_)) {
        gtk_window_unmaximize(window_);
      } else {
        gtk_window_maximize(window_);
      }
      break;
    case WindowOperation::start_dragging: {
      auto* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
      int x = 0;
      int y = 0;
      // The request comes without a GDK event, so the pointer's position is asked for here, in the
      // root coordinates the drag needs. The drag is started as one with button 1.
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
      gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
      break;
    }
  }
}

namespace {

struct EvalCall {
  Window::EvalDone done;
  std::shared_ptr<const bool> alive;
};

// Called once when the script has settled. The unique_ptr takes over the EvalCall that eval()
// allocated, so it is freed on both paths. `done` receives JSON text or an error message.
void eval_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value == nullptr) {
    std::string message = error != nullptr ? error->message : "the script failed";
    g_clear_error(&error);
    if (call->done) call->done(unexpected(std::move(message)));
    return;
  }
  // JSON has no form for undefined, so a script without a return value yields "null". Other
  // results are JSON text: true becomes "true", and a string keeps its quotes.
  std::string text = "null";
  if (!jsc_value_is_undefined(value)) {
    char* json = jsc_value_to_json(value, 0);
    if (json != nullptr) text = json;
    g_free(json);
  }
  g_object_unref(value);
  if (call->done) call->done(std::move(text));
}

}  // namespace

// `body` is the body of an async function, so it needs a `return` to yield a value, and a promise
// it returns is awaited before `done` is called.
void Window::eval(const std::string& body, EvalDone done) {
  // Closed, and not yet forgotten by the app: the page has gone.
  if (!*alive_) {
    // On this path `done` runs before eval() returns; otherwise it runs later from the main loop.
    // Callers have to cope with both.
    if (done) done(unexpected(std::string("the window has gone")));
    return;
  }
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, eval_finished,
                                                 new EvalCall{std::move(done), alive_});
}

void Window::deliver_event(const std::string& envelope) {
  if (!*alive_) return;
  // The envelope is an argument, never part of the code, so no payload can become script.
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "envelope", g_variant_new_string(envelope.c_str()));
  // No callback is given, so the outcome is not awaited and an error thrown by the page's handler
  // is not reported.
  webkit_web_view_call_async_javascript_function(view_, kEventCall, -1,
                                                 g_variant_builder_end(&arguments), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

std::string Window::origin() const {
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri == nullptr) return {};
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return {};
  std::string origin = std::string(g_uri_get_scheme(parsed)) + "://";
  if (const char* host = g_uri_get_host(parsed)) origin += host;
  if (g_uri_get_port(parsed) > 0) origin += ":" + std::to_string(g_uri_get_port(parsed));
  g_uri_unref(parsed);
  return origin;
}

}  // namespace qv::webview::gtk
