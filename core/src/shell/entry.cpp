#include "qyn/shell/entry.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "qyn/base/system.hpp"

namespace qyn {
namespace {

constexpr size_t context_stack_size = 8 * 1024 * 1024;

struct ContextBuild {
    std::optional<desktop::Context> context;
};

void* build_context(void* raw) {
    auto* build = static_cast<ContextBuild*>(raw);
    try {
        build->context = generate_context();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "the generated context failed during creation: %s\n", error.what());
    }
    return nullptr;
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
    ContextBuild build;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_size);
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, &build_context, &build);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    pthread_join(thread, nullptr);
    if (!build.context) std::exit(101);
    run_shell(role, *build.context, options);
}

}  // namespace qyn
