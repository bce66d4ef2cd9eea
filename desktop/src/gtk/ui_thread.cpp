#include "gtk/ui_thread.hpp"

#include <glib.h>

#include <exception>
#include <utility>

namespace qyn::desktop::gtk {

struct UiThread::Task {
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
    auto task = std::make_shared<Task>(Task{work, false, nullptr});
    if (!queue(task, false)) return;
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return task->done || shared_->closed; });
    if (task->done && task->failure) std::rethrow_exception(task->failure);
}

void UiThread::post(std::function<void()> work) const {
    queue(std::make_shared<Task>(Task{std::move(work), false, nullptr}), true);
}

bool UiThread::queue(std::shared_ptr<Task> task, bool may_wait) const {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return false;
    shared_->queued.push_back(std::move(task));
    // A pass already on its way takes this task up too; a pass that comes later finds the
    // queue empty and does nothing.
    if (shared_->pass_soon || (may_wait && shared_->pass_later)) return true;
    // Sources of the default priority, dispatched after those attached before them (and
    // never called right here, as g_main_context_invoke would on the UI thread). Each holds
    // the shared state until it is dispatched or dropped.
    GSource* source = may_wait ? g_timeout_source_new(post_batching_ms) : g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &UiThread::pass, new Pass{shared_, may_wait},
                          [](void* pass) { delete static_cast<Pass*>(pass); });
    (may_wait ? shared_->pass_later : shared_->pass_soon) = true;
    g_source_attach(source, nullptr);
    g_source_unref(source);
    return true;
}

int UiThread::pass(void* data) {
    const Pass& pass = *static_cast<Pass*>(data);
    {
        std::lock_guard lock(pass.shared->mutex);
        (pass.later ? pass.shared->pass_later : pass.shared->pass_soon) = false;
    }
    take_up(*pass.shared);
    return G_SOURCE_REMOVE;
}

void UiThread::take_up(Shared& shared) {
    std::deque<std::shared_ptr<Task>> tasks;
    {
        std::lock_guard lock(shared.mutex);
        // The callers stopped waiting when the loop ended; their work may refer to their stacks.
        if (shared.closed) return;
        tasks.swap(shared.queued);
    }
    for (const auto& task : tasks) {
        std::exception_ptr failure;
        try {
            task->work();
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(shared.mutex);
            task->failure = failure;
            task->done = true;
        }
        shared.changed.notify_all();
    }
}

void UiThread::close() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
    }
    shared_->changed.notify_all();
}

}  // namespace qyn::desktop::gtk
