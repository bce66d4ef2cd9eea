// Background threads that are joined, never detached: their owner decides when they must be
// gone, so no thread outlives what it uses.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace qyn {

class Workers {
   public:
    Workers() = default;
    /// Joins every thread, as close_and_join.
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    /// Runs work on a thread of its own. False, and nothing runs, once the set is closed or
    /// when no thread can be made. Work must not let an exception escape.
    bool start(std::function<void()> work);

    /// Takes no more work and waits for every thread started so far, including threads that
    /// work started meanwhile. The owner makes running work end first (wakes sleepers, ends
    /// the child processes they wait for, cancels dialogs). Never called from one of the set's
    /// own threads, which would wait for itself.
    void close_and_join();

    /// Whether close_and_join has begun: long work polls this to end early (a download at
    /// the application's exit).
    bool closing() const;

    /// Threads started and not yet joined; for tests.
    std::size_t running() const;

   private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<bool> done;  // written under mutex_
    };
    void join_finished_locked();

    mutable std::mutex mutex_;
    bool closed_ = false;
    std::list<Worker> workers_;
};

}  // namespace qyn
