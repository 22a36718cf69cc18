// SPDX-License-Identifier: MIT
// A stream's composed frame, shared by everyone who looks: one composition for what the
// stream shows, a new one only once something it shows has changed.
#include "buffers.h"
#include "client.h"

#include <sys/mman.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace tessra_test {
namespace {

class FrameTest : public VirtcamTest {
protected:
    virtcam::Config camera_config() const override {
        virtcam::Config config;
        config.keep_submitted_pixels = false; // the daemon's way: shown in place
        return config;
    }

    std::string new_overlay(int stream) {
        ErrorPtr err;
        const std::string path = create_overlay(overlay_properties(stream, "16x4"), out(err));
        EXPECT_FALSE(path.empty()) << error_text(err);
        return path;
    }

    // Hands out a buffer of the 16x4 overlay `id` on `socket` and fills it with `argb`; its
    // handle, or -1 (with a failure reported).
    static long long hand_out(CommandSocket &socket, int id, uint32_t argb) {
        EXPECT_TRUE(socket.send(buffer_request(id)));
        ErrorPtr err;
        UniqueFd fd = socket.receive_fd(out(err));
        EXPECT_TRUE(fd.valid()) << error_text(err);
        const long long handle = buffer_handle(socket.receive());
        EXPECT_GE(handle, 0);
        void *map = fd.valid() ? mmap(nullptr, 256, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0)
                               : MAP_FAILED;
        EXPECT_NE(map, MAP_FAILED);
        if (handle < 0 || map == MAP_FAILED)
            return -1;
        auto *words = static_cast<uint32_t *>(map);
        for (int i = 0; i < 64; ++i)
            words[i] = argb;
        munmap(map, 256);
        return handle;
    }

    // Hands out a buffer of the 16x4 overlay `id`, fills it with `argb` and, unless `submit`
    // is false, submits it and waits until the camera has it.
    void draw(int id, uint32_t argb, bool submit = true) {
        if (!socket_.valid())
            socket_ = CommandSocket::open();
        const long long handle = hand_out(socket_, id, argb);
        ASSERT_GE(handle, 0);
        if (!submit)
            return;
        const size_t before = camera().submissions().size();
        ASSERT_EQ(error_code(socket_.exchange(submit_request(id, handle))), 0);
        ASSERT_TRUE(camera().wait_for_submissions(before + 1));
    }

    void set_property(const std::string &path, const char *key, const char *value) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&b, "{ss}", key, value);
        ErrorPtr err;
        ASSERT_TRUE(call(virtcam::kOverlayBusName, path.c_str(), virtcam::kOverlayInterface,
                         "SetProperties", g_variant_new("(a{ss})", &b), out(err)))
            << error_text(err);
    }

    CommandSocket socket_;
};

// Rows are found by the stride and pixels by 4 bytes each: with a stride of 7680 bytes, pixel (1,
// 109) is at 109 * 7680 + 4 = 837124. The coordinates are not checked against the surface.
uint32_t pixel(const virtcam::Frame &frame, int x, int y) {
    cairo_surface_t *s = frame.surface.get();
    const unsigned char *row = cairo_image_surface_get_data(s) +
                               static_cast<size_t>(y) * cairo_image_surface_get_stride(s);
    uint32_t word = 0;
    std::memcpy(&word, row + 4 * x, 4);
    return word;
}

constexpr uint32_t kRed = 0xFFFF0000u, kBlue = 0xFF0000FFu, kGreen = 0xFF00FF00u;

// Holds the first read of a submission's pixels, on whichever thread makes it (outside the
// camera's lock), until opened: a composition kept in progress.
class FirstReadGate {
public:
    FirstReadGate() {
        virtcam::PixelSource::set_first_read_hook([this] { hold(); });
    }
    ~FirstReadGate() {
        open();
        virtcam::PixelSource::set_first_read_hook(nullptr);
    }
    // Whether a read is held now (waiting up to 10 s for one).
    bool wait_held() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    void hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (held_)
            return; // only the first
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false, open_ = false;
};

