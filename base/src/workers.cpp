#include "qyn/base/workers.hpp"

#include <system_error>
#include <utility>

namespace qyn {

Workers::~Workers() {
    close_and_join();
}

bool Workers::start(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // Threads that have ended are joined here, so a long run does not pile them up.
    join_finished_locked();
    auto done = std::make_shared<bool>(false);
    try {
        workers_.push_back(Worker{std::thread([this, work = std::move(work), done] {
                                      work();
                                      std::lock_guard finished(mutex_);
                                      *done = true;
                                  }),
                                  done});
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void Workers::join_finished_locked() {
    for (auto worker = workers_.begin(); worker != workers_.end();) {
        if (*worker->done) {
            // It has left its work and is only returning: the join is immediate.
            worker->thread.join();
            worker = workers_.erase(worker);
        } else {
            ++worker;
        }
    }
}

void Workers::close_and_join() {
    std::list<Worker> joining;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;  // from here on start() adds nothing, so one round joins them all
        joining.swap(workers_);
    }
    // Joined without the lock, which a thread takes to report its end.
    for (Worker& worker : joining) worker.thread.join();
}

bool Workers::closing() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t Workers::running() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

}  // namespace qyn
