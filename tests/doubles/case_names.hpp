// Names for the cases of a parameterised test whose table has no name column: the row's number
// and its text, as far as a test name can hold it. ctest names each case by its name; without
// one it shows the case's bytes, pointers included, which change with every build.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace qyn::test {

inline std::string case_name(std::size_t row, std::string_view text) {
    std::string name = "row" + std::to_string(row);
    if (!text.empty()) name += '_';
    for (const char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

}  // namespace qyn::test
