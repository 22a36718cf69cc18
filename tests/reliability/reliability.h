// SPDX-License-Identifier: MIT
// What the fault and soak tests share: redraw outcomes, the process's descriptors, mappings and
// resident memory, the main-loop wait, and a render callback that paints every buffer.
#pragma once

#include "descriptors.h"
#include "outcome.h"
#include "tessra.h"
#include "tessra_test.h"
#include "test_bus.h"

#include <cairo.h>
#include <dirent.h>
#include <malloc.h>
#include <gio/gio.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

// Present when a sanitizer's allocator runs the process.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace tessra::reliability {

using tessra_test::ErrorHolder;
using tessra_test::Outcome;
using tessra_test::redraw;
using tessra_test::take;

inline bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Paints the whole buffer with a colour of the overlay (cairo backend), so that a shown overlay
// is visibly the application's.
inline void paint(void *context, int overlay_id, const tessra_stream_info *, tessra_pos_type, float,
                  float, int, int, void *) {
    auto *cr = static_cast<cairo_t *>(context);
    cairo_set_source_rgba(cr, (overlay_id % 3) / 2.0, ((overlay_id / 3) % 3) / 2.0, 0.5, 1.0);
    cairo_paint(cr);
}

inline tessra_settings cairo_settings(tessra_render_cb render = paint) {
    tessra_settings s;
    tessra_init_tessra_settings(&s);
    s.render_cb = render;
    s.backend = TESSRA_BACKEND_CAIRO;
    return s;
}

// Overlays of the fault and soak tests are scaled to every stream.
inline tessra_overlay_data overlay_data(tessra_pos_type pos_type, float x, float y, int width,
                                        int height,
                                        tessra_color_space color_space = TESSRA_CS_ARGB32) {
    return tessra_test::overlay_data(pos_type, x, y, width, height, color_space, TRUE);
}

// Runs the test thread's default main context (where the library's name watch and stream
// handler run) until `done` holds or the time is up.
inline bool wait_main_loop(const std::function<bool()> &done, int timeout_ms = 5000) {
    const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    while (!done()) {
        if (g_get_monotonic_time() > deadline)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
    return true;
}

// Dispatches whatever the default main context has ready, without waiting.
inline void run_pending() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

using tessra_test::open_descriptors;

// What the open descriptors are, without their numbers and the inode numbers of sockets,
// pipes and the like: a socket made again in place of a closed one is the same holding.
inline std::multiset<std::string> descriptor_kinds() {
    std::multiset<std::string> kinds;
    for (const auto &[fd, target] : open_descriptors()) {
        const size_t bracket = target.find(":[");
        kinds.insert(bracket == std::string::npos ? target : target.substr(0, bracket));
    }
    return kinds;
}

// The same, once GIO's D-Bus worker has let go of what it held last (the main contexts of
// synchronous calls that have returned): what the process holds, not what is on its way out.
inline std::multiset<std::string> settled_descriptor_kinds() {
    EXPECT_TRUE(tessra_test::settle_dbus_worker()) << "the bus did not answer";
    return descriptor_kinds();
}

inline std::string describe(const std::multiset<std::string> &kinds) {
    std::map<std::string, int> counts;
    for (const std::string &kind : kinds)
        ++counts[kind];
    std::string text;
    for (const auto &[kind, count] : counts)
        text += std::to_string(count) + " x " + kind + "\n";
    return text;
}

inline std::string describe(const std::map<int, std::string> &fds) {
    std::string text;
    for (const auto &[fd, target] : fds)
        text += std::to_string(fd) + " -> " + target + "\n";
    return text;
}

// Lines of the memory map that name `what` (a memfd shows as "/memfd:<name>").
inline int mappings_of(const std::string &what) {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        count += contains(line, what) ? 1 : 0;
    return count;
}

// The resident set size in KiB ("VmRSS" of /proc/self/status).
inline long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// The heap in use in KiB: what the allocator has handed out and not got back. Under the
// sanitizers their allocator's count, else glibc's.
inline long heap_in_use_kib() {
    if (__sanitizer_get_current_allocated_bytes != nullptr)
        return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// A count from the environment, or `fallback`.
inline long env_count(const char *name, long fallback) {
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' && value > 0 ? value : fallback;
}

} // namespace tessra::reliability
