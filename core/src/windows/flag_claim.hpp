// A process-wide flag held for the length of one action.
#pragma once

#include <atomic>

namespace qyn {

/// Claims the flag if it is clear and clears it again on destruction. A request that finds
/// the flag set is dropped, not queued: a second click or key press while the first is still
/// at work would otherwise open a second window or undo the first toggle.
class FlagClaim {
   public:
    explicit FlagClaim(std::atomic<bool>& flag) : flag_(flag), claimed_(!flag.exchange(true)) {}
    ~FlagClaim() {
        if (claimed_) flag_.store(false);
    }
    FlagClaim(const FlagClaim&) = delete;
    FlagClaim& operator=(const FlagClaim&) = delete;

    bool claimed() const { return claimed_; }

   private:
    std::atomic<bool>& flag_;
    bool claimed_;
};

}  // namespace qyn
