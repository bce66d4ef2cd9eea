#include "gtk/stay_awake.hpp"

#include <utility>

#include "gtk/gobject_ptr.hpp"
#include "gtk/guard.hpp"
#include "x11/screen_saver.hpp"

namespace qyn::desktop::gtk {
namespace {

constexpr const char* service = "org.freedesktop.ScreenSaver";
constexpr const char* object_path = "/org/freedesktop/ScreenSaver";
constexpr const char* reason = "Showing the shop's display full screen";
constexpr int call_timeout_ms = 5000;

/// The session bus's address, when the session has one. Not GLib's own search: without an
/// address it would start a bus daemon of its own through X11, which would outlive us.
std::optional<std::string> session_bus_address() {
    if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
        return address;
    }
    GCharPtr socket(g_build_filename(g_get_user_runtime_dir(), "bus", nullptr));
    if (g_file_test(socket.get(), G_FILE_TEST_EXISTS)) {
        return std::string("unix:path=") + socket.get();
    }
    return std::nullopt;
}

}  // namespace

struct StayAwake::Session {
    std::string application_name;
    bool wanted = false;       // the screen is to be held on
    bool connecting = false;   // the connection is being made
    bool unreachable = false;  // no session bus, or it would not have us
    bool asking = false;       // an Inhibit call waits for its answer
    GObjectPtr<GDBusConnection> bus;
    std::optional<std::uint32_t> cookie;  // the service holds the screen on for us

    /// Asks the service to hold the screen on; the answer comes to inhibited().
    static void ask(const std::shared_ptr<Session>& session) {
        session->asking = true;
        g_dbus_connection_call(session->bus.get(), service, object_path, service, "Inhibit",
                               g_variant_new("(ss)", session->application_name.c_str(), reason),
                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                               call_timeout_ms, nullptr, &StayAwake::inhibited,
                               new std::weak_ptr<Session>(session));
    }

    void let_go() {
        if (!cookie || !bus) return;
        g_dbus_connection_call(bus.get(), service, object_path, service, "UnInhibit",
                               g_variant_new("(u)", *std::exchange(cookie, std::nullopt)), nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, call_timeout_ms, nullptr, nullptr,
                               nullptr);
    }
};

StayAwake::StayAwake(std::string application_name) : session_(std::make_shared<Session>()) {
    session_->application_name = std::move(application_name);
}

StayAwake::~StayAwake() {
    hold(false);
    // The last word must reach the service before the process ends.
    if (session_->bus) g_dbus_connection_flush_sync(session_->bus.get(), nullptr, nullptr);
}

void StayAwake::hold(bool awake) {
    if (std::exchange(held_, awake) == awake) return;
    x11::suspend_screen_saver(awake);
    session_->wanted = awake;
    if (awake) {
        ask_session();
    } else {
        session_->let_go();
    }
}

void StayAwake::ask_session() {
    Session& session = *session_;
    if (session.unreachable || session.connecting || session.asking || session.cookie) return;
    if (!session.bus) {
        const auto address = session_bus_address();
        if (!address) {
            session.unreachable = true;
            return;
        }
        session.connecting = true;
        g_dbus_connection_new_for_address(
            address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &StayAwake::connected, new std::weak_ptr<Session>(session_));
        return;
    }
    Session::ask(session_);
}

void StayAwake::connected(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<Session>> weak(static_cast<std::weak_ptr<Session>*>(data));
    GErrorPtr error;
    GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_finish(result, error.out()));
    const auto session = weak->lock();
    if (!session) return;
    guarded("connecting to the session bus", [&] {
        session->connecting = false;
        if (!bus) {
            session->unreachable = true;
            return;
        }
        // The connection is ours alone: it must not end the process when the bus goes away.
        g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
        session->bus = std::move(bus);
        if (session->wanted) Session::ask(session);
    });
}

void StayAwake::inhibited(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<Session>> weak(static_cast<std::weak_ptr<Session>*>(data));
    GErrorPtr error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    const auto session = weak->lock();
    guarded("holding the screen saver off", [&] {
        if (!reply) {
            // No screen saver service in this session (a kiosk's bare compositor): X11's
            // suspension, where there is X11, is all there is.
            if (session) session->asking = false;
            return;
        }
        std::uint32_t cookie = 0;
        g_variant_get(reply, "(u)", &cookie);
        g_variant_unref(reply);
        if (!session) return;
        session->asking = false;
        session->cookie = cookie;
        // Full screen may have ended while the service was answering.
        if (!session->wanted) session->let_go();
    });
}

}  // namespace qyn::desktop::gtk
