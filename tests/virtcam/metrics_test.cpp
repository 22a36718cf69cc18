// SPDX-License-Identifier: MIT
// The cost figures made from observations at times of the test's choosing: render times,
// frames missed against the stream's rate, the sliding window, and the bounds that keep a
// day-long run from growing.
#include "metrics.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <string>

namespace {

using tessra::virtcam::Metrics;
using tessra::virtcam::OverlayCost;
using tessra::virtcam::PixelFormat;

constexpr int64_t kStart = 1000000000; // an arbitrary monotonic time, in us
constexpr int kId = 100;

void create(Metrics &m, int id = kId, const std::string &client = ":1.7", int64_t at = kStart) {
    m.overlay_created(id, "/com/vorn/Overlay2/Overlay/1", client, 0, 30, 64, 32,
                      PixelFormat::Argb32, 64 * 32 * 4, at);
}

// One getBuffer at `at` and its submitBuffer `render_us` later.
void exchange(Metrics &m, int64_t at, int64_t render_us, size_t palette = 0, int id = kId,
              int64_t handle = 0) {
    m.buffer_handed_out(id, handle, at);
    m.buffer_submitted(id, handle, palette, at + render_us);
}

OverlayCost only(const Metrics &m, int64_t now) {
    const auto costs = m.overlays(now);
    EXPECT_EQ(costs.size(), 1u);
    return costs.empty() ? OverlayCost() : costs[0];
}

TEST(MetricsTest, FramesMissedCountAgainstTheStreamsRate) {
    struct Case {
        const char *what;
        int64_t period_us; // between submissions
        int submissions;
        double missed_fraction, per_second;
    };
    const std::vector<Case> cases = {
        {"every frame", 33334, 91, 0.0, 30.0},
        {"every second frame", 66667, 46, 0.5, 15.0},
        {"every third frame", 100000, 31, 2.0 / 3, 10.0},
        {"once a second", 1000000, 4, 29.0 / 30, 1.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Metrics m;
        create(m);
        for (int i = 0; i < c.submissions; ++i)
            exchange(m, kStart + i * c.period_us, 1000);
        const int64_t last = kStart + (c.submissions - 1) * c.period_us + 1000;
        const OverlayCost o = only(m, last);
        EXPECT_EQ(o.submissions, static_cast<uint64_t>(c.submissions));
        EXPECT_NEAR(o.total.missed_fraction, c.missed_fraction, 0.02);
        EXPECT_NEAR(o.total.submissions_per_second, c.per_second, 0.1);
        EXPECT_NEAR(o.total.bytes_per_second, c.per_second * 64 * 32 * 4, 64 * 32 * 4 * 0.1);
        // Within the window, the same.
        EXPECT_NEAR(o.window.missed_fraction, c.missed_fraction, 0.02);
    }
}

TEST(MetricsTest, RenderTimesOfTheWindowAndOfTheWholeLife) {
    Metrics m;
    create(m);
    // 100 renders of 1..100 ms, one every 200 ms: 20 s of them, twice the window.
    for (int i = 0; i < 100; ++i)
        exchange(m, kStart + i * 200000, (i + 1) * 1000);
    const int64_t now = kStart + 99 * 200000 + 100000;
    const OverlayCost o = only(m, now);
    // The whole life from the histogram: within 5 %, the maximum exact.
    EXPECT_EQ(o.render.samples, 100u);
    EXPECT_NEAR(o.render.median_ms, 50, 2.5);
    EXPECT_NEAR(o.render.p95_ms, 95, 4.75);
    EXPECT_DOUBLE_EQ(o.render.max_ms, 100);
    EXPECT_NEAR(o.render.mean_ms, 50.5, 1e-9);
    // The window: the last 10 s, that is the newest 50 renders (51..100 ms), exactly.
    EXPECT_EQ(o.window_render.samples, 50u);
    EXPECT_DOUBLE_EQ(o.window_render.median_ms, 75);
    EXPECT_DOUBLE_EQ(o.window_render.p95_ms, 98);
    EXPECT_DOUBLE_EQ(o.window_render.max_ms, 100);
    // An idle overlay's window empties; its whole life stays.
    const OverlayCost idle = only(m, now + 60 * 1000000LL);
    EXPECT_EQ(idle.window_render.samples, 0u);
    EXPECT_EQ(idle.window.submissions, 0u);
    EXPECT_EQ(idle.render.samples, 100u);
}

TEST(MetricsTest, OnlyAHandedOutBufferGivesARenderTime) {
    Metrics m;
    create(m);
    m.buffer_handed_out(kId, 7, kStart);
    m.buffer_handed_out(kId, 8, kStart + 1000);
    m.buffer_handed_out(kId, 7, kStart + 5000); // handed out again: timed from here
    m.buffer_submitted(kId, 8, 0, kStart + 3000);
    m.buffer_submitted(kId, 7, 2, kStart + 9000);
    m.buffer_submitted(kId, 9, 0, kStart + 9500);     // never handed out: counted, not timed
    m.buffer_submitted(kId + 1, 7, 0, kStart + 9500); // no such overlay: ignored
    const OverlayCost o = only(m, kStart + 10000);
    EXPECT_EQ(o.number, 1); // as ListOverlays lists it: the end of its path
    EXPECT_EQ(o.buffers_handed_out, 3u);
    EXPECT_EQ(o.submissions, 3u);
    EXPECT_EQ(o.render.samples, 2u);
    EXPECT_DOUBLE_EQ(o.render.max_ms, 4);
    EXPECT_EQ(o.palette_changes, 1u);
    EXPECT_EQ(o.palette_entries, 2u);
}

TEST(MetricsTest, ARemovedOverlayKeepsItsFiguresAndTheRecordStaysBounded) {
    Metrics m;
    create(m);
    for (int i = 0; i < 30; ++i)
        exchange(m, kStart + i * 33334, 2000);
    m.properties_set(kId, ":1.7", true, kStart + 500000);
    m.properties_set(kId, ":1.7", false, kStart + 600000);
    m.overlay_removed(kId, true, kStart + 1000000);
    const OverlayCost at_removal = only(m, kStart + 1000000);
    const OverlayCost later = only(m, kStart + 3600 * 1000000LL);
    EXPECT_FALSE(later.alive);
    EXPECT_DOUBLE_EQ(later.seconds, 1.0);
    EXPECT_EQ(later.submissions, 30u);
    EXPECT_DOUBLE_EQ(later.window_render.median_ms, at_removal.window_render.median_ms);
    EXPECT_DOUBLE_EQ(later.total.missed_fraction, at_removal.total.missed_fraction);
    EXPECT_EQ(later.set_properties, 2u);
    EXPECT_EQ(later.moves, 1u);
    const auto clients = m.clients(kStart + 1000000);
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].create_overlay, 1u);
    EXPECT_EQ(clients[0].remove_overlay, 1u);
    EXPECT_EQ(clients[0].set_properties, 2u);
    EXPECT_DOUBLE_EQ(clients[0].seconds, 1.0);
    EXPECT_DOUBLE_EQ(clients[0].create_remove_per_second, 0.2); // two calls, over a window
    EXPECT_DOUBLE_EQ(clients[0].calls_per_second, 0.4);
    // Its rate counts the time since its first call: 19 seconds of nothing more divide it.
    const auto quiet = m.clients(kStart + 20 * 1000000LL);
    ASSERT_EQ(quiet.size(), 1u);
    EXPECT_DOUBLE_EQ(quiet[0].create_remove_per_second, 0.1);
    // Once it has left the bus, its figures stay.
    m.client_left(":1.7", kStart + 40 * 1000000LL);
    const auto gone = m.clients(kStart + 3600 * 1000000LL);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_DOUBLE_EQ(gone[0].create_remove_per_second, 0.05);

