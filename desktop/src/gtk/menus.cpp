#include "gtk/menus.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>

#include "gtk/guard.hpp"

namespace qyn::desktop::gtk {
namespace {

class BarItem final : public MenuItem, public std::enable_shared_from_this<BarItem> {
   public:
    BarItem(const MenuItemSpec& item, UiThread& ui,
            std::function<void(const std::string&)> on_activate)
        : id_(item.id),
          text_(item.text),
          is_check_(item.checked.has_value()),
          enabled_(item.enabled),
          checked_(item.checked.value_or(false)),
          ui_(ui),
          on_activate_(std::move(on_activate)) {}

    const std::string& id() const override { return id_; }
    bool is_enabled() const override { return enabled_; }
    bool is_checked() const override { return checked_; }

    void set_enabled(bool enabled) override {
        ui_.run([&] {
            enabled_ = enabled;
            for (GtkWidget* widget : widgets_) gtk_widget_set_sensitive(widget, enabled);
        });
    }

    void set_checked(bool checked) override {
        if (!is_check_) return;
        ui_.run([&] {
            checked_ = checked;
            sync_checks();
        });
    }

    /// A new widget for one bar; it holds the item alive for as long as it exists.
    GtkWidget* make_widget() {
        GtkWidget* widget = is_check_ ? gtk_check_menu_item_new_with_label(text_.c_str())
                                      : gtk_menu_item_new_with_label(text_.c_str());
        gtk_widget_set_sensitive(widget, enabled_);
        if (is_check_) {
            syncing_ = true;
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked_);
            syncing_ = false;
        }
        widgets_.push_back(widget);
        auto* self = new std::shared_ptr<BarItem>(shared_from_this());
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(&BarItem::on_activate), self,
            [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<BarItem>*>(data); },
            GConnectFlags{});
        g_signal_connect(widget, "button-release-event", G_CALLBACK(&BarItem::on_release), nullptr);
        g_signal_connect(widget, "destroy", G_CALLBACK(&BarItem::on_destroy), this);
        return widget;
    }

   private:
    static void on_activate(GtkMenuItem* widget, gpointer data) {
        auto& item = **static_cast<std::shared_ptr<BarItem>*>(data);
        if (item.syncing_) return;
        guarded("a menu item", [&] {
            if (item.is_check_) {
                // The check item has already flipped itself; the other bars follow it.
                item.checked_ = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
                item.sync_checks();
            }
            item.on_activate_(item.id_);
        });
    }

    // A menu bar treats a quick click on one of its items as opening that item's drop-down,
    // and activates only on a second click or a long press. These items have no drop-down, so
    // the release of the click that selected the item is the user's choice. Taking the event
    // here keeps the bar from also activating it after a long press; activating through the
    // shell closes its selection and grabs first, as a keyboard choice does.
    static gboolean on_release(GtkWidget* widget, GdkEventButton* event, gpointer) {
        if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
        GtkWidget* shell = gtk_widget_get_parent(widget);
        if (!GTK_IS_MENU_SHELL(shell)) return FALSE;
        GtkAllocation area;
        gtk_widget_get_allocation(widget, &area);
        const bool inside =
            event->x >= 0 && event->y >= 0 && event->x < area.width && event->y < area.height;
        if (!inside || !gtk_widget_is_sensitive(widget)) return FALSE;
        gtk_menu_shell_activate_item(GTK_MENU_SHELL(shell), widget, TRUE);
        return TRUE;
    }

    static void on_destroy(GtkWidget* widget, gpointer data) {
        auto& widgets = static_cast<BarItem*>(data)->widgets_;
        widgets.erase(std::remove(widgets.begin(), widgets.end(), widget), widgets.end());
    }

    void sync_checks() {
        // Setting a check item activates it; that must not read as the user's click.
        syncing_ = true;
        for (GtkWidget* widget : widgets_) {
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked_);
        }
        syncing_ = false;
    }

    const std::string id_;
    const std::string text_;
    const bool is_check_;
    // Written on the UI thread, read from any thread.
    std::atomic<bool> enabled_;
    std::atomic<bool> checked_;
    UiThread& ui_;
    std::function<void(const std::string&)> on_activate_;
    std::vector<GtkWidget*> widgets_;  // UI thread only
    bool syncing_ = false;             // UI thread only
};

}  // namespace

Menu build_menu(const std::vector<MenuItemSpec>& items, UiThread& ui,
                std::function<void(const std::string& id)> on_activate) {
    Menu menu;
    std::set<std::string> seen;
    for (const auto& item : items) {
        if (item.id.empty()) throw Error("a menu item needs an identifier");
        if (item.text.empty()) throw Error("menu item " + item.id + " needs a text");
        if (!seen.insert(item.id).second) throw Error("menu item " + item.id + " appears twice");
        menu.items.push_back(std::make_shared<BarItem>(item, ui, on_activate));
    }
    return menu;
}

void fill_menu_bar(GtkMenuShell* bar, const Menu& menu) {
    GList* old = gtk_container_get_children(GTK_CONTAINER(bar));
    for (GList* child = old; child; child = child->next)
        gtk_widget_destroy(GTK_WIDGET(child->data));
    g_list_free(old);
    for (const auto& item : menu.items) {
        auto* ours = dynamic_cast<BarItem*>(item.get());
        if (!ours) continue;  // not built by this backend: nothing to show
        GtkWidget* widget = ours->make_widget();
        gtk_menu_shell_append(bar, widget);
        gtk_widget_show(widget);
    }
}

}  // namespace qyn::desktop::gtk
