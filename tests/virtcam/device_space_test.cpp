// SPDX-License-Identifier: MIT
// A long life of one camera: 10,000 1080p overlays made and removed over the bus.
#include "client.h"

#include <algorithm>
#include <deque>
#include <string>

// 20,000 bus calls, each with hundreds of GLib allocations: with every allocation's stack
// unwound in full (as the test support asks, for Mesa's sake), this test alone takes ten times
// as long under AddressSanitizer (about 100 s instead of 10 s), so its executable runs with
// the sanitizer's fast unwinding (tests/virtcam/CMakeLists.txt).

namespace tessra_test {
namespace {

class DeviceSpaceTest : public VirtcamTest {
protected:
    virtcam::Config camera_config() const override {
        virtcam::Config config;
        config.record_limit = 64; // as a daemon keeps it
        return config;
    }
};

std::string remove_overlay(const std::string &path) {
    ErrorPtr err;
    VariantPtr reply =
        call(virtcam::kOverlayBusName, virtcam::kFactoryPath, virtcam::kFactoryInterface,
             "RemoveOverlay", g_variant_new("(o)", path.c_str()), out(err));
    return reply ? "" : error_text(err);
}

// The space of removed overlays is given back: 10,000 1080p overlays (three buffers of 8 MB
// each, 2.4 GB of device regions in all, past what the device can address) come and go in
// one service's life, four of them alive at any time, and the device never grows past what
// five need.
TEST_F(DeviceSpaceTest, TenThousandOverlaysComeAndGo) {
    const off_t overlay_bytes = off_t{3} * 1920 * 1080 * 4;
    std::deque<std::string> alive;
    off_t largest = 0;
    for (int i = 0; i < 10000; ++i) {
        ErrorPtr err;
        const std::string path = create_overlay(overlay_properties(i % 4, "1920x1080"), out(err));
        ASSERT_FALSE(path.empty()) << "overlay " << i << ": " << error_text(err);
        alive.push_back(path);
        if (alive.size() > 4) {
            ASSERT_EQ(remove_overlay(alive.front()), "") << "overlay " << i;
            alive.pop_front();
        }
        if (i % 1000 == 999) {
            UniqueFd device = fd_call("OpenCameraDevice", out(err));
            ASSERT_TRUE(device.valid()) << error_text(err);
            largest = std::max(largest, fd_size(device.get()));
        }
    }
    EXPECT_LE(largest, 5 * overlay_bytes + 5 * 3 * 4096);
    EXPECT_EQ(camera().overlays().size(), 4u);
    while (!alive.empty()) {
        ASSERT_EQ(remove_overlay(alive.front()), "");
        alive.pop_front();
    }
    EXPECT_TRUE(camera().overlays().empty());
}

} // namespace
} // namespace tessra_test
