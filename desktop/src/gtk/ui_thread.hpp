// The one way other threads reach the UI thread.
#pragma once

#include <condition_variable>
#include <deque>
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

    /// Queues work for the UI thread and returns at once, even on the UI thread itself. The UI
    /// thread takes it up within post_batching_ms, together with everything posted meanwhile, or
    /// sooner with the next run(). Work queued here and by run() is done in the order it was
    /// queued; work still queued when the loop ends is dropped, and an exception it throws is
    /// dropped too: nobody waits for it.
    void post(std::function<void()> work) const;

    /// Why posted work may wait a moment: what is posted comes in bursts (a restart announces
    /// "starting" and, a few milliseconds later, "running"), and every pass of the UI thread
    /// wakes the pages too. One pass per burst, after the next server has loaded, leaves the
    /// processor to that server while it starts.
    static constexpr int post_batching_ms = 8;

    /// Called on the UI thread when the loop has ended: wakes every waiting caller.
    void close();

   private:
    struct Task;
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool closed = false;
        std::deque<std::shared_ptr<Task>> queued;
        bool pass_soon = false;   // an idle source will take the queue up
        bool pass_later = false;  // a timeout source will
    };
    /// Hands the task to the UI thread's loop, which takes it up at its next idle moment or,
    /// when it may wait, within post_batching_ms; false once the loop has ended.
    bool queue(std::shared_ptr<Task> task, bool may_wait) const;
    /// A pass of the UI thread, soon or later: does every task queued so far, in order.
    struct Pass {
        std::shared_ptr<Shared> shared;  // held until the source is dispatched or dropped
        bool later;
    };
    static int pass(void* pass);
    static void take_up(Shared& shared);

    std::thread::id ui_thread_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace qyn::desktop::gtk
