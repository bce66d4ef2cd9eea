#include "qyn/windows/server_pages.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "qyn/base/url.hpp"
#include "qyn/config/local_server.hpp"
#include "qyn/config/shell_config.hpp"
#include "qyn/supervision/app_state.hpp"
#include "qyn/supervision/supervisor.hpp"
#include "qyn/windows/tv_window.hpp"

namespace qyn {
namespace {

bool same_origin(const Url& a, const Url& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::shared_ptr<ServerSupervisor> supervisor_of(const desktop::App& app) {
    auto state = app.find_state<AppState>();
    return state && state->role == Role::admin ? state->supervisor : nullptr;
}

}  // namespace

std::optional<std::string> health_route_of(std::string_view page_url,
                                           std::string_view server_address) {
    auto page = parse_url(page_url);
    if (!page || (page->scheme != "http" && page->scheme != "https")) return std::nullopt;
    while (server_address.ends_with('/')) server_address.remove_suffix(1);
    // The route is put after the address as the start page does when it probes it.
    auto route = parse_url(std::string(server_address) + std::string(health_route_path));
    if (!route || !same_origin(*page, *route)) return std::nullopt;
    return route->serialize();
}

bool is_healthy_answer(int status, std::string_view body) {
    if (status < 200 || status > 299) return false;
    const auto answer = nlohmann::json::parse(body, nullptr, false);
    if (!answer.is_object()) return false;
    const auto service = answer.find("service");
    return service != answer.end() && service->is_string() &&
           service->get_ref<const std::string&>() == server_identity;
}

std::string waiting_page_state(SupervisorStatus status) {
    if (status == SupervisorStatus::backoff || status == SupervisorStatus::stopped) {
        return std::string(to_text(status));
    }
    return {};
}

desktop::ServerPages server_pages(std::function<std::optional<std::string>()> server_address,
                                  std::shared_ptr<ServerSupervisor> supervisor) {
    desktop::ServerPages pages;
    pages.waiting_page = std::string(desktop::asset_origin) + std::string(waiting_page_path);
    pages.health_route = [server_address = std::move(server_address)](const std::string& url) {
        const auto address = server_address();
        return address ? health_route_of(url, *address) : std::nullopt;
    };
    pages.is_healthy = is_healthy_answer;
    if (supervisor) {
        pages.state = [supervisor = std::move(supervisor)] {
            return waiting_page_state(supervisor->status());
        };
    }
    return pages;
}

desktop::ServerPages main_window_server_pages(desktop::App& app, Role role) {
    if (role == Role::admin) {
        return server_pages([] { return std::optional<std::string>(local_server_address); },
                            supervisor_of(app));
    }
    return server_pages([identifier = app.context().identifier]() -> std::optional<std::string> {
        auto saved = load_shell_config(identifier).serverUrl;
        if (!saved || saved->empty()) return std::nullopt;
        return saved;
    });
}

desktop::ServerPages tv_window_server_pages(desktop::App& app) {
    const std::string identifier = app.context().identifier;
    auto address = [identifier] {
        return std::optional<std::string>(
            tv_server_address(load_shell_config(identifier).serverUrl));
    };
    desktop::ServerPages pages = server_pages(address, supervisor_of(app));
    if (pages.state) {
        pages.state = [address, supervised = std::move(pages.state)] {
            return *address() == local_server_address ? supervised() : std::string();
        };
    }
    return pages;
}

}  // namespace qyn
