// SPDX-License-Identifier: MIT
// What the virtual camera's cost bookkeeping costs it: the two observations of one
// getBuffer/submitBuffer exchange in the steady state, against the parse of the submitBuffer
// request that the camera does for every submission anyway, and one report of ten overlays
// (what GetReport, --report and each poll of the live view pay). The exchange also counts the
// heap allocations it makes (none in the steady state).
//
//   virtcam_metrics_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include "heap_count.h"
#include "metrics.h"

#include <benchmark/benchmark.h>
#include <glib.h>
#include <jansson.h>

#include <cstring>

namespace {

using tessra::virtcam::Metrics;
using tessra::virtcam::PixelFormat;

void create(Metrics &m, int id) {
    m.overlay_created(id, "/com/vorn/Overlay2/Overlay/1", ":1.7", 0, 30, 480, 120,
                      PixelFormat::Argb32, 480 * 120 * 4, 0);
}

// Fills the overlay's ring, so that what is measured is the steady state.
int64_t warm(Metrics &m, int id, int64_t t) {
    for (size_t i = 0; i < tessra::virtcam::kCostSamples * 2; ++i, t += 33333) {
        m.buffer_handed_out(id, static_cast<int64_t>(i % 3), t);
        m.buffer_submitted(id, static_cast<int64_t>(i % 3), 0, t + 2000);
    }
    return t;
}

void BM_CostHooksPerExchange(benchmark::State &state) {
    Metrics m;
    create(m, 100);
    warm(m, 100, 0);
    int64_t handle = 0;
    const tessra::bench::HeapCount before = tessra::bench::thread_heap_count();
    for (auto _ : state) {
        // With the clock readings of the two hooks, as the command handlers make them.
        m.buffer_handed_out(100, handle, g_get_monotonic_time());
        m.buffer_submitted(100, handle, 0, g_get_monotonic_time());
        handle = (handle + 1) % 3;
    }
    // Heap allocations per exchange in the steady state (none expected).
    if (tessra::bench::heap_counting_available())
        state.counters["allocations"] =
            benchmark::Counter(static_cast<double>(tessra::bench::thread_heap_count().allocations -
                                                   before.allocations),
                               benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CostHooksPerExchange);

// The yardstick: the camera parses every submitBuffer request it receives.
void BM_ParseSubmitRequest(benchmark::State &state) {
    const char text[] = R"({       "apiVersion": "1.2",       "method": "submitBuffer",       )"
                        R"("context": "1234",       "params":       {       "overlayId": 100,)"
                        R"(       "buffer": 1       }     })";
    for (auto _ : state) {
        json_error_t error;
        json_t *request = json_loadb(text, strlen(text), 0, &error);
        benchmark::DoNotOptimize(request);
        json_decref(request);
    }
}
BENCHMARK(BM_ParseSubmitRequest);

void BM_ReportOfTenOverlays(benchmark::State &state) {
    Metrics m;
    int64_t t = 1000000;
    for (int id = 100; id < 110; ++id) {
        create(m, id);
        t = warm(m, id, t);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(m.report_json(t));
}
BENCHMARK(BM_ReportOfTenOverlays);

} // namespace

BENCHMARK_MAIN();
