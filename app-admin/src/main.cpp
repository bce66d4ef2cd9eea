#include "qyn/shell/entry.hpp"

int main() {
    return qyn::run_entry(qyn::Role::admin);
}
