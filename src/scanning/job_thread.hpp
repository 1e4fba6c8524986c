// What the scan and the write jobs share: the thread a job runs on, the pacing of its progress
// events, and the sink that hands its events to the window.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/app_handle.hpp"
#include "platform/error.hpp"
#include "platform/fatal.hpp"
#include "platform/json.hpp"

namespace tamrel {

// A monotonic clock reading; tests give a job a clock of their own.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Lets an event through at most once per interval. Reads the clock exactly once per call.
class Throttle {
public:
    // With `start`, the first interval counts from it; without, the first `due` lets through.
    Throttle(std::chrono::nanoseconds interval, MonotonicClock clock,
             std::optional<std::chrono::steady_clock::time_point> start = std::nullopt)
        : interval_(interval), clock_(std::move(clock)), last_(start) {}

    // True, and the interval starts again, when at least the interval has passed.
    bool due() {
        const auto now = clock_();
        if (last_ && now - *last_ < interval_) return false;
        last_ = now;
        return true;
    }
    // An event that went out whatever the time: the interval starts again.
    void restart() { last_ = clock_(); }

private:
    std::chrono::nanoseconds interval_;
    MonotonicClock clock_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// A sink that broadcasts a job's events (progress first in the variant, the report second)
// through the shell; an event the window does not take is a fatal error.
template <typename Event>
std::function<void(const Event&)> window_sink(AppHandle& app, std::string_view (*name_of)(const Event&),
                                              Json (*payload_of)(const Event&)) {
    return [&app, name_of, payload_of](const Event& event) {
        const Json payload = payload_of(event);
        if (!app.emit(name_of(event), payload))
            fatal(std::string("Could not send ") + (event.index() == 0 ? "Progress" : "Done") + " " +
                  to_json_text(payload) + " to the webview: the window did not take the event");
    };
}

// Starts `body` on a detached thread with the given name (at most 15 bytes). Whatever escapes
// `body` is reported as a fatal error there. When no thread can be started: internal
// "{failure} ({reason})", and `body` never runs.
Result<void> start_job_thread(const char* name, std::string_view failure, std::function<void()> body);

}  // namespace tamrel
