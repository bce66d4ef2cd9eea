// Percent-encoding as browsers read it.
#pragma once

#include <string>
#include <string_view>

namespace qyn {

/// The value of a hexadecimal digit of either case, or -1.
int hex_digit_value(char c);

/// Decodes every "%" followed by two hexadecimal digits into its byte; a "%" without two
/// digits after it stays as it is, as a browser leaves it.
std::string percent_decode(std::string_view text);

}  // namespace qyn
