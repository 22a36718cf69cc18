// SPDX-License-Identifier: MIT
// The sinks' thread: its handshake, its ticks and their drops, its queue and its end.
#include "client.h"
#include "sink.h"

#include <cairo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessra_test {
namespace {

using virtcam::Sink;
using namespace std::chrono_literals;

// What a test waits for from a sink's thread: a list of what happened, and a wait for it with a
// deadline.
class Seen {
public:
    void add(const std::string &what) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            list_.push_back(what);
        }
        changed_.notify_all();
    }
    // Waits until `what` is in the list (30 s at most).
    bool wait_for(const std::string &what) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(
            lock, 30s, [&] { return std::find(list_.begin(), list_.end(), what) != list_.end(); });
    }
    std::vector<std::string> list() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return list_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> list_;
};

// Held until opened, from another thread.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

const char *refusal_text(Sink::Refusal why) {
    return why == Sink::Refusal::Full ? "full" : "stopped";
}

TEST(SinkTest, StartsWithAHandshake) {
    struct Case {
        const char *name;
        bool starts;
        const char *error; // the start callback's, or null for none
        const char *expected;
    };
    const Case cases[] = {
        {"started", true, nullptr, ""},
        {"refused with its reason", false, "No encoder", "No encoder"},
        {"refused without one", false, nullptr, "The sink test-sink did not start"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        std::thread::id started_on;
        Sink::Options options;
        options.name = "test-sink";
        Sink::Callbacks callbacks;
        callbacks.start = [&](GError **error) {
            started_on = std::this_thread::get_id();
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            seen.add(std::string("start on ") + name);
            if (c.error)
                g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, c.error);
            return c.starts;
        };
        callbacks.stop = [&] { seen.add("stop"); };
        Sink sink(options, callbacks);
        ErrorOut err;
        EXPECT_EQ(sink.start(err.out()), c.starts);
        EXPECT_STREQ(err ? err.message() : "", c.expected);
        // The callback has run on the sink's own thread by the time start() returns.
        EXPECT_EQ(seen.list(), std::vector<std::string>{"start on test-sink"});
        EXPECT_NE(started_on, std::this_thread::get_id());

        // A request is taken only while the sink runs; a second start is refused.
        sink.push(
            {[&] { seen.add("served"); }, [&](Sink::Refusal why) { seen.add(refusal_text(why)); }});
        EXPECT_TRUE(seen.wait_for(c.starts ? "served" : "stopped"));
        ErrorOut again;
        EXPECT_FALSE(sink.start(again.out()));
        sink.stop();
        const std::vector<std::string> expected =
            c.starts ? std::vector<std::string>{"start on test-sink", "served", "stop"}
                     : std::vector<std::string>{"start on test-sink", "stopped"};
        EXPECT_EQ(seen.list(), expected);
        sink.stop();
    }
}

// A clock the test moves on itself.
struct TestClock {
    std::atomic<int64_t> ms{0};
    Sink::Clock::time_point now() const {
        return Sink::Clock::time_point(std::chrono::milliseconds(ms.load()));
    }
};

TEST(SinkTest, TicksAtItsPeriodAndCountsWhatItSkips) {
    TestClock clock;
    Seen seen;
    Gate busy; // tick 2 renders until the test opens it
    Sink::Options options;
    options.period = 10ms;
    options.now = [&] { return clock.now(); };
    Sink *self = nullptr;
    Sink::Callbacks callbacks;
    callbacks.render = [&](uint64_t tick) {
        seen.add("tick " + std::to_string(tick) + " at " + std::to_string(clock.ms.load()));
        if (tick == 2)
            busy.pass();
        if (tick == 7)
            self->request_stop(); // it ends itself, as a recording whose file failed
        return tick != 1;         // tick 1 drops its own frame (its encoder was full, say)
    };
    callbacks.stop = [&] { seen.add("stop"); };
    Sink sink(options, callbacks);
    self = &sink;
    ASSERT_TRUE(sink.start(nullptr));
    ASSERT_TRUE(seen.wait_for("tick 0 at 0")); // at once
    clock.ms = 9;
    sink.wake();
    clock.ms = 10;
    sink.wake();
    ASSERT_TRUE(seen.wait_for("tick 1 at 10"));
    clock.ms = 25;
    sink.wake();
    ASSERT_TRUE(seen.wait_for("tick 2 at 25"));
    // Busy with tick 2 for five periods: ticks 3 to 6 pass meanwhile and are skipped.
    clock.ms = 72;
    sink.wake();
    // A request waiting goes before the next tick.
    std::string answer;
    sink.push(
        {[&] { seen.add("request"); }, [&](Sink::Refusal why) { answer = refusal_text(why); }});
    busy.open();
    ASSERT_TRUE(seen.wait_for("stop"));
    sink.stop();
    EXPECT_EQ(seen.list(), (std::vector<std::string>{"tick 0 at 0", "tick 1 at 10", "tick 2 at 25",
                                                     "request", "tick 7 at 72", "stop"}));
    EXPECT_EQ(answer, "");
    const Sink::Counts counts = sink.counts();
    EXPECT_EQ(counts.rendered, 3u); // 0, 2 and 7
    EXPECT_EQ(counts.dropped, 5u);  // 1 by its render, 3 to 6 skipped
    EXPECT_EQ(counts.served, 1u);
}

TEST(SinkTest, AFullQueueAndAStopRefuseAtOnce) {
    Seen seen;
    Gate busy;
    Sink::Options options;
    options.max_waiting = 2;
    Sink sink(options, Sink::Callbacks());
    ASSERT_TRUE(sink.start(nullptr));
    auto request = [&](const std::string &name, bool hold = false) {
        return Sink::Request{
            [&, name, hold] {
                seen.add(name + " served");
                if (hold)
                    busy.pass();
            },
            [&, name](Sink::Refusal why) { seen.add(name + " " + refusal_text(why)); }};
    };
    EXPECT_TRUE(sink.push(request("a", true)));
    ASSERT_TRUE(seen.wait_for("a served"));
    EXPECT_TRUE(sink.push(request("b")));
    EXPECT_TRUE(sink.push(request("c")));
    EXPECT_FALSE(sink.push(request("d"))); // two wait already
    EXPECT_EQ(seen.list().back(), "d full");
    // Stopping answers those that wait at once, while the thread is still busy with "a".
    sink.request_stop();
    EXPECT_EQ(seen.list(),
              (std::vector<std::string>{"a served", "d full", "b stopped", "c stopped"}));
    busy.open();
    sink.stop();
    EXPECT_FALSE(sink.push(request("e")));
    EXPECT_EQ(seen.list(), (std::vector<std::string>{"a served", "d full", "b stopped", "c stopped",
                                                     "e stopped"}));
    EXPECT_EQ(sink.counts().served, 1u);
}

} // namespace
} // namespace tessra_test
