// What the three executables share: build the packaged configuration, run the shell.
#pragma once

#include <string>
#include <vector>

#include "qyn/config/role.hpp"
#include "qyn/desktop/application.hpp"
#include "qyn/shell/start_options.hpp"

namespace qyn {

/// The packaged configuration generated at build time; throws when it cannot be built.
desktop::Context generate_context();

/// Runs the shell for a role until its last window closed, then ends the process.
[[noreturn]] void run_shell(Role role, const desktop::Context& context,
                            const StartOptions& options = {});

/// An executable's whole main: builds the configuration on a thread with an 8 MiB stack
/// and hands it to run_shell. Only the tv role reads its arguments (the program's name left
/// out); a command line it does not understand ends it with status 2 and a message.
int run_entry(Role role, const std::vector<std::string>& arguments = {});

}  // namespace qyn