    // A day of overlays that come and go, from clients that come and go: the newest removed
    // ones and clients are kept, the rest counted.
    Metrics day;
    const int overlays = 300;
    for (int i = 0; i < overlays; ++i) {
        const int64_t at = kStart + i * 1000000LL;
        create(day, 100 + i, ":1." + std::to_string(i), at);
        for (int k = 0; k < 1200; ++k) // more than the ring holds
            exchange(day, at + k * 100, 50, 0, 100 + i);
        day.overlay_removed(100 + i, i % 2 == 0, at + 500000);
    }
    const auto kept = day.overlays(kStart + overlays * 1000000LL);
    ASSERT_EQ(kept.size(), tessra::virtcam::kRetiredOverlays);
    EXPECT_EQ(kept.back().overlay_id, 100 + overlays - 1);
    EXPECT_EQ(kept.back().submissions, 1200u);
    EXPECT_LE(kept.back().window_render.samples, tessra::virtcam::kCostSamples);
    EXPECT_EQ(day.dropped_overlays(), overlays - tessra::virtcam::kRetiredOverlays);
    EXPECT_EQ(day.clients(kStart).size(), tessra::virtcam::kClients);
}

// The calls a client makes when it starts are no rate: six overlays made in its first 20 ms
// read half a second later as 0.6 a second (over one window), not as 12, and as their rate
// over the time since once that is longer than the window. The same for an overlay's moves.
TEST(MetricsTest, CallRatesAreTakenOverOneWindowAtLeast) {
    Metrics m;
    for (int i = 0; i < 6; ++i)
        create(m, kId + i, ":1.7", kStart + i * 4000);
    for (int i = 0; i < 3; ++i)
        m.properties_set(kId, ":1.7", true, kStart + 100000 + i * 1000);
    struct Case {
        double at_seconds;
        double create_remove, calls, set_properties;
    };
    const Case cases[] = {
        {0.5, 0.6, 0.9, 0.3},    // a young client and overlay: over the window
        {10.0, 0.6, 0.9, 0.3},   // the window itself
        {20.0, 0.3, 0.45, 0.15}, // over their own time since
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.at_seconds);
        const int64_t now = kStart + static_cast<int64_t>(c.at_seconds * 1e6);
        const auto clients = m.clients(now);
        ASSERT_EQ(clients.size(), 1u);
        EXPECT_EQ(clients[0].create_overlay, 6u);
        EXPECT_DOUBLE_EQ(clients[0].seconds, c.at_seconds);
        EXPECT_NEAR(clients[0].create_remove_per_second, c.create_remove, 1e-9);
        EXPECT_NEAR(clients[0].calls_per_second, c.calls, 1e-9);
        const auto overlays = m.overlays(now);
        ASSERT_FALSE(overlays.empty());
        EXPECT_EQ(overlays[0].set_properties, 3u);
        EXPECT_NEAR(overlays[0].set_properties_per_second, c.set_properties, 1e-9);
        json_t *report = json_loads(m.report_json(now).c_str(), 0, nullptr);
        ASSERT_TRUE(report);
        const json_t *client = json_array_get(json_object_get(report, "clients"), 0);
        EXPECT_NEAR(json_number_value(json_object_get(client, "create_remove_per_second")),
                    c.create_remove, 1e-3);
        json_decref(report);
    }
}