// A look at a stream's frame on a thread of its own, held at its first read by `gate`; the
// gate is opened and the thread joined however the test ends.
struct HeldLook {
    HeldLook(virtcam::FrameSource &frames, int stream, FirstReadGate &held_by)
        : gate(held_by), thread([this, &frames, stream] { frame = frames.frame(stream); }) {}
    ~HeldLook() { finish(); }
    virtcam::FramePtr finish() {
        gate.open();
        if (thread.joinable())
            thread.join();
        return frame;
    }
    FirstReadGate &gate;
    virtcam::FramePtr frame;
    std::thread thread;
};

TEST_F(FrameTest, LookersShareOneFrameUntilWhatItShowsChanges) {
    const std::string path = new_overlay(0);
    const int id = overlay_id(path);
    draw(id, kRed);

    virtcam::FramePtr frame = frames().frame(0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(pixel(*frame, 1, 1), kRed);
    EXPECT_EQ(frames().frame(0), frame) << "a second look composes again";
    EXPECT_FALSE(frames().frame(42)) << "no such stream";

    // What the stream does not show leaves its frame as it is; what it shows makes a new one.
    struct Step {
        const char *what;
        std::function<void()> change;
        bool new_frame;
        int x, y;      // a pixel of the overlay after the change
        uint32_t argb; // its colour there (0: not checked)
    };
    std::string other;
    const std::vector<Step> steps = {
        {"a buffer handed out and filled, not submitted", [&] { draw(id, kBlue, false); }, false, 1,
         1, kRed},
        {"its properties read",
         [&] {
             ErrorPtr err;
             EXPECT_TRUE(call(virtcam::kOverlayBusName, path.c_str(),
                              "org.freedesktop.DBus.Properties", "GetAll",
                              g_variant_new("(s)", virtcam::kOverlayInterface), out(err)))
                 << error_text(err);
         },
         false, 1, 1, kRed},
        {"an overlay shown on another stream",
         [&] {
             other = new_overlay(1);
             draw(overlay_id(other), kBlue);
         },
         false, 1, 1, kRed},
        {"another stream changed", [&] { set_property(other, "Position", "bottomright"); }, false,
         1, 1, kRed},
        {"a new buffer submitted", [&] { draw(id, kBlue); }, true, 1, 1, kBlue},
        {"the same picture submitted again", [&] { draw(id, kBlue); }, true, 1, 1, kBlue},
        {"the overlay moved", [&] { set_property(path, "Position", "-1x-0.8"); }, true, 1, 109,
         kBlue},
        {"the stream given another frame rate",
         [&] {
             virtcam::StreamConfig s = camera().streams().at(0);
             s.fps = 15;
             camera().add_stream(s);
         },
         true, 1, 109, kBlue},
        {"the overlay removed",
         [&] {
             ErrorPtr err;
             EXPECT_TRUE(call(virtcam::kOverlayBusName, virtcam::kFactoryPath,
                              virtcam::kFactoryInterface, "RemoveOverlay",
                              g_variant_new("(o)", path.c_str()), out(err)))
                 << error_text(err);
         },
         true, 0, 0, 0},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        virtcam::FramePtr next = frames().frame(0);
        ASSERT_TRUE(next);
        if (step.new_frame) {
            EXPECT_NE(next, frame);
            EXPECT_EQ(next->number, frame->number + 1);
        } else {
            EXPECT_EQ(next, frame);
        }
        if (step.argb != 0) {
            EXPECT_EQ(pixel(*next, step.x, step.y), step.argb);
        }
        frame = next;
    }
}

TEST_F(FrameTest, LookersAtOnceWaitForOneComposition) {
    const int id = overlay_id(new_overlay(0));
    draw(id, kRed);
    const virtcam::FramePtr before = frames().frame(0);
    draw(id, kBlue); // what the next look shows is composed by one of the lookers below

    constexpr int kLookers = 4;
    std::mutex mutex;
    std::condition_variable go;
    bool started = false;
    std::vector<virtcam::FramePtr> seen(kLookers);
    std::vector<std::thread> lookers;
    for (int i = 0; i < kLookers; ++i) {
        lookers.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                go.wait(lock, [&] { return started; });
            }
            seen[static_cast<size_t>(i)] = frames().frame(0);
        });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        started = true;
    }
    go.notify_all();
    for (std::thread &t : lookers)
        t.join();
    for (const virtcam::FramePtr &f : seen) {
        ASSERT_TRUE(f);
        EXPECT_EQ(f, seen[0]) << "two compositions of one picture";
        EXPECT_EQ(pixel(*f, 1, 1), kBlue);
    }
    EXPECT_EQ(seen[0]->number, before->number + 1);
}

