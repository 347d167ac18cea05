/*
 * Implements the menu model that a shell displays. Setters store the value and then call
 * changed(), which tells the observer if there is one; add(), clear() and set_observer() keep a
 * submenu's children on the right observer. Disabling an item moves its action into the stash
 * instead of setting a flag.
 */
#include "tray/shell.h"

#include <utility>

namespace pelloran::tray {

MenuItemPtr MenuItem::item(std::string title, Action action) {
  auto it = std::make_shared<MenuItem>();
  it->title_ = std::move(title);
  it->action_ = std::move(action);
  return it;
}

MenuItemPtr MenuItem::separator() {
  auto it = std::make_shared<MenuItem>();
  it->separator_ = true;
  return it;
}

MenuItemPtr MenuItem::submenu(std::string title) {
  auto it = std::make_shared<MenuItem>();
  it->title_ = std::move(title);
  it->submenu_ = true;
  return it;
}

void MenuItem::changed(MenuField field) {
  if (observer_ != nullptr) observer_->menu_changed(*this, field);
}

void MenuItem::set_title(std::string title) {
  title_ = std::move(title);
  changed(MenuField::Title);
}

void MenuItem::set_action(Action action) {
  action_ = std::move(action);
  changed(MenuField::Action);
}

void MenuItem::trigger() {
  if (!action_) return;
  // A copy: the action may replace itself (a render that rebinds the item).
  Action run = action_;
  run();
}

void MenuItem::set_hidden(bool hidden) {
  hidden_ = hidden;
  changed(MenuField::Hidden);
}

void MenuItem::set_checked(bool checked) {
  checked_ = checked;
  checkable_ = true;
  changed(MenuField::Checked);
}

void MenuItem::add(MenuItemPtr child) {
  // Done before the list changes, so the child and its subtree already report to the observer when
  // it hears about the new row.
  child->set_observer(observer_);
  children_.push_back(std::move(child));
  changed(MenuField::Children);
}

void MenuItem::clear() {
  // Others may still hold a removed item; detached, it no longer reports to a shell that stopped
  // showing it.
  for (auto& c : children_) c->set_observer(nullptr);
  children_.clear();
  changed(MenuField::Children);
}

void MenuItem::set_observer(MenuObserver* observer) {
  observer_ = observer;
  for (auto& c : children_) c->set_observer(observer);
}

void set_item_enabled(MenuItem& item, bool enabled) {
  if (enabled) {
    // An action set while the item was disabled wins over the stashed one.
    if (item.has_stash() && !item.has_action()) {
      item.set_action(item.stash());
    }
    return;
  }
  // A second disable stops here, so the stash is not overwritten with an empty action.
  if (!item.has_action()) return;
  item.stash() = item.action();
  item.set_action(nullptr);
}

void set_item_hidden(MenuItem* item, bool hidden) {
  if (item != nullptr) item->set_hidden(hidden);
}

}  // namespace pelloran::tray
