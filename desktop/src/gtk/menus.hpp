// Menu bars whose items stand directly on the bar, as plain or check items.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "gtk/ui_thread.hpp"
#include "qyn/desktop/application.hpp"

namespace qyn::desktop::gtk {

/// Builds the toolkit-free menu; its items come to life in every bar that shows them.
/// Throws Error for an item without identifier or text, or an identifier used twice.
Menu build_menu(const std::vector<MenuItemSpec>& items, UiThread& ui,
                std::function<void(const std::string& id)> on_activate);

/// Replaces what a bar shows with the menu's items (UI thread only). One menu may be shown
/// in several windows at once; its items keep every bar in step.
void fill_menu_bar(GtkMenuShell* bar, const Menu& menu);

}  // namespace qyn::desktop::gtk
