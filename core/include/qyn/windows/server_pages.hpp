// Which pages in the shell's windows are the shop server's, and how the shell tells that the
// server is back after one of them could not be loaded (see desktop::ServerPages).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qyn/config/role.hpp"
#include "qyn/desktop/application.hpp"
#include "qyn/supervision/lifecycle.hpp"

namespace qyn {

class ServerSupervisor;

/// The shop server's health route below its address, and the identity its answer carries.
inline constexpr std::string_view health_route_path = "/api/health";
inline constexpr std::string_view server_identity = "qyn-shop-server";

/// The shell's own page that stands in for a server page that could not be loaded.
inline constexpr std::string_view waiting_page_path = "/waiting.html";

/// The health route of the server at the address, for one of its pages (an http or https page
/// of the same origin); nothing for any other page or for an address that does not parse.
std::optional<std::string> health_route_of(std::string_view page_url,
                                           std::string_view server_address);

/// Whether the health route's answer says that the shop server is up, as the start page judges
/// it "healthy": a 2xx status and a JSON body whose `service` is the server's identity.
bool is_healthy_answer(int status, std::string_view body);

/// What the waiting page adds about a server the shell supervises: "backoff" while it waits to
/// start it again, "stopped" once it has given up; nothing otherwise.
std::string waiting_page_state(SupervisorStatus status);

/// The server pages of a window whose server is wherever server_address says at each use
/// (nothing: no server saved yet), with the supervisor's state on the waiting page when the
/// shell runs that server itself.
desktop::ServerPages server_pages(std::function<std::optional<std::string>()> server_address,
                                  std::shared_ptr<ServerSupervisor> supervisor = nullptr);

/// The main window's: the admin shell's own server, or the address saved on other roles.
desktop::ServerPages main_window_server_pages(desktop::App& app, Role role);

/// The admin shell's TV window's: the address its TV page comes from. The supervisor's state
/// shows only while that is the shell's own server.
desktop::ServerPages tv_window_server_pages(desktop::App& app);

}  // namespace qyn
