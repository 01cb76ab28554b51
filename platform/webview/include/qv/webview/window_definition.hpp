#pragma once

#include <optional>
#include <string>

// How a window of the app looks and behaves when the shell builds it. Sizes and positions are
// logical points.

namespace qv::webview {

struct Size {
  double width = 0;
  double height = 0;

  friend bool operator==(const Size&, const Size&) = default;
};

struct Point {
  double x = 0;
  double y = 0;

  friend bool operator==(const Point&, const Point&) = default;
};

enum class TitleBarStyle { visible, overlay };

struct WindowDefinition {
  std::string label;
  bool create_at_start = false;
  std::string page;  // an asset path relative to the root, e.g. "index.html"
  std::string title;
  bool title_visible = true;
  TitleBarStyle title_bar = TitleBarStyle::visible;
  // The window buttons' left edge and the height of their middle, from the top-left corner.
  std::optional<Point> controls_position;
  Size size;
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  std::optional<Point> position;  // none: centred
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool accepts_first_click = false;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool drop_handler = true;
  bool link_previews = true;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool incognito = false;
};

}  // namespace qv::webview