TEST_F(FrameTest, AnotherChannelIsAnsweredWhileACompositionReadsThePixels) {
    const int first = overlay_id(new_overlay(0));
    draw(first, kRed);
    const int second = overlay_id(new_overlay(0));
    FirstReadGate gate;
    HeldLook look(frames(), 0, gate);
    ASSERT_TRUE(gate.wait_held());

    // A getBuffer and submitBuffer exchange of another channel while the look reads.
    CommandSocket other = CommandSocket::open();
    ASSERT_TRUE(other.valid());
    const long long handle = hand_out(other, second, kBlue);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(error_code(other.exchange(submit_request(second, handle))), 0);

    const virtcam::FramePtr held = look.finish();
    ASSERT_TRUE(held);
    EXPECT_EQ(pixel(*held, 1, 1), kRed);
    const virtcam::FramePtr next = frames().frame(0);
    EXPECT_EQ(next->number, held->number + 1) << "the submission made during the look";
}

TEST_F(FrameTest, ABufferHandedOutAgainDuringALookKeepsTheFrameOfItsSubmission) {
    const int id = overlay_id(new_overlay(0));
    draw(id, kRed);          // buffer 0, shown in place
    draw(id, kGreen, false); // buffers 1 and 2 handed out, never submitted
    draw(id, kGreen, false);
    FirstReadGate gate;
    HeldLook look(frames(), 0, gate);
    ASSERT_TRUE(gate.wait_held()); // the look has the red image and has not read it yet

    // Buffer 0 handed out again and written while the look has still to read it.
    const long long handle = hand_out(socket_, id, kBlue);
    ASSERT_EQ(handle, 0);

    const virtcam::FramePtr held = look.finish();
    ASSERT_TRUE(held);
    EXPECT_EQ(pixel(*held, 1, 1), kRed) << "the bytes written after the submission";
    EXPECT_EQ(frames().frame(0), held);
    const std::vector<uint8_t> shown = camera().overlays(0).at(0).pixels;
    ASSERT_EQ(shown.size(), 256u);
    uint32_t word = 0;
    std::memcpy(&word, shown.data(), 4);
    EXPECT_EQ(word, kRed);

    const size_t before = camera().submissions().size();
    ASSERT_EQ(error_code(socket_.exchange(submit_request(id, handle))), 0);
    ASSERT_TRUE(camera().wait_for_submissions(before + 1));
    EXPECT_EQ(pixel(*frames().frame(0), 1, 1), kBlue);
}

TEST_F(FrameTest, ComposeHandsOutACopyOfItsOwn) {
    const int id = overlay_id(new_overlay(0));
    draw(id, kRed);
    virtcam::SurfacePtr mine = frames().compose(0);
    ASSERT_TRUE(mine);
    cairo_t *cr = cairo_create(mine.get());
    cairo_set_source_rgb(cr, 0, 0, 1);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(mine.get());
    const virtcam::FramePtr shared = frames().frame(0);
    EXPECT_EQ(pixel(*shared, 1, 1), kRed);
    virtcam::SurfacePtr again = frames().compose(0);
    EXPECT_NE(again.get(), mine.get());
    EXPECT_EQ(std::memcmp(cairo_image_surface_get_data(again.get()),
                          cairo_image_surface_get_data(shared->surface.get()),
                          static_cast<size_t>(cairo_image_surface_get_stride(again.get())) * 1080),
              0);
}

} // namespace
} // namespace tessra_test
