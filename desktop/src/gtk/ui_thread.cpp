#include "gtk/ui_thread.hpp"

#include <glib.h>

#include <exception>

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
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->closed) return;
    }
    // GLib owns one reference until the source is dispatched or dropped.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT, &UiThread::dispatch, new std::shared_ptr<Task>(task),
        [](void* holder) { delete static_cast<std::shared_ptr<Task>*>(holder); });

    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return task->done || shared_->closed; });
    if (task->done && task->failure) std::rethrow_exception(task->failure);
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
