// The fence between C callbacks and C++: nothing thrown may unwind into GLib, GTK or WebKit.
#pragma once

#include <cstdio>
#include <exception>
#include <utility>

namespace qyn::desktop::gtk {

/// Runs work; an exception is reported on standard error with where it happened and
/// swallowed, because unwinding through a C frame is undefined behaviour.
template <class Work>
void guarded(const char* where, Work&& work) noexcept {
    try {
        std::forward<Work>(work)();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qyn: %s failed: %s\n", where, error.what());
    } catch (...) {
        std::fprintf(stderr, "qyn: %s failed with an unknown exception\n", where);
    }
}

}  // namespace qyn::desktop::gtk
