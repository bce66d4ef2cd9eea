#include "qyn/shell/entry.hpp"

int main(int argc, char** argv) {
    return qyn::run_entry(qyn::Role::tv, {argv + 1, argv + argc});
}
