#include <fstream>
#include <string>

#include "process_support.hpp"

namespace qyn::test {

bool process_running(os::ProcessId id) {
    std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto after_name = text.rfind(')');
    return after_name != std::string::npos && text.size() > after_name + 2 &&
           text[after_name + 2] != 'Z' && text[after_name + 2] != 'X';
}

}  // namespace qyn::test
