// A one-shot timer on the UI thread's main loop that belongs to an object: it is removed when
// the object goes, so its work never runs on an owner that is gone.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <utility>

#include "gtk/guard.hpp"

namespace qyn::desktop::gtk {

class Timeout {
   public:
    Timeout() = default;
    Timeout(const Timeout&) = delete;
    Timeout& operator=(const Timeout&) = delete;
    ~Timeout() { cancel(); }

    /// Runs the work once after the delay, in place of any work still pending. UI thread only.
    void start(std::chrono::milliseconds delay, std::function<void()> work,
               int priority = G_PRIORITY_DEFAULT) {
        cancel();
        work_ = std::move(work);
        source_ = g_timeout_add_full(priority, static_cast<guint>(delay.count()), &Timeout::fire,
                                     this, nullptr);
    }

    void cancel() {
        if (source_ != 0) g_source_remove(std::exchange(source_, 0));
        work_ = nullptr;
    }

    bool pending() const { return source_ != 0; }

   private:
    static gboolean fire(gpointer data) {
        auto* self = static_cast<Timeout*>(data);
        self->source_ = 0;
        // Taken out first: the work may start this timer again.
        const std::function<void()> work = std::exchange(self->work_, nullptr);
        guarded("a timer", work);
        return G_SOURCE_REMOVE;
    }

    guint source_ = 0;
    std::function<void()> work_;
};

}  // namespace qyn::desktop::gtk
