/*
 * Searches and prints a tray menu held as a tree of entries. The lookups pass over separators and
 * return pointers into the tree, which hold only while it is neither changed nor destroyed.
 */
#include <fmt/format.h>

#include "qv/desktop_session/tray_host.hpp"

namespace qv::desktop_session {

// Goes depth first and starts with this entry, so the first match in menu order wins, even one
// inside a submenu.
const TrayEntry* TrayEntry::find(std::string_view wanted) const {
  if (!separator && label == wanted) return this;
  for (const auto& child : children) {
    if (const auto* found = child.find(wanted)) return found;
  }
  return nullptr;
}

// An empty path gives this entry. At each level the first child with the label is followed, with
// no return to a later one of the same label.
const TrayEntry* TrayEntry::at(const std::vector<std::string>& path) const {
  const TrayEntry* entry = this;
  for (const auto& step : path) {
    const TrayEntry* next = nullptr;
    for (const auto& child : entry->children) {
      if (!child.separator && child.label == step) {
        next = &child;
        break;
      }
    }
    if (next == nullptr) return nullptr;
    entry = next;
  }
  return entry;
}

std::vector<std::string> TrayEntry::labels() const {
  std::vector<std::string> out;
  for (const auto& child : children) out.push_back(child.separator ? "---" : child.label);
  return out;
}

// The entry it starts from prints no line at depth 0, only its children do. A disabled "Quit" with
// id 7 at depth 2 gives "  Quit #7 disabled".
std::string TrayEntry::describe(int depth) const {
  std::string out;
  if (depth > 0) {
    out = fmt::format("{:{}}{} #{}", "", (depth - 1) * 2, separator ? "---" : label, id);
    if (!enabled) out += " disabled";
    if (!visible) out += " hidden";
    if (!toggle_type.empty()) out += fmt::format(" {}={}", toggle_type, toggle_state);
    if (!shortcut.empty()) out += " [" + shortcut + "]";
    out += "\n";
  }
  for (const auto& child : children) out += child.describe(depth + 1);
  return out;
}

}  // namespace qv::desktop_session
