#include "gtk/ui_thread.hpp"

#include <glib.h>

#include <exception>
#include <utility>

namespace qyn::desktop::gtk {

struct UiThread::Task {
    std::shared_ptr<Shared> shared;
    std::function<void()> work;
    bool done = false;
    std::exception_ptr failure;
};

UiThread::UiThread() : ui_thread_(std::this_thread::get_id()) {}

void UiThread::run(const std::function<void()>& work) const {
    if (is_current()) {
        work();
        return;
    }
    auto task = std::make_shared<Task>(Task{shared_, work, false, nullptr});
    if (!queue(task)) return;
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return task->done || shared_->closed; });
    if (task->done && task->failure) std::rethrow_exception(task->failure);
}

void UiThread::post(std::function<void()> work) const {
    queue(std::make_shared<Task>(Task{shared_, std::move(work), false, nullptr}));
}

bool UiThread::queue(const std::shared_ptr<Task>& task) const {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->closed) return false;
    }
    // An idle source of the default priority, dispatched after those queued before it (and
    // never called right here, as g_main_context_invoke would on the UI thread). GLib owns one
    // reference to the task until the source is dispatched or dropped.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &UiThread::dispatch, new std::shared_ptr<Task>(task),
                          [](void* holder) { delete static_cast<std::shared_ptr<Task>*>(holder); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
    return true;
}

int UiThread::dispatch(void* holder) {
    auto& task = *static_cast<std::shared_ptr<Task>*>(holder);
    {
        // The caller stopped waiting when the loop ended; its work may refer to its stack.
        std::lock_guard lock(task->shared->mutex);
        if (task->shared->closed) return G_SOURCE_REMOVE;
    }
    std::exception_ptr failure;
    try {
        task->work();
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(task->shared->mutex);
        task->failure = failure;
        task->done = true;
    }
    task->shared->changed.notify_all();
    return G_SOURCE_REMOVE;
}

void UiThread::close() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
    }
    shared_->changed.notify_all();
}

}  // namespace qyn::desktop::gtk
