#include "qyn/shell/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "qyn/base/system.hpp"
#include "qyn/os/thread.hpp"

namespace qyn {
namespace {

constexpr size_t context_stack_size = 8 * 1024 * 1024;

std::optional<desktop::Context> build_context() {
    try {
        return generate_context();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "the generated context failed during creation: %s\n", error.what());
        return std::nullopt;
    }
}

}  // namespace

int run_entry(Role role, const std::vector<std::string>& arguments) {
    ensure_standard_descriptors();
    StartOptions options;
    if (role == Role::tv) {
        auto read = read_tv_start_options(arguments);
        if (!read) {
            std::fprintf(stderr, "qyn-tv: %s\n", read.error().c_str());
            std::exit(2);
        }
        options = read.value();
    }
    std::optional<desktop::Context> context;
    if (!os::run_on_thread_with_stack(context_stack_size, [&] { context = build_context(); })) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    if (!context) std::exit(101);
    run_shell(role, *context, options);
}

}  // namespace qyn
