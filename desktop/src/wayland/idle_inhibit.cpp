#include "wayland/idle_inhibit.hpp"

#include <gdk/gdkwayland.h>
#include <wayland-client.h>

#include <cstring>
#include <unordered_map>

#include "idle-inhibit-unstable-v1-client-protocol.h"

namespace qyn::desktop::wayland {
namespace {

struct Lookup {
    zwp_idle_inhibit_manager_v1* manager = nullptr;
    wl_registry* registry = nullptr;
};

void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* lookup = static_cast<Lookup*>(data);
    if (std::strcmp(interface, zwp_idle_inhibit_manager_v1_interface.name) == 0) {
        lookup->manager = static_cast<zwp_idle_inhibit_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_idle_inhibit_manager_v1_interface, 1));
    }
}

void global_remove(void*, wl_registry*, uint32_t) {}

constexpr wl_registry_listener registry_listener = {global, global_remove};

/// The compositor's inhibit manager, asked once per connection (UI thread); nullptr when it
/// has none. The question goes through a queue of its own, so that no event meant for GDK is
/// handled here.
zwp_idle_inhibit_manager_v1* inhibit_manager(wl_display* display) {
    static std::unordered_map<wl_display*, zwp_idle_inhibit_manager_v1*> managers;
    if (auto found = managers.find(display); found != managers.end()) return found->second;
    Lookup lookup;
    wl_event_queue* queue = wl_display_create_queue(display);
    auto* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), queue);
    lookup.registry = wl_display_get_registry(wrapped);
    wl_registry_add_listener(lookup.registry, &registry_listener, &lookup);
    wl_display_roundtrip_queue(display, queue);
    wl_registry_destroy(lookup.registry);
    wl_proxy_wrapper_destroy(wrapped);
    // The manager lives on for the connection's life; its requests need no queue of ours.
    if (lookup.manager) wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(lookup.manager), nullptr);
    wl_event_queue_destroy(queue);
    managers.emplace(display, lookup.manager);
    return lookup.manager;
}

}  // namespace

IdleInhibitor::IdleInhibitor(GtkWidget* window) {
#ifdef GDK_WINDOWING_WAYLAND
    GdkWindow* native = gtk_widget_get_window(window);
    if (!native || !GDK_IS_WAYLAND_WINDOW(native)) return;
    wl_display* display = gdk_wayland_display_get_wl_display(gdk_window_get_display(native));
    wl_surface* surface = gdk_wayland_window_get_wl_surface(native);
    zwp_idle_inhibit_manager_v1* manager = inhibit_manager(display);
    if (!manager || !surface) return;
    inhibitor_ = zwp_idle_inhibit_manager_v1_create_inhibitor(manager, surface);
    wl_display_flush(display);
#else
    (void)window;
#endif
}

IdleInhibitor::~IdleInhibitor() {
    if (inhibitor_) zwp_idle_inhibitor_v1_destroy(inhibitor_);
}

}  // namespace qyn::desktop::wayland
