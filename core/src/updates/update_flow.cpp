#include "qyn/updates/update_flow.hpp"

#include <atomic>
#include <exception>
#include <optional>

#include "qyn/base/workers.hpp"
#include "qyn/desktop/updater.hpp"
#include "qyn/supervision/app_state.hpp"
#include "qyn/updates/progress_window.hpp"
#include "qyn/windows/main_window.hpp"

namespace qyn {
namespace {

constexpr std::string_view unreachable_text =
    "Could not reach the update server. Check the internet connection and try again. "
    "Contact QYN support.";
constexpr std::string_view failed_text =
    "The update could not be downloaded or verified. No changes were made. Contact QYN support.";

std::atomic<bool> flow_busy{false};

// A role's program as the user knows it: by its window's title, which its menu entry shares.
std::string program_name(const std::string& executable) {
    for (Role role : {Role::admin, Role::client, Role::tv}) {
        if (executable == "qyn-" + std::string(to_text(role))) {
            return std::string(main_window_look(role).title);
        }
    }
    return executable;
}

// "QYN TV", "QYN Client and QYN TV", "QYN Admin, QYN Client and QYN TV".
std::string program_list(const std::vector<std::string>& executables) {
    std::string list;
    for (std::size_t i = 0; i < executables.size(); ++i) {
        if (i > 0) list += i + 1 == executables.size() ? " and " : ", ";
        list += program_name(executables[i]);
    }
    return list;
}

std::string in_use_text(const std::vector<std::string>& executables) {
    const std::string programs = program_list(executables);
    return "The update cannot be installed while " + programs +
           (executables.size() == 1 ? " is" : " are") + " open. Close " + programs +
           ", then check for updates again.";
}

// The lines that open the offer and the package manager's message alike, the empty one included.
std::string versions_text(std::string_view offered_version, std::string_view installed_version) {
    return "Update available: v" + std::string(offered_version) + "\nInstalled: v" +
           std::string(installed_version) + "\n\n";
}

std::string package_manager_text(std::string_view offered_version,
                                 std::string_view installed_version) {
    return versions_text(offered_version, installed_version) +
           "This copy of QYN is installed through the system's package manager. Install the new "
           "version the same way, or ask whoever looks after this computer.";
}

// What a failure after "Install now" tells the user: other programs in the way are named, so
// that closing them is all it takes; anything else is the one failure message.
void tell_not_installed(desktop::App& app, const std::exception& failure) {
    if (const auto* in_use = dynamic_cast<const desktop::InstalledFolderInUse*>(&failure)) {
        app.message(desktop::MessageKind::warning, in_use_text(in_use->programs()));
    } else {
        app.message(desktop::MessageKind::error, std::string(failed_text));
    }
}

class BusyRelease {
   public:
    ~BusyRelease() { flow_busy.store(false); }
};

desktop::UpdaterSettings updater_settings(desktop::App& app, Role role) {
    const auto& context = app.context();
    desktop::UpdaterSettings settings;
    settings.endpoint = context.update_endpoint;
    settings.public_key = context.update_public_key;
    settings.current_version = context.version;
    if (role == Role::admin) {
        // The installer replaces the server's files: its process tree must be gone first.
        settings.before_exit = [&app] { app.state<AppState>()->supervisor->stop(); };
    }
    settings.exit_application = [&app] { app.exit(); };
    // The application waits for this thread when it ends; a request must not hold it up.
    settings.cancelled = [workers = app.state<Workers>()] { return workers->closing(); };
    return settings;
}

void install(desktop::App& app, const desktop::Updater& updater, const desktop::Update& update) {
    // Refused before the progress window opens: a refusal is not a download.
    try {
        updater.check_installable();
    } catch (const std::exception& failure) {
        tell_not_installed(app, failure);
        return;
    }
    auto window = open_progress_window(app);
    ProgressPainter painter;
    try {
        updater.download_and_install(
            update,
            [&](std::uint64_t chunk_length, std::optional<std::uint64_t> total) {
                painter.paint(window.get(), chunk_length, total);
            },
            [&] { close_progress_window(window); });
    } catch (const std::exception& failure) {
        close_progress_window(window);
        tell_not_installed(app, failure);
    }
}

void run_flow(desktop::App& app, Role role) {
    const std::string installed = app.context().version;

    // Everything up to the offer, from the setup of the updater to an unreadable answer, is
    // reported with the one "could not reach" text.
    std::unique_ptr<desktop::Updater> updater;
    std::optional<desktop::Update> update;
    try {
        updater = app.updater(updater_settings(app, role));
        update = updater->check();
    } catch (const std::exception&) {
        app.message(desktop::MessageKind::warning, std::string(unreachable_text));
        return;
    }
    if (!update) {
        app.message(desktop::MessageKind::info, "You're up to date. (v" + installed + ")");
        return;
    }
    // The package manager keeps this copy: "Install now" could only fail.
    if (updater->installed_by_package_manager()) {
        app.message(desktop::MessageKind::info, package_manager_text(update->version, installed));
        return;
    }
    if (!app.ask(update_offer_text(update->version, installed), "Install now", "Later")) return;
    install(app, *updater, *update);
}

}  // namespace

std::string update_offer_text(std::string_view offered_version,
                              std::string_view installed_version) {
    return versions_text(offered_version, installed_version) +
           "The app will close, install, and reopen itself. If it does not reopen on its own, "
           "start it again.";
}

void run_update_flow(desktop::App& app, Role role) {
    try {
        run_flow(app, role);
    } catch (...) {
        // A message box that could not be shown: there is nobody left to tell.
    }
}

void start_update_flow(desktop::App& app, Role role) {
    if (flow_busy.exchange(true)) return;
    const bool started = app.state<Workers>()->start([&app, role] {
        BusyRelease release;
        run_update_flow(app, role);
    });
    if (!started) flow_busy.store(false);
}

bool update_flow_running() {
    return flow_busy.load();
}

}  // namespace qyn
