// The one thing a part that only reports needs of the application: a way to send the pages an
// event.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace qyn::desktop {

class EventSink {
   public:
    virtual ~EventSink() = default;

    /// Sends an event to every page of every window without waiting for the UI thread: events
    /// arrive within a few milliseconds, in the order they were sent, after work
    /// run_on_ui_thread was given before them and before work it is given after them.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

}  // namespace qyn::desktop
