// SPDX-License-Identifier: MIT
// A camera set up for long runs: a record that keeps only its newest entries, and submissions
// that are answered without reading the buffer.
#include "client.h"

namespace tessra_test {
namespace {

// Small enough that the 20 submissions and 10 property calls below each overrun even twice the
// limit.
constexpr size_t kLimit = 3;

class LongRunTest : public VirtcamTest {
protected:
    // With read_submissions off, a submission is still recorded and answered, but its bytes stay
    // empty.
    virtcam::Config camera_config() const override {
        virtcam::Config config;
        config.record_limit = kLimit;
        config.read_submissions = false;
        return config;
    }
};

TEST_F(LongRunTest, RecordKeepsTheNewestEntriesWithinTwiceTheLimit) {
    ErrorOut err;
    const std::string path = create_overlay(overlay_properties(0, "16x4"), err.out());
    ASSERT_FALSE(path.empty()) << err.message();
    const int id = overlay_id(path);
    CommandSocket socket = CommandSocket::open();
    ASSERT_TRUE(socket.valid());

    // Kept outside the loop so that the newest recorded submission can be matched with the last
    // one sent.
    std::string last_request;
    long long last_handle = -1;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(socket.send(buffer_request(id)));
        // The answer to a buffer request is taken in this order: first the descriptor, then the
        // message that carries the handle.
        UniqueFd fd = socket.receive_fd(err.out());
        ASSERT_TRUE(fd.valid()) << err.message();
        last_handle = buffer_handle(socket.receive());
        ASSERT_GE(last_handle, 0);
        last_request = submit_request(id, last_handle);
        ASSERT_EQ(error_code(socket.exchange(last_request)), 0);
    }
    // Each call sends a different ZIndex, 0 to 9, so the newest recorded call can be told by its
    // value.
    for (int i = 0; i < 10; ++i) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&b, "{ss}", "ZIndex", std::to_string(i).c_str());
        ASSERT_TRUE(call(virtcam::kOverlayBusName, path.c_str(), virtcam::kOverlayInterface,
                         "SetProperties", g_variant_new("(a{ss})", &b), err.out()))
            << err.message();
    }

    // 3 D-Bus calls before the loop, 40 requests, 10 calls: 53 events in all.
    const auto events = camera().events();
    // Between 3 and 5 events may remain, so old entries can be dropped in batches. The ASSERT also
    // keeps back() off an empty list.
    ASSERT_GE(events.size(), kLimit);
    EXPECT_LT(events.size(), 2 * kLimit);
    // Numbering starts at 1 and runs on over dropped entries, so the last number equals the count
    // of all events.
    EXPECT_EQ(events.back().seq, 53u);
    EXPECT_EQ(events.back().member, "SetProperties");
    // Entries may go only from the old end: if 5 remain, they are 49 to 53 without a gap.
    for (size_t i = 1; i < events.size(); ++i)
        EXPECT_EQ(events[i].seq, events[i - 1].seq + 1);

    const auto calls = camera().property_calls();
    ASSERT_GE(calls.size(), kLimit);
    EXPECT_LE(calls.size(), 2 * kLimit);
    EXPECT_EQ(calls.back().entries.at(0).second, "9");

    const auto submissions = camera().submissions();
    ASSERT_GE(submissions.size(), kLimit);
    EXPECT_LE(submissions.size(), 2 * kLimit);
    EXPECT_EQ(submissions.back().request, last_request);
    EXPECT_EQ(submissions.back().buffer, last_handle);
    for (const virtcam::Submission &s : submissions)
        EXPECT_TRUE(s.bytes.empty());

    // Unread buffers show nothing.
    const auto overlays = camera().overlays(0);
    ASSERT_EQ(overlays.size(), 1u);
    EXPECT_FALSE(overlays[0].shown);
    EXPECT_TRUE(overlays[0].pixels.empty());
}

} // namespace
} // namespace tessra_test
