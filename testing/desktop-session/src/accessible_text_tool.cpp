// Prints what a screen reader reads from the session's accessibility bus: for every object of
// every application, its name and its text, each on a line of its own (line breaks inside
// become spaces). Runs with the session's environment. Exit status: 0 when the bus answered,
// 2 when it could not be reached.

#include <atspi/atspi.h>

#include <cstdio>
#include <string>

namespace {

// Bounds against a tree that changes while it is walked (or a cycle through a broken embed).
constexpr int kMostDepth = 96;
constexpr int kMostObjects = 50000;

struct Walk {
  int objects = 0;
};

void print_line(const char* text) {
  if (text == nullptr || *text == '\0') return;
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::printf("%s\n", line.c_str());
}

void print_text_of(AtspiAccessible* object) {
  GError* error = nullptr;
  gchar* name = atspi_accessible_get_name(object, &error);
  g_clear_error(&error);
  print_line(name);
  g_free(name);
  if (AtspiText* text = atspi_accessible_get_text_iface(object)) {
    gchar* contents = atspi_text_get_text(text, 0, -1, &error);
    g_clear_error(&error);
    print_line(contents);
    g_free(contents);
    g_object_unref(text);
  }
}

void walk(AtspiAccessible* object, int depth, Walk& state) {
  if (depth > kMostDepth || ++state.objects > kMostObjects) return;
  print_text_of(object);
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(object, &error);
  if (error != nullptr) {
    g_clear_error(&error);
    return;
  }
  for (gint index = 0; index < count; ++index) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(object, index, &error);
    g_clear_error(&error);
    if (child == nullptr) continue;
    walk(child, depth + 1, state);
    g_object_unref(child);
  }
}

}  // namespace

int main() {
  if (atspi_init() < 0) {
    std::fprintf(stderr, "the accessibility bus cannot be reached\n");
    return 2;
  }
  // Generous waits for each call: the page's process answers late on a loaded machine.
  atspi_set_timeout(5000, 30000);
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (desktop == nullptr) {
    std::fprintf(stderr, "the accessibility registry has no desktop\n");
    return 2;
  }
  GError* error = nullptr;
  atspi_accessible_get_child_count(desktop, &error);
  if (error != nullptr) {
    std::fprintf(stderr, "the accessibility registry did not answer: %s\n", error->message);
    g_clear_error(&error);
    g_object_unref(desktop);
    return 2;
  }
  Walk state;
  walk(desktop, 0, state);
  g_object_unref(desktop);
  std::fflush(stdout);
  atspi_exit();
  return 0;
}
