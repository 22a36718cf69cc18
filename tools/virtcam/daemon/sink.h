// SPDX-License-Identifier: MIT
// One output of the camera on a thread of its own: PNG files on request, and what else looks at
// the streams (the live view, a recording). A new output is a new Sink, not a thread of its own.
//
// A sink is started with a handshake: start() returns once its thread runs and the optional
// start callback has returned on it, or with that callback's error. It is then fed either way,
// or both:
//   - requests, served one at a time on the sink's thread in the order pushed; at most
//     `max_waiting` wait for the thread, and one past that is refused at once;
//   - ticks of a period (a stream's frame time): the render callback runs for tick 0 at once
//     and for tick n at start + n periods. Ticks that pass while the thread is busy (a render
//     or a request ran over) are skipped and counted as dropped, and so is a tick whose render
//     says it dropped its frame; the ticks go on from the clock, never catching up. Requests
//     waiting are served before the next tick. A render may also find nothing to do (a live
//     view whose viewers have no room for a frame): the sink is idle then, and ticks again
//     only once woken (wake()), from the clock; the ticks that pass meanwhile count as
//     nothing, neither rendered nor dropped. The period may change as the sink runs.
// request_stop() refuses every request still waiting (at once, on the caller's thread) and
// wakes the thread, which finishes what it does, runs the stop callback and ends; stop() does
// that and joins the thread. A sink may end itself so (a render that failed).
//
// Every request pushed gets exactly one of its two calls: served, or refused (the queue is
// full, or the sink is not running: not started, stopping or stopped).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tessra::virtcam {

class Sink {
public:
    using Clock = std::chrono::steady_clock;

    enum class Refusal {
        Full,    // `max_waiting` requests wait already
        Stopped, // the sink does not run (not started, stopping or stopped)
    };
    struct Request {
        std::function<void()> serve;         // on the sink's thread
        std::function<void(Refusal)> refuse; // on the thread that pushed it or stopped the sink
    };

    struct Options {
        std::string name = "virtcam-sink"; // the thread's name (its first 15 bytes)
        // The time between ticks; zero for a sink fed by requests alone.
        Clock::duration period = Clock::duration::zero();
        size_t max_waiting = 16; // requests waiting for the thread, at most
        // The ticks' clock; null for the steady clock. A test's own clock that it moves on
        // itself, followed by wake().
        std::function<Clock::time_point()> now;
    };
    // What a tick's render did: rendered its frame (true), dropped it (false), or found
    // nothing to render (idle()), which is not counted and leaves the sink idle until woken.
    class Outcome {
    public:
        Outcome(bool rendered) : kind_(rendered ? Kind::Rendered : Kind::Dropped) {} // implicit
        static Outcome idle() { return Outcome(Kind::Idle); }
        bool rendered() const { return kind_ == Kind::Rendered; }
        bool dropped() const { return kind_ == Kind::Dropped; }
        bool is_idle() const { return kind_ == Kind::Idle; }

    private:
        enum class Kind { Rendered, Dropped, Idle };
        explicit Outcome(Kind kind) : kind_(kind) {}
        Kind kind_;
    };
    struct Callbacks {
        std::function<bool(GError **)> start; // on the thread, first; false fails start()
        // A paced sink's tick, numbered from 0.
        std::function<Outcome(uint64_t tick)> render;
        std::function<void()> stop; // on the thread, last (when the start callback succeeded)
    };
    struct Counts {
        uint64_t rendered = 0; // ticks rendered
        uint64_t dropped = 0;  // ticks skipped or dropped by their render
        uint64_t served = 0;   // requests served
    };

    Sink(Options options, Callbacks callbacks);
    ~Sink(); // stops
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;

    // Starts the thread and returns once it runs; a sink starts once.
    bool start(GError **error);
    // Asks the thread to end and returns at once; from any thread, the sink's own too.
    void request_stop();
    // request_stop(), and joins the thread; idempotent; from any thread but the sink's own.
    void stop();
    // Queues `request`; false when it was refused (its refuse() has been called then).
    bool push(Request request);
    // Has the thread look at its clock again now; an idle sink ticks again.
    void wake();
    // A paced sink's new period, counted from the tick begun last: the next tick is due a new
    // period after it. From any thread, the sink's render too.
    void set_period(Clock::duration period);
    // Final once the stop callback runs, which may read them (a recording's result).
    Counts counts() const;

private:
    void run();

    const Options options_;
    const Callbacks callbacks_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable started_;
    std::deque<Request> waiting_;
    bool handshake_ = false; // the start callback has returned
    bool start_ok_ = false;
    GError *start_error_ = nullptr;
    bool running_ = false; // takes requests
    bool stopping_ = false;
    Counts counts_;
    // Tick n is due at base_ + (n - base_tick_) periods.
    Clock::duration period_;
    Clock::time_point base_;
    uint64_t base_tick_ = 0;
    bool ticked_ = false; // a tick has begun: last_tick_
    uint64_t last_tick_ = 0;
    uint64_t wakes_ = 0; // wake() calls, so that an idle render cannot miss one
};

} // namespace tessra::virtcam
