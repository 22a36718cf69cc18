// SPDX-License-Identifier: MIT
// The benchmarks of the library against their floors, in one binary and one run: a redraw of
// one overlay beside the same work written by hand, the pixel swaps beside memcpy, many pairs
// of stream and overlay beside as many single redraws, initialisation and clean-up, and a
// move. Counts of heap allocations, D-Bus calls and command requests are benchmark counters.
#include "bus_monitor.h"
#include "floor_client.h"
#include "heap_count.h"
#include "overlay.h"
#include "private_bus.h"
#include "scene.h"
#include "session.h"

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gio/gio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TESSRA_BENCH_CALLGRIND 1
#endif

namespace tessra::bench {
namespace {

// Under callgrind, each timed loop is a profile of its own: the counts are zeroed before it
// and dumped, named after the case, right after it (outside it a few instructions otherwise).
void profile_begin() {
#ifdef TESSRA_BENCH_CALLGRIND
    CALLGRIND_ZERO_STATS;
#endif
}

void profile_end([[maybe_unused]] const benchmark::State &state,
                 [[maybe_unused]] const std::string &name) {
#ifdef TESSRA_BENCH_CALLGRIND
    const std::string label = name + " x" + std::to_string(state.iterations());
    CALLGRIND_DUMP_STATS_AT(label.c_str());
#endif
}

BusMonitor &bus_monitor() {
    static BusMonitor *monitor = new BusMonitor; // started by main(), kept to the end
    return *monitor;
}

// Per-round counts over a few rounds run after the timed loop: from the camera's record, and
// every method call of the process's bus connection as the bus monitor saw it (-1 without).
struct CameraCounts {
    double dbus_calls = 0;
    double requests = 0;
    std::map<std::string, double> by_member; // D-Bus members and command methods
    double bus_calls = -1;
    std::map<std::string, double> bus_by_member; // "interface.member"
};

CameraCounts count_rounds(virtcam::VirtualCamera &camera, int rounds,
                          const std::function<bool()> &round) {
    CameraCounts counts;
    std::map<std::string, uint64_t> bus_before, bus_after;
    const bool monitored = bus_monitor().snapshot(&bus_before);
    camera.clear_record();
    int done = 0;
    while (done < rounds && round())
        ++done;
    if (done == 0)
        return counts;
    if (monitored && bus_monitor().snapshot(&bus_after)) {
        counts.bus_by_member = calls_between(bus_before, bus_after, done);
        counts.bus_calls = 0;
        for (const auto &entry : counts.bus_by_member)
            counts.bus_calls += entry.second;
    }
    for (const virtcam::Event &e : camera.events()) {
        if (e.kind == virtcam::EventKind::DbusCall) {
            counts.dbus_calls += 1;
            counts.by_member[e.member] += 1;
        } else if (e.kind == virtcam::EventKind::CommandRequest) {
            counts.requests += 1;
            counts.by_member[e.method] += 1;
        }
    }
    counts.dbus_calls /= done;
    counts.requests /= done;
    for (auto &entry : counts.by_member)
        entry.second /= done;
    return counts;
}

void set_heap_counters(benchmark::State &state, const HeapCount &before, const HeapCount &after,
                       double per_iteration_units) {
    if (!heap_counting_available() || state.iterations() == 0)
        return;
    const double units = static_cast<double>(state.iterations()) * per_iteration_units;
    state.counters["allocs_per_redraw"] =
        static_cast<double>(after.allocations - before.allocations) / units;
    state.counters["alloc_bytes_per_redraw"] =
        static_cast<double>(after.bytes - before.bytes) / units;
}

bool redraw_once(std::string *error) {
    GError *err = nullptr;
    tessra_redraw(&err);
    if (err == nullptr)
        return true;
    *error = err->message;
    g_error_free(err);
    return false;
}

void set_camera_counters(benchmark::State &state, const CameraCounts &counts) {
    state.counters["dbus_calls_per_redraw"] = counts.dbus_calls;
    state.counters["bus_calls_per_redraw"] = counts.bus_calls;
    state.counters["requests_per_redraw"] = counts.requests;
}

std::string size_name(const OverlaySet &set) {
    return std::to_string(set.width) + "x" + std::to_string(set.height) + "/" +
           color_space_name(set.color_space);
}

// --- one overlay on one stream ------------------------------------------------------------

void redraw_library(benchmark::State &state, OverlaySet set) {
    std::string error;
    if (use_library(Layout::OneStream, set, &error) == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    profile_begin();
    const HeapCount before = thread_heap_count();
    for (auto _ : state) {
        if (!redraw_once(&error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    profile_end(state, "Redraw/Library/" + size_name(set));
    const HeapCount after = thread_heap_count();
    set_heap_counters(state, before, after, 1);
    virtcam::VirtualCamera *camera = use_camera(Layout::OneStream, &error);
    set_camera_counters(state, count_rounds(*camera, 8, [&] { return redraw_once(&error); }));
}

void redraw_floor(benchmark::State &state, OverlaySet set) {
    std::string error;
    virtcam::VirtualCamera *camera = use_camera(Layout::OneStream, &error);
    if (camera == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    FloorClient floor;
    bool ready = floor.open(0, set.width, set.height, set.color_space, &error);
    for (int i = 0; ready && i < 4; ++i)
        ready = floor.redraw(&error);
    if (!ready) {
        state.SkipWithError(error.c_str());
        return;
    }
    profile_begin();
    const HeapCount before = thread_heap_count();
    for (auto _ : state) {
        if (!floor.redraw(&error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    profile_end(state, "Redraw/Floor/" + size_name(set));
    const HeapCount after = thread_heap_count();
    set_heap_counters(state, before, after, 1);
    set_camera_counters(state, count_rounds(*camera, 8, [&] { return floor.redraw(&error); }));
}

// The library and the floor in turns, one redraw each per iteration, so that both meet the
// same load of the machine: the ratio of their sums (wall and thread CPU time) is a counter.
double thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

void redraw_paired(benchmark::State &state, OverlaySet set) {
    using Clock = std::chrono::steady_clock;
    std::string error;
    virtcam::VirtualCamera *camera = nullptr;
    FloorClient floor;
    bool ready = use_library(Layout::OneStream, set, &error) != nullptr &&
                 (camera = use_camera(Layout::OneStream, &error)) != nullptr &&
                 floor.open(0, set.width, set.height, set.color_space, &error);
    for (int i = 0; ready && i < 4; ++i)
        ready = floor.redraw(&error);
    if (!ready) {
        state.SkipWithError(error.c_str());
        return;
    }
    double library_ns = 0, floor_ns = 0, library_cpu = 0, floor_cpu = 0;
    // One redraw of each in turns, the one that goes first alternating, so that neither side
    // gains from the caches or the clock the other one leaves behind.
    bool library_first = true;
    auto timed = [&](bool library, double &ns, double &cpu) {
        const Clock::time_point t0 = Clock::now();
        const double c0 = thread_cpu_ns();
        const bool done = library ? redraw_once(&error) : floor.redraw(&error);
        ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        cpu += thread_cpu_ns() - c0;
        return done;
    };
    for (auto _ : state) {
        const bool done =
            library_first
                ? timed(true, library_ns, library_cpu) && timed(false, floor_ns, floor_cpu)
                : timed(false, floor_ns, floor_cpu) && timed(true, library_ns, library_cpu);
        if (!done) {
            state.SkipWithError(error.c_str());
            return;
        }
        library_first = !library_first;
    }
    const double n = static_cast<double>(state.iterations());
    if (n == 0 || floor_ns <= 0 || floor_cpu <= 0)
        return;
    state.counters["library_us"] = library_ns / n / 1e3;
    state.counters["floor_us"] = floor_ns / n / 1e3;
    state.counters["ratio"] = library_ns / floor_ns;
    state.counters["ratio_cpu"] = library_cpu / floor_cpu;
}

// --- pixel swaps on 8 MB ------------------------------------------------------------------

constexpr size_t kSwapBytes = size_t{8} << 20;

struct SwapBuffers {
    std::vector<unsigned char> source, destination;
    SwapBuffers() : source(kSwapBytes), destination(kSwapBytes) {
        for (size_t i = 0; i < kSwapBytes; ++i)
            source[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
        std::memset(destination.data(), 1, kSwapBytes); // every page touched
    }
};

SwapBuffers &swap_buffers() {
    static SwapBuffers *buffers = new SwapBuffers; // kept to the end of the process
    return *buffers;
}

void swap_case(benchmark::State &state, SwapRoutine routine) {
    SwapBuffers &b = swap_buffers();
    for (auto _ : state) {
        routine(b.source.data(), b.destination.data(), kSwapBytes);
        benchmark::DoNotOptimize(b.destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kSwapBytes));
}

void copy_bytes(const void *source, void *destination, size_t size) {
    std::memcpy(destination, source, size);
}

// --- many pairs -----------------------------------------------------------------------------

// A swap and memcpy of the same 8 MB in turns, the one that goes first alternating; the ratio
// is the swap's time over the copy's.
void swap_paired(benchmark::State &state, SwapRoutine routine) {
    using Clock = std::chrono::steady_clock;
    SwapBuffers &b = swap_buffers();
    double swap_ns = 0, copy_ns = 0;
    bool swap_first = true;
    auto timed = [&](SwapRoutine r, double &ns) {
        const Clock::time_point t0 = Clock::now();
        r(b.source.data(), b.destination.data(), kSwapBytes);
        benchmark::DoNotOptimize(b.destination.data());
        benchmark::ClobberMemory();
        ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    };
    for (auto _ : state) {
        if (swap_first) {
            timed(routine, swap_ns);
            timed(copy_bytes, copy_ns);
        } else {
            timed(copy_bytes, copy_ns);
            timed(routine, swap_ns);
        }
        swap_first = !swap_first;
    }
    if (copy_ns > 0)
        state.counters["ratio"] = swap_ns / copy_ns;
}

// Many pairs in one redraw against as many single-pair redraws: blocks of each in turns (the
// library holds one set of overlays at a time, so the turns are blocks, each made ready
// before its clock starts). The ratio is the time per pair of the many over that of the
// singles.
void pairs_paired(benchmark::State &state, Layout layout, int overlays) {
    using Clock = std::chrono::steady_clock;
    std::string error;
    const OverlaySet many{64, 64, TESSRA_CS_ARGB32, overlays};
    const OverlaySet single{64, 64, TESSRA_CS_ARGB32, 1};
    const int pairs = overlays * stream_count(layout);
    double many_ns = 0, single_ns = 0;
    for (auto _ : state) {
        if (use_library(layout, many, &error) == nullptr) {
            state.SkipWithError(error.c_str());
            return;
        }
        Clock::time_point t0 = Clock::now();
        for (int i = 0; i < 4; ++i) {
            if (!redraw_once(&error)) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
        many_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        if (use_library(Layout::OneStream, single, &error) == nullptr) {
            state.SkipWithError(error.c_str());
            return;
        }
        t0 = Clock::now();
        for (int i = 0; i < 4 * pairs; ++i) {
            if (!redraw_once(&error)) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
        single_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }
    if (single_ns > 0)
        state.counters["ratio"] = many_ns / single_ns;
    state.counters["pairs"] = pairs;
}

void pairs_case(benchmark::State &state, Layout layout, int overlays, int redraws) {
    std::string error;
    const OverlaySet set{64, 64, TESSRA_CS_ARGB32, overlays};
    if (use_library(layout, set, &error) == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    profile_begin();
    const HeapCount before = thread_heap_count();
    for (auto _ : state) {
        for (int i = 0; i < redraws; ++i) {
            if (!redraw_once(&error)) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
    }
    profile_end(state, "Pairs/" + std::to_string(overlays) + "x" +
                           std::to_string(stream_count(layout)) + "x" + std::to_string(redraws));
    const HeapCount after = thread_heap_count();
    const int pairs = overlays * stream_count(layout) * redraws;
    state.counters["pairs"] = pairs;
    set_heap_counters(state, before, after, redraws);
    virtcam::VirtualCamera *camera = use_camera(layout, &error);
    // The record holds 4096 events: two requests a pair.
    const int rounds = std::max(1, std::min(8, 1024 / (overlays * stream_count(layout))));
    set_camera_counters(state, count_rounds(*camera, rounds, [&] { return redraw_once(&error); }));
}

// --- initialisation and clean-up ------------------------------------------------------------

bool init_and_cleanup(std::string *error) {
    const tessra_settings settings = scene_settings();
    GError *err = nullptr;
    tessra_init(&settings, &err);
    drain_main_context();
    tessra_cleanup();
    drain_main_context();
    if (err == nullptr)
        return true;
    *error = err->message;
    g_error_free(err);
    return false;
}

void lifecycle_case(benchmark::State &state) {
    std::string error;
    virtcam::VirtualCamera *camera = use_camera_without_library(Layout::OneStream, &error);
    if (camera == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    profile_begin();
    const HeapCount before = thread_heap_count();
    for (auto _ : state) {
        if (!init_and_cleanup(&error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    profile_end(state, "Lifecycle");
    const HeapCount after = thread_heap_count();
    if (heap_counting_available() && state.iterations() > 0) {
        const double n = static_cast<double>(state.iterations());
        state.counters["allocs_per_cycle"] =
            static_cast<double>(after.allocations - before.allocations) / n;
    }
    const CameraCounts counts = count_rounds(*camera, 4, [&] { return init_and_cleanup(&error); });
    state.counters["dbus_calls_per_cycle"] = counts.dbus_calls;
    state.counters["bus_calls_per_cycle"] = counts.bus_calls;
    state.counters["requests_per_cycle"] = counts.requests;
    for (const auto &[member, count] : counts.by_member)
        state.counters[member] = count;
    for (const auto &[member, count] : counts.bus_by_member)
        state.counters["bus:" + member] = count;
}

// --- a move on four streams -------------------------------------------------------------------

void move_case(benchmark::State &state) {
    std::string error;
    const OverlaySet set{64, 64, TESSRA_CS_ARGB32, 1};
    const std::vector<int> *ids = use_library(Layout::FourStreams, set, &error);
    if (ids == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    const int id = ids->front();
    int step = 0;
    auto move_and_redraw = [&] {
        GError *err = nullptr;
        const float x = (step++ % 2 == 0) ? 0.25f : -0.25f;
        tessra_set_overlay_position(id, TESSRA_POS_RELATIVE, x, 0.0f, &err);
        if (err == nullptr)
            tessra_redraw(&err);
        if (err == nullptr)
            return true;
        error = err->message;
        g_error_free(err);
        return false;
    };
    profile_begin();
    const HeapCount before = thread_heap_count();
    for (auto _ : state) {
        if (!move_and_redraw()) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    profile_end(state, "Move");
    const HeapCount after = thread_heap_count();
    set_heap_counters(state, before, after, 1);
    virtcam::VirtualCamera *camera = use_camera(Layout::FourStreams, &error);
    const CameraCounts counts = count_rounds(*camera, 8, move_and_redraw);
    set_camera_counters(state, counts);
    const auto found = counts.by_member.find("SetProperties");
    const double set_properties = found != counts.by_member.end() ? found->second : 0.0;
    state.counters["SetProperties_per_stream"] = set_properties / stream_count(Layout::FourStreams);
}

// --- the floor draws what the library draws ----------------------------------------------------

const std::vector<std::pair<int, int>> kSizes = {{64, 64}, {256, 256}, {1920, 1080}};
const std::vector<tessra_color_space> kSpaces = {TESSRA_CS_ARGB32, TESSRA_CS_PALETTE_4BIT,
                                                 TESSRA_CS_PALETTE_1BIT};

// The bytes of the newest submission, after one more redraw.
bool submitted_bytes(virtcam::VirtualCamera &camera, const std::function<bool()> &redraw,
                     std::vector<uint8_t> *bytes) {
    camera.clear_record();
    if (!redraw())
        return false;
    const std::vector<virtcam::Submission> submissions = camera.submissions();
    if (submissions.empty())
        return false;
    *bytes = submissions.back().bytes;
    return true;
}

// Compares, for every case of the redraw benchmarks, the buffer the library submits with the
// one the floor submits; the number of cases that differ or fail.
int verify_pixels() {
    read_submissions_from_now_on();
    int failures = 0;
    for (const auto &[w, h] : kSizes) {
        for (tessra_color_space cs : kSpaces) {
            const OverlaySet set{w, h, cs, 1};
            std::string error;
            std::vector<uint8_t> library, floor_bytes;
            virtcam::VirtualCamera *camera = nullptr;
            FloorClient floor;
            bool ok = use_library(Layout::OneStream, set, &error) != nullptr &&
                      (camera = use_camera(Layout::OneStream, &error)) != nullptr &&
                      submitted_bytes(
                          *camera, [&] { return redraw_once(&error); }, &library) &&
                      floor.open(0, w, h, cs, &error) &&
                      submitted_bytes(
                          *camera, [&] { return floor.redraw(&error); }, &floor_bytes);
            if (ok && library != floor_bytes) {
                size_t at = 0;
                while (at < library.size() && at < floor_bytes.size() &&
                       library[at] == floor_bytes[at])
                    ++at;
                error = "the library's " + std::to_string(library.size()) + " bytes and the " +
                        "floor's " + std::to_string(floor_bytes.size()) + " differ from byte " +
                        std::to_string(at);
                ok = false;
            }
            g_print("%-22s %s%s\n", size_name(set).c_str(),
                    ok ? "same pixels" : "FAILED: ", ok ? "" : error.c_str());
            failures += ok ? 0 : 1;
        }
    }
    end_session();
    return failures;
}

// --- system calls per redraw -------------------------------------------------------------------

// 1000 redraws of the library or the floor between two getppid() calls, which mark the stretch
// that scripts/syscalls.sh counts in the strace output of this thread.
int syscall_probe(const std::string &which) {
    const OverlaySet set{64, 64, TESSRA_CS_ARGB32, 1};
    std::string error;
    FloorClient floor;
    const bool library = which == "library";
    bool ready = library ? use_library(Layout::OneStream, set, &error) != nullptr
                         : use_camera(Layout::OneStream, &error) != nullptr &&
                               floor.open(0, set.width, set.height, set.color_space, &error);
    auto redraw = [&] { return library ? redraw_once(&error) : floor.redraw(&error); };
    // Every buffer of the ring mapped first.
    for (int i = 0; ready && i < 8; ++i)
        ready = redraw();
    if (ready) {
        syscall(SYS_getppid);
        for (int i = 0; ready && i < 1000; ++i)
            ready = redraw();
        syscall(SYS_getppid);
    }
    if (!ready)
        g_printerr("%s\n", error.c_str());
    return ready ? 0 : 1;
}

// --- start to the first submitted frame ---------------------------------------------------------

// From a running camera to the first submitted 1920x1080 ARGB32 frame: the library's
// tessra_init, tessra_create_overlay and tessra_redraw, or the floor's set-up and first redraw.
// Prints the time of that stretch; the whole process is timed from outside (scripts/bench.sh
// shows how).
int first_frame(const std::string &which) {
    std::string error;
    virtcam::VirtualCamera *camera = use_camera_without_library(Layout::OneStream, &error);
    if (camera == nullptr) {
        g_printerr("%s\n", error.c_str());
        return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    bool drawn = false;
    FloorClient floor;
    if (which == "library") {
        tessra_settings settings = scene_settings();
        tessra::ErrorPtr err;
        tessra_init(&settings, out(err));
        tessra_overlay_data data;
        tessra_init_overlay_data(&data);
        data.width = 1920;
        data.height = 1080;
        data.pos_type = TESSRA_POS_TOPLEFT;
        data.scale_to_stream = FALSE;
        if (!err && tessra_create_overlay(&data, nullptr, out(err)) > 0)
            tessra_redraw(out(err));
        drawn = !err;
        if (err)
            error = error_text(err);
    } else {
        drawn = floor.open(0, 1920, 1080, TESSRA_CS_ARGB32, &error) && floor.redraw(&error);
    }
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
            .count();
    if (!drawn || camera->submissions().size() != 1) {
        g_printerr("%s: %s\n", which.c_str(), drawn ? "no submission" : error.c_str());
        return 1;
    }
    g_print("%s: first frame %.0f us after the camera was up\n", which.c_str(), us);
    return 0;
}

// --- registration -----------------------------------------------------------------------------

void register_all() {
    using benchmark::RegisterBenchmark;
    for (const auto &[w, h] : kSizes) {
        for (tessra_color_space cs : kSpaces) {
            const OverlaySet set{w, h, cs, 1};
            RegisterBenchmark(("Redraw/Library/" + size_name(set)).c_str(), redraw_library, set)
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
            RegisterBenchmark(("Redraw/Floor/" + size_name(set)).c_str(), redraw_floor, set)
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
            RegisterBenchmark(("Redraw/Paired/" + size_name(set)).c_str(), redraw_paired, set)
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }

    for (const auto &[name, routine] : {std::make_pair("argb32", &tessra::swap_argb32),
                                        std::make_pair("palette4", &tessra::swap_palette_4bit),
                                        std::make_pair("palette1", &tessra::swap_palette_1bit)})
        RegisterBenchmark((std::string("Swap/Paired/") + name).c_str(), swap_paired, routine)
            ->Unit(benchmark::kMicrosecond);
    RegisterBenchmark("Pairs/Paired/64overlays_4streams", pairs_paired, Layout::FourStreams, 64)
        ->UseRealTime()
        ->Iterations(20)
        ->Unit(benchmark::kMicrosecond);
    RegisterBenchmark("Swap/memcpy", swap_case, copy_bytes)->Unit(benchmark::kMicrosecond);
    RegisterBenchmark("Swap/argb32", swap_case, tessra::swap_argb32)->Unit(benchmark::kMicrosecond);
    RegisterBenchmark("Swap/palette4", swap_case, tessra::swap_palette_4bit)
        ->Unit(benchmark::kMicrosecond);
    RegisterBenchmark("Swap/palette1", swap_case, tessra::swap_palette_1bit)
        ->Unit(benchmark::kMicrosecond);

    struct Pairs {
        const char *name;
        Layout layout;
        int overlays;
        int redraws;
    };
    const Pairs pairs[] = {
        {"Pairs/256x1overlay_1stream", Layout::OneStream, 1, 256},
        {"Pairs/64overlays_4streams", Layout::FourStreams, 64, 1},
        {"Pairs/16overlays_4streams", Layout::FourStreams, 16, 1},
        {"Pairs/1overlay_4streams", Layout::FourStreams, 1, 1},
        {"Pairs/64overlays_1stream", Layout::OneStream, 64, 1},
        {"Pairs/16overlays_1stream", Layout::OneStream, 16, 1},
        {"Pairs/1overlay_1stream", Layout::OneStream, 1, 1},
    };
    for (const Pairs &p : pairs)
        RegisterBenchmark(p.name, pairs_case, p.layout, p.overlays, p.redraws)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);

    RegisterBenchmark("Move/1overlay_4streams", move_case)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    RegisterBenchmark("Lifecycle/init_cleanup", lifecycle_case)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
}

} // namespace
} // namespace tessra::bench

int main(int argc, char **argv) {
    // --verify: compare the pixels of the library and the floor instead of timing them.
    // --first-frame=library|floor: from a running camera to the first submitted frame.
    // --syscalls=library|floor: 1000 redraws of one 64x64 ARGB32 overlay between two marker
    // calls (getppid), for scripts/syscalls.sh to count the system calls under strace.
    bool verify = false;
    const char *syscalls = nullptr;
    const char *first = nullptr;
    for (int i = 1; i < argc; ++i) {
        const bool is_verify = std::strcmp(argv[i], "--verify") == 0;
        const bool is_syscalls = std::strncmp(argv[i], "--syscalls=", 11) == 0;
        const bool is_first = std::strncmp(argv[i], "--first-frame=", 14) == 0;
        if (!is_verify && !is_syscalls && !is_first)
            continue;
        if (is_verify)
            verify = true;
        else if (is_syscalls)
            syscalls = argv[i] + 11;
        else
            first = argv[i] + 14;
        for (int k = i; k < argc; ++k)
            argv[k] = argv[k + 1];
        --argc;
        --i;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    // A private system bus for the virtual camera and the library, set before the first GIO
    // call of the process (GIO reads the address once). The process-wide connection is taken
    // here with exit-on-close off, so that ending the bus at the end never ends the process.
    tessra::virtcam::PrivateBus bus;
    tessra::ErrorPtr err;
    if (!bus.start(out(err))) {
        g_printerr("Cannot start a private bus: %s\n", error_text(err));
        return 1;
    }
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), TRUE);
    GDBusConnection *system_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, out(err));
    if (system_bus == nullptr) {
        g_printerr("Cannot connect to the private bus: %s\n", error_text(err));
        return 1;
    }
    g_dbus_connection_set_exit_on_close(system_bus, FALSE);
    if (!tessra::bench::bus_monitor().start(bus.address(), system_bus, out(err)))
        g_printerr("No bus monitor, the bus_calls counters are -1: %s\n", error_text(err));
    g_clear_error(out(err));

    int status = 0;
    if (verify) {
        status = tessra::bench::verify_pixels() == 0 ? 0 : 1;
    } else if (syscalls != nullptr) {
        status = tessra::bench::syscall_probe(syscalls);
    } else if (first != nullptr) {
        status = tessra::bench::first_frame(first);
    } else {
        benchmark::AddCustomContext("cairo", cairo_version_string());
        benchmark::AddCustomContext("heap_counting",
                                    tessra::bench::heap_counting_available() ? "on" : "off");
        tessra::bench::register_all();
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();

    tessra::bench::end_session();
    // The fonts the scene loaded: cairo's and fontconfig's caches hold them until told to.
    cairo_debug_reset_static_data();
    FcFini();
    g_dbus_connection_close_sync(system_bus, nullptr, nullptr);
    g_object_unref(system_bus);
    bus.stop();
    return status;
}