TEST(MetricsTest, HistogramBucketsHoldTheirValuesWithinTwoAndAHalfPercent) {
    for (int64_t us : {2LL, 10LL, 999LL, 40000LL, 1234567LL, 100000000LL}) {
        const double back = Metrics::bucket_value_us(Metrics::bucket_of(us));
        EXPECT_NEAR(back, static_cast<double>(us), 0.025 * static_cast<double>(us)) << us;
    }
    EXPECT_EQ(Metrics::bucket_of(0), 0u);
    EXPECT_EQ(Metrics::bucket_of(INT64_MAX), Metrics::kBuckets - 1);
}

TEST(MetricsTest, TheReportIsJsonThatSaysWhereItWasMeasured) {
    Metrics m;
    create(m, kId, "\xff not UTF-8"); // bus text that JSON cannot carry
    exchange(m, kStart, 2500);
    for (const std::string &text : {m.report_json(kStart + 12500), m.live_json(kStart + 12500)}) {
        json_t *root = json_loads(text.c_str(), 0, nullptr);
        ASSERT_TRUE(root) << text;
        EXPECT_STREQ(json_string_value(json_object_get(root, "measured_on")),
                     "this machine, not a camera");
        EXPECT_NE(
            std::string(json_string_value(json_object_get(root, "note"))).find("not on a camera"),
            std::string::npos);
        json_decref(root);
    }
    json_t *live = json_loads(m.live_json(kStart + 12500).c_str(), 0, nullptr);
    const json_t *chart =
        json_object_get(json_object_get(json_object_get(live, "overlays"), "100"), "chart");
    ASSERT_EQ(json_array_size(chart), 1u);
    EXPECT_DOUBLE_EQ(json_number_value(json_array_get(json_array_get(chart, 0), 1)), 2.5);
    EXPECT_DOUBLE_EQ(json_number_value(json_array_get(json_array_get(chart, 0), 0)), -0.01);
    json_decref(live);
}

} // namespace
