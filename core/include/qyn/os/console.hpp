// The shell's own standard output and error, as an echo of the server's output that never
// waits for whoever reads them.
#pragma once

#include <string_view>

namespace qyn::os {

enum class ConsoleStream { output, error };

/// Writes as much of the bytes as the stream takes at once and drops the rest, so that a
/// console nobody reads, a full pipe or a terminal whose output is stopped (Ctrl+S) never
/// holds the caller back. After a cut line, the next echo starts on a fresh line.
void echo_to_console(ConsoleStream stream, std::string_view bytes);

}  // namespace qyn::os
