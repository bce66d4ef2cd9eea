// What the three executables share: build the packaged configuration, run the shell.
#pragma once

#include "qyn/config/role.hpp"
#include "qyn/desktop/application.hpp"

namespace qyn {

/// The packaged configuration generated at build time; throws when it cannot be built.
desktop::Context generate_context();

/// Runs the shell for a role until its last window closed, then ends the process.
[[noreturn]] void run_shell(Role role, const desktop::Context& context);

/// An executable's whole main: builds the configuration on a thread with an 8 MiB stack
/// and hands it to run_shell.
int run_entry(Role role);

}  // namespace qyn
