// SPDX-License-Identifier: MIT
// The sinks' thread: its handshake, its queue of requests, its ticks and their drops, its end.
#include "sink.h"

#include <pthread.h>

#include <utility>

namespace tessra::virtcam {

// Runs one worker thread that shares a queue, flags and a tick schedule with its callers, guarded
// by one mutex. start() creates the thread and waits until run() reports how the start callback
// went; run() then loops, serving queued requests first and otherwise rendering the tick that is
// due or sleeping on wake_. push(), wake(), set_period() and request_stop() change the shared
// state under the lock and notify wake_ after releasing it. Callbacks run without the lock, so
// they may call those four methods.
Sink::Sink(Options options, Callbacks callbacks)
    : options_(std::move(options)), callbacks_(std::move(callbacks)), period_(options_.period) {}

Sink::~Sink() {
    stop();
    g_clear_error(&start_error_);
}

bool Sink::start(GError **error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // handshake_ stays true after a failed start too, so such a sink cannot be started again.
        if (handshake_ || thread_.joinable()) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_EXISTS, "The sink %s has started already",
                        options_.name.c_str());
            return false;
        }
    }
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(mutex_);
    started_.wait(lock, [this] { return handshake_; });
    if (start_ok_)
        return true;
    // Ownership moves out of the member here, so the destructor does not free the error a second
    // time.
    GError *failure = start_error_;
    start_error_ = nullptr;
    lock.unlock();
    thread_.join();
    if (!failure)
        failure = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "The sink %s did not start",
                              options_.name.c_str());
    g_propagate_error(error, failure);
    return false;
}

void Sink::request_stop() {
    std::deque<Request> refused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        running_ = false;
        // Emptied under the lock but refused after it is released, so a refuse() that calls push()
        // does not deadlock.
        refused.swap(waiting_);
    }
    wake_.notify_all();
    // Answered before the thread finishes what it does: nobody waits behind it.
    for (Request &request : refused) {
        if (request.refuse)
            request.refuse(Refusal::Stopped);
    }
}

void Sink::stop() {
    request_stop();
    if (thread_.joinable())
        thread_.join();
}

bool Sink::push(Request request) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (running_ && waiting_.size() < options_.max_waiting) {
        waiting_.push_back(std::move(request));
        lock.unlock();
        wake_.notify_all();
        return true;
    }
    // The request was moved from only in the branch above, so its refuse() is still intact here.
    const Refusal why = running_ ? Refusal::Full : Refusal::Stopped;
    lock.unlock();
    if (request.refuse)
        request.refuse(why);
    return false;
}

void Sink::wake() {
    // Under the lock, so that the thread has either not read its clock yet or waits already.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++wakes_;
    }
    wake_.notify_all();
}

void Sink::set_period(Clock::duration period) {
    // run() divides by the period, so it must stay above zero.
    if (period <= Clock::duration::zero())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (period == period_)
            return;
        if (ticked_) {
            // Moves the base to the last tick's due time, so earlier ticks keep the old period.
            // With base 0, 40 ms and last tick 5, the base becomes 200 ms; at a new period of 20
            // ms tick 6 is due at 220 ms.
            base_ += period_ * static_cast<Clock::rep>(last_tick_ - base_tick_);
            base_tick_ = last_tick_;
        }
        period_ = period;
    }
    wake_.notify_all();
}

Sink::Counts Sink::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

void Sink::run() {
    pthread_setname_np(pthread_self(), options_.name.substr(0, 15).c_str());
    GError *error = nullptr;
    const bool ok = !callbacks_.start || callbacks_.start(&error);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handshake_ = true;
        start_ok_ = ok;
        start_error_ = ok ? nullptr : error;
        // A stop requested during the start callback keeps this false: start() still succeeds, but
        // the loop below is skipped and the stop callback runs.
        running_ = ok && !stopping_;
    }
    if (ok)
        g_clear_error(&error);
    started_.notify_all();
    if (!ok)
        return;

    // Decided once from the options, so set_period() cannot make a sink without a period tick.
    const bool paced = options_.period > Clock::duration::zero() && callbacks_.render;
    const auto now = [this] { return options_.now ? options_.now() : Clock::now(); };
    std::unique_lock<std::mutex> lock(mutex_);
    base_ = now();
    base_tick_ = 0;
    uint64_t tick = 0;
    bool idle = false;
    uint64_t idle_wakes = 0; // wakes_ as the render that went idle began
    while (!stopping_) {
        if (!waiting_.empty()) {
            Request request = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            request.serve();
            request = Request(); // what it holds goes here, outside the lock
            lock.lock();
            ++counts_.served;
            continue;
        }
        if (!paced || (idle && wakes_ == idle_wakes)) {
            wake_.wait(lock);
            continue;
        }
        const bool resumed = idle;
        idle = false;
        const Clock::time_point t = now();
        const Clock::time_point due = base_ + period_ * static_cast<Clock::rep>(tick - base_tick_);
        if (t < due) {
            // A request, a wake or a new period can end this wait early, so the loop works out the
            // due time afresh.
            wake_.wait_for(lock, due - t);
            continue;
        }
        // The ticks that passed while the thread was busy are skipped; those that passed while
        // it was idle count as nothing.
        const uint64_t passed = base_tick_ + static_cast<uint64_t>((t - base_) / period_);
        // With base 0 and 40 ms, tick 3 is due at 120 ms; at 210 ms `passed` is 5, so ticks 3 and
        // 4 are dropped and 5 is rendered.
        if (passed > tick) {
            if (!resumed)
                counts_.dropped += passed - tick;
            tick = passed;
        }
        // Recorded before the render, so that a set_period() called from it counts from this tick.
        ticked_ = true;
        last_tick_ = tick;
        const uint64_t wakes = wakes_;
        lock.unlock();
        const Outcome outcome = callbacks_.render(tick);
        lock.lock();
        if (outcome.is_idle()) {
            idle = wakes_ == wakes; // woken while it rendered: it goes on ticking
            idle_wakes = wakes;
        } else {
            ++(outcome.rendered() ? counts_.rendered : counts_.dropped);
        }
        ++tick;
    }
    lock.unlock();
    if (callbacks_.stop)
        callbacks_.stop();
}

} // namespace tessra::virtcam
