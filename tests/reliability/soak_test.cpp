// SPDX-License-Identifier: MIT
// A long run of redraws of 8 overlays on 3 streams, with moves, resizes and palette changes
// mixed in: what the process holds at the end (descriptors, memory mappings, resident memory)
// is what it held after the first 100 redraws.
//
// TESSRA_SOAK_REDRAWS sets the number of redraws (default 300, for the test suite;
// scripts/reliability.sh runs 10,000). The figures are printed in one "soak:" line.
#include "reliability.h"
#include "syslog_capture.h"
#include "test_bus.h"

#include <gtest/gtest.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#include <syslog.h>

#include <iostream>

namespace {

namespace vc = tessra::virtcam;
using namespace tessra::reliability;

// Resident memory may grow by this much between the two points (KiB): glibc's per-thread
// caches and the fragments between its chunks. It is checked in a plain build only: under a
// sanitizer the resident memory is mostly the sanitizer's (shadow memory, quarantine, size
// classes that are never given back), and there the heap in use, as the sanitizer's allocator
// counts it, may grow by kHeapBoundKib at most.
constexpr long kResidentBoundKib = 1024;
constexpr long kHeapBoundKib = 64;

bool under_sanitizer() {
    return __sanitizer_get_current_allocated_bytes != nullptr;
}

bool under_valgrind() {
#ifdef RUNNING_ON_VALGRIND
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

class Soak : public tessra_test::VirtcamTest {
protected:
    vc::Config camera_config() const override {
        vc::Config config;
        config.record_limit = 64; // the camera lives in this process: its record must not grow
        return config;
    }
    void SetUp() override {
        VirtcamTest::SetUp();
        g_main_context_default();
    }
    void TearDown() override {
        tessra_cleanup();
        VirtcamTest::TearDown();
    }
};

struct Figures {
    size_t descriptors = 0;
    int mappings = 0;
    long resident_kib = 0;
    long heap_kib = 0; // allocated and not freed
};

std::ostream &operator<<(std::ostream &os, const Figures &f) {
    return os << "descriptors=" << f.descriptors << " mappings=" << f.mappings
              << " rss_kib=" << f.resident_kib << " heap_kib=" << f.heap_kib;
}

TEST_F(Soak, RedrawsLeaveDescriptorsMappingsAndMemoryWhereTheyWere) {
    const long redraws = env_count("TESSRA_SOAK_REDRAWS", 300);
    ASSERT_GE(redraws, 100);

    tessra_settings s = cairo_settings();
    ErrorHolder e;
    tessra_init(&s, e.out());
    ASSERT_EQ(e.error, nullptr) << e.message();

    struct Shape {
        tessra_pos_type type;
        float x, y;
        int width, height;
        tessra_color_space color_space;
    } shapes[] = {
        {TESSRA_POS_TOPLEFT, 0, 0, 64, 32, TESSRA_CS_ARGB32},
        {TESSRA_POS_RELATIVE, 0, 0, 48, 48, TESSRA_CS_ARGB32},
        {TESSRA_POS_TOPRIGHT, 0, 0, 64, 16, TESSRA_CS_PALETTE_4BIT},
        {TESSRA_POS_BOTTOMLEFT, 0, 0, 64, 32, TESSRA_CS_PALETTE_1BIT},
        {TESSRA_POS_SOURCE_PIXELS, 100, 100, 32, 32, TESSRA_CS_ARGB32},
        {TESSRA_POS_BOTTOMRIGHT, 0, 0, 32, 32, TESSRA_CS_PALETTE_4BIT},
        {TESSRA_POS_RELATIVE, -0.5f, 0.5f, 96, 24, TESSRA_CS_ARGB32},
        {TESSRA_POS_RELATIVE, 0.5f, 0.5f, 32, 32, TESSRA_CS_PALETTE_1BIT},
    };
    std::vector<int> ids;
    for (const Shape &shape : shapes) {
        tessra_overlay_data d = overlay_data(shape.type, shape.x, shape.y, shape.width,
                                             shape.height, shape.color_space);
        d.z_order = static_cast<int>(ids.size()) % 3;
        ids.push_back(tessra_create_overlay(&d, nullptr, e.out()));
        ASSERT_GE(ids.back(), 1) << e.message();
    }

    int failures = 0;
    auto plain_redraw = [&] {
        const Outcome o = redraw();
        if (o.failed && failures++ < 5)
            ADD_FAILURE() << o.describe();
    };
    // Three plain redraws first, so that every buffer of every ring is handed out and mapped,
    // then the figures once the camera's thread has let go of what it sent.
    auto measure = [&](Figures *f) {
        for (int i = 0; i < 3; ++i)
            plain_redraw();
        run_pending();
        // The camera serves its bus and its sockets on one thread: when it has answered a
        // lookup nobody made before, it has finished with everything it was sent before.
        static int probe = 100;
        camera().set_source_resolution(++probe, 16, 16);
        EXPECT_EQ(tessra_get_max_resolution_width(probe, nullptr), 16);
        // The camera's record is the camera's, not the library's: emptied, it weighs the same
        // at every measurement.
        camera().clear_record();
        // GIO's synchronous calls make a main context of their own, whose wake-up descriptor
        // GIO's worker thread may let go of a moment after the call returned: counted once the
        // worker has settled.
        EXPECT_TRUE(tessra_test::settle_dbus_worker());
        f->descriptors = open_descriptors().size();
        f->mappings = mappings_of("/memfd:");
        f->resident_kib = resident_kib();
        f->heap_kib = heap_in_use_kib();
    };

    const int sizes[][2] = {{96, 32}, {48, 96}, {64, 64}};
    Figures at_100, at_end;
    const gint64 started = g_get_monotonic_time();
    for (long i = 0; i < redraws; ++i) {
        run_pending();
        // A move every redraw, between the relative and the source-pixel reference in turn.
        const int moved = ids[static_cast<size_t>(i % 8)];
        if ((i / 8) % 2 == 0)
            tessra_set_overlay_position(moved, TESSRA_POS_RELATIVE,
                                        static_cast<float>((i * 7) % 200) / 100.0f - 1.0f, 0.25f,
                                        nullptr);
        else
            tessra_set_overlay_position(moved, TESSRA_POS_SOURCE_PIXELS,
                                        static_cast<float>((i * 13) % 1000), 200.0f, nullptr);
        // A resize every 5th, which makes the overlay anew on every stream: one overlay to
        // another size, and five redraws later back to its own, so that every tenth redraw
        // shows the overlays as they started.
        if (i % 5 == 0) {
            const size_t k = static_cast<size_t>((i / 10) % 8);
            const auto &size = sizes[(i / 80) % 3];
            if (i % 10 == 0)
                tessra_set_overlay_size(ids[k], size[0], size[1], nullptr);
            else
                tessra_set_overlay_size(ids[k], shapes[k].width, shapes[k].height, nullptr);
        }
        // A palette change every 7th.
        if (i % 7 == 0) {
            const tessra_palette_color color = {static_cast<guint8>(i), static_cast<guint8>(i / 3),
                                                static_cast<guint8>(255 - i % 256), 255,
                                                static_cast<gint32>(i % 2)};
            tessra_set_palette_color(1 + static_cast<int>(i % 15), &color, nullptr);
        }
        plain_redraw();
        if (i + 1 == 100)
            measure(&at_100);
        if ((i + 1) % 1000 == 0) {
            Figures now;
            measure(&now);
            std::cout << "soak: after " << i + 1 << " redraws " << now << "\n";
        }
    }
    measure(&at_end);
    const double seconds = (g_get_monotonic_time() - started) / 1e6;

    const long rss_growth = at_end.resident_kib - at_100.resident_kib;
    const long heap_growth = at_end.heap_kib - at_100.heap_kib;
    std::cout << "soak: redraws=" << redraws << " seconds=" << seconds
              << " descriptors_100=" << at_100.descriptors
              << " descriptors_end=" << at_end.descriptors << " mappings_100=" << at_100.mappings
              << " mappings_end=" << at_end.mappings << " rss_100_kib=" << at_100.resident_kib
              << " rss_end_kib=" << at_end.resident_kib << " rss_growth_kib=" << rss_growth
              << " heap_100_kib=" << at_100.heap_kib << " heap_end_kib=" << at_end.heap_kib
              << " heap_growth_kib=" << heap_growth << " checked="
              << (under_valgrind()    ? "none"
                  : under_sanitizer() ? "heap"
                                      : "rss")
              << " failures=" << failures << "\n";
    RecordProperty("redraws", static_cast<int>(redraws));
    RecordProperty("rss_growth_kib", static_cast<int>(rss_growth));
    RecordProperty("heap_growth_kib", static_cast<int>(heap_growth));

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(at_end.descriptors, at_100.descriptors);
    EXPECT_EQ(at_end.mappings, at_100.mappings);
    if (under_sanitizer()) {
        EXPECT_LE(heap_growth, kHeapBoundKib);
    } else if (!under_valgrind()) {
        EXPECT_LE(rss_growth, kResidentBoundKib);
    }

    // Every overlay on every stream, at its last size.
    for (int stream : {0, 1, 2}) {
        std::vector<vc::OverlayInfo> list = camera().overlays(stream);
        EXPECT_EQ(list.size(), 8u) << "stream " << stream;
        for (const vc::OverlayInfo &o : list)
            EXPECT_TRUE(o.shown) << o.object_path;
    }
    EXPECT_TRUE(camera().overlays(3).empty());
    for (const tessra_test::SyslogLine &line : tessra_test::syslog_lines())
        EXPECT_NE(line.priority, LOG_ERR) << line.text;
}

} // namespace
