#pragma once

#include <string_view>

namespace qyn {

/// The admin shell's own shop server: where its start page connects, and the address the TV
/// window and the diagnostics report use when no other was saved.
inline constexpr std::string_view local_server_address = "http://127.0.0.1:4200";

}  // namespace qyn
