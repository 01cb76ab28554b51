/*
 * Holds the menu tree under a mutex and turns clicks by id into on_click_ calls. replace swaps the
 * whole tree and raises the revision, by which a reader can tell that its copy is old. Readers get
 * copies, not pointers into the tree.
 */
#include "qv/webview/menu_model.hpp"

#include <utility>

namespace qv::webview {
namespace {

const MenuItem* find_in(const std::vector<MenuItem>& items, std::string_view id) {
  for (const auto& item : items) {
    // A separator's id is not matched; of equal ids the first in depth-first order wins.
    if (item.kind != MenuItem::Kind::separator && item.id == id) return &item;
    if (const auto* found = find_in(item.children, id)) return found;
  }
  return nullptr;
}

}  // namespace

MenuItem separator() {
  return {.kind = MenuItem::Kind::separator,
          .id = {},
          .label = {},
          .enabled = true,
          .checked = false,
          .children = {},
          .accelerator = {}};
}

MenuModel::MenuModel(OnClick on_click) : on_click_(std::move(on_click)) {}

void MenuModel::replace(std::vector<MenuItem> items) {
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
  ++revision_;
}

std::vector<MenuItem> MenuModel::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::uint32_t MenuModel::revision() const {
  std::lock_guard lock(mutex_);
  return revision_;
}

std::optional<MenuItem> MenuModel::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto* item = find_in(items_, id);
  return item != nullptr ? std::optional(*item) : std::nullopt;
}

bool MenuModel::click(std::string_view id) {
  // find returns a copy and releases the mutex, so on_click_ may call replace.
  auto item = find(id);
  if (!item || !item->enabled || item->kind == MenuItem::Kind::submenu ||
      item->kind == MenuItem::Kind::separator) {
    return false;
  }
  if (on_click_) on_click_(id);
  return true;
}

}  // namespace qv::webview
