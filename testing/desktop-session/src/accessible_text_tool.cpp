// Prints what a screen reader reads from the session's accessibility bus: for every object of
// every application, its name and its text, each on a line of its own (line breaks inside
// become spaces). With "--button NAME" it prints instead, for every showing push button named
// NAME, its centre on the screen as "x y". Runs with the session's environment. Exit status: 0
// when the bus answered, 2 when it could not be reached.

#include <atspi/atspi.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Bounds against a tree that changes while it is walked (or a cycle through a broken embed).
constexpr int kMostDepth = 96;
constexpr int kMostObjects = 50000;

struct Walk {
  int objects = 0;
  const char* button = nullptr;  // with --button: the name of the buttons to place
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

// With --button: the centre of `object` when it is a showing push button of that name.
void print_button_place(AtspiAccessible* object, const char* button) {
  GError* error = nullptr;
  if (atspi_accessible_get_role(object, &error) != ATSPI_ROLE_PUSH_BUTTON) {
    g_clear_error(&error);
    return;
  }
  gchar* name = atspi_accessible_get_name(object, &error);
  g_clear_error(&error);
  const bool named = name != nullptr && std::strcmp(name, button) == 0;
  g_free(name);
  if (!named) return;
  AtspiStateSet* states = atspi_accessible_get_state_set(object);
  const bool showing = states != nullptr && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
  if (states != nullptr) g_object_unref(states);
  AtspiComponent* component = atspi_accessible_get_component_iface(object);
  if (!showing || component == nullptr) {
    if (component != nullptr) g_object_unref(component);
    return;
  }
  AtspiRect* box = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
  g_clear_error(&error);
  if (box != nullptr && box->width > 0 && box->height > 0) {
    std::printf("%d %d\n", box->x + box->width / 2, box->y + box->height / 2);
  }
  g_free(box);
  g_object_unref(component);
}

void walk(AtspiAccessible* object, int depth, Walk& state) {
  if (depth > kMostDepth || ++state.objects > kMostObjects) return;
  if (state.button != nullptr) {
    print_button_place(object, state.button);
  } else {
    print_text_of(object);
  }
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

int main(int argc, char** argv) {
  Walk state;
  if (argc == 3 && std::strcmp(argv[1], "--button") == 0) state.button = argv[2];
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
  walk(desktop, 0, state);
  g_object_unref(desktop);
  std::fflush(stdout);
  atspi_exit();
  return 0;
}
