// The one way other threads reach the UI thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qyn::desktop::gtk {

class UiThread {
   public:
    /// Binds to the calling thread, which runs the GLib default main context.
    UiThread();

    bool is_current() const { return std::this_thread::get_id() == ui_thread_; }

    /// Runs work on the UI thread and waits for it; an exception it throws is rethrown here.
    /// Once the loop has ended the work is dropped and this returns at once, so that a
    /// thread that outlives the loop can never wait for a UI thread that will not answer.
    void run(const std::function<void()>& work) const;

    /// Queues work for the UI thread and returns at once, even on the UI thread itself. Work
    /// queued here and by run() is done in the order it was queued; work still queued when the
    /// loop ends is dropped, and an exception it throws is dropped too: nobody waits for it.
    void post(std::function<void()> work) const;

    /// Called on the UI thread when the loop has ended: wakes every waiting caller.
    void close();

   private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool closed = false;
    };
    struct Task;
    /// Hands the task to the UI thread's loop; false once the loop has ended.
    bool queue(const std::shared_ptr<Task>& task) const;
    static int dispatch(void* task);

    std::thread::id ui_thread_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace qyn::desktop::gtk
