// SPDX-License-Identifier: MIT
// tessra-virtcam --compare and --write-reference, run as a process against the camera of the
// test bus (the child finds it through DBUS_SYSTEM_BUS_ADDRESS).
#include "client.h"

#include <sys/mman.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>

namespace tessra_test {
namespace {

// What one run of the child left behind. exit_code stays -1 when the child could not be started or
// was ended by a signal, a value that none of the tests expects.
struct Outcome {
    int exit_code = -1;
    std::string out, err;
};

// Blocks until the child has ended and both its output streams are read to the end, so a test sees
// the complete text of a finished run.
Outcome run_virtcam(const std::vector<std::string> &options) {
    // The array borrows the characters of options, which outlive the call, and needs the null
    // entry at its end because the spawn call takes no count.
    std::vector<const char *> argv = {VIRTCAM_DAEMON};
    for (const std::string &o : options)
        argv.push_back(o.c_str());
    argv.push_back(nullptr);
    gchar *out = nullptr, *err = nullptr;
    int status = -1;
    Outcome r;
    ErrorPtr error;
    // The null environment argument lets the child inherit this process's environment, and with it
    // the bus address.
    if (!g_spawn_sync(nullptr, const_cast<char **>(argv.data()), nullptr, G_SPAWN_DEFAULT, nullptr,
                      nullptr, &out, &err, &status, tessra::out(error))) {
        ADD_FAILURE() << error_text(error);
        return r;
    }
    r.out = out ? out : "";
    r.err = err ? err : "";
    g_free(out);
    g_free(err);
    // status is a wait status, not an exit code: the code has to be extracted, and it exists only
    // if the child exited by itself.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Cairo reports a missing or broken file through the status of the surface it returns, not through
// a null pointer, so callers check cairo_surface_status before they use the pixels.
virtcam::SurfacePtr read_png(const std::string &path) {
    return virtcam::SurfacePtr(cairo_image_surface_create_from_png(path.c_str()));
}

// Changes one channel (0 blue .. 3 alpha, as the bytes of an ARGB32 word lie) of the given
// pixels of an opaque PNG by `delta`, towards the middle so that it never clips.
void change_pixels(const std::string &from, const std::string &to,
                   const std::vector<std::pair<int, int>> &pixels, int delta, int channel = 2) {
    virtcam::SurfacePtr opaque = read_png(from);
    ASSERT_EQ(cairo_surface_status(opaque.get()), CAIRO_STATUS_SUCCESS);
    // An opaque picture loads as RGB24, which has no alpha to change: painted into ARGB32.
    virtcam::SurfacePtr png(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(opaque.get()),
                                   cairo_image_surface_get_height(opaque.get())));
    cairo_t *cr = cairo_create(png.get());
    cairo_set_source_surface(cr, opaque.get(), 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    // Cairo requires a flush before its pixels are accessed directly, so that pending drawing has
    // reached the memory.
    cairo_surface_flush(png.get());
    unsigned char *data = cairo_image_surface_get_data(png.get());
    const int stride = cairo_image_surface_get_stride(png.get());
    for (const auto &[x, y] : pixels) {
        // Rows are stride bytes apart and pixels 4 bytes. With a stride of 256 for 64 pixels, the
        // red byte of x=2, y=1 is at 256 + 8 + 2 = 266.
        unsigned char &c = data[y * stride + x * 4 + channel];
        // With a delta of 5, 255 becomes 250 and 0 becomes 5. The distance is exactly delta either
        // way, as long as delta is at most 128.
        c = static_cast<unsigned char>(c >= 128 ? c - delta : c + delta);
        if (channel == 3) { // premultiplied: keep the colour within the new alpha
            for (int i = 0; i < 3; ++i)
                data[y * stride + x * 4 + i] = std::min(data[y * stride + x * 4 + i], c);
        }
    }
    // Tells cairo that the pixels were changed behind its back, which it must know before it reads
    // the surface again to write the file.
    cairo_surface_mark_dirty(png.get());
    ASSERT_EQ(cairo_surface_write_to_png(png.get(), to.c_str()), CAIRO_STATUS_SUCCESS);
}

class CompareTest : public ControlledCameraTest {
protected:
    // Stream 0 is 64x48, which gives the 3072 pixels in the expected messages. Stream 1 is copied
    // from it and differs in id and width only, so it is 48x48 and the reference of stream 0
    // cannot fit it.
    virtcam::Config camera_config() const override {
        virtcam::Config config;
        virtcam::StreamConfig small;
        small.width = 64;
        small.height = 48;
        virtcam::StreamConfig other = small;
        other.id = 1;
        other.width = 48;
        config.streams = {small, other};
        return config;
    }
    // The camera has to be started first, since the child asks it for the frame. The reference is
    // written before a test adds any overlay, so it shows stream 0 without one.
    void SetUp() override {
        ControlledCameraTest::SetUp();
        reference = dir.path + "/reference.png";
        const Outcome r = run_virtcam({"--write-reference", "0:" + reference});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    // Made anew with the fixture for each test and destroyed after TearDown. Its clean-up deletes
    // plain files only, so tests put their files directly in it and create no subfolders.
    TempDir dir;
    std::string reference;
};

TEST_F(CompareTest, TheWrittenReferenceMatchesTheFrame) {
    virtcam::SurfacePtr png = read_png(reference);
    ASSERT_EQ(cairo_surface_status(png.get()), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(png.get()), 64);
    EXPECT_EQ(cairo_image_surface_get_height(png.get()), 48);

    // A match writes no difference image.
    const std::string diff = dir.path + "/diff.png";
    const Outcome r = run_virtcam({"--compare", "0:" + reference, "--diff-image", diff});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("stream 0 matches"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0 of 3072 pixels"), std::string::npos) << r.out;
    EXPECT_FALSE(g_file_test(diff.c_str(), G_FILE_TEST_EXISTS));
}

// Three pixels off by 5 in red (one of them first in reading order at x=2, y=1).
TEST_F(CompareTest, ToleranceAndAllowedCountDecide) {
    const std::string changed = dir.path + "/changed.png";
    change_pixels(reference, changed, {{40, 30}, {2, 1}, {63, 47}}, 5);
    struct Case {
        std::vector<std::string> options;
        int exit_code;
        const char *says;
    };
    // Both limits are inclusive. A difference of 5 passes a tolerance of 5 but not 4, and three
    // differing pixels pass an allowance of 3 but not 2. Exit code 0 means a match, 1 a
    // difference.
    const Case cases[] = {
        {{}, 1, "3 of 3072 pixels differ by more than 0"},
        {{"--tolerance", "4"}, 1, "3 of 3072 pixels differ by more than 4"},
        {{"--tolerance", "5"}, 0, "0 of 3072 pixels differ by more than 5"},
        {{"--max-differing", "3"}, 0, "matches"},
        {{"--max-differing", "2"}, 1, "the first at x=2 y=1"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> options = {"--compare", "0:" + changed};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const Outcome r = run_virtcam(options);
        const std::string shown = c.options.empty() ? "(defaults)" : c.options[0];
        EXPECT_EQ(r.exit_code, c.exit_code) << shown << ": " << r.out << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << shown << ": " << r.out;
    }

    // Alpha is a channel like the others.
    change_pixels(reference, changed, {{10, 10}}, 1, 3);
    // The file was rewritten from the untouched reference, so the three red changes are gone. What
    // remains is one pixel whose alpha went from 255 to 254, enough at the default tolerance of 0.
    EXPECT_EQ(run_virtcam({"--compare", "0:" + changed}).exit_code, 1);
}

// The change of 9 lies above the tolerance of 3, so exactly the two changed pixels must be marked
// and all others must show the dimmed frame.
TEST_F(CompareTest, DifferenceImageMarksTheDifferingPixels) {
    const std::string changed = dir.path + "/changed.png";
    const std::string diff = dir.path + "/diff.png";
    change_pixels(reference, changed, {{5, 7}, {6, 7}}, 9);
    const Outcome r =
        run_virtcam({"--compare", "0:" + changed, "--tolerance", "3", "--diff-image", diff});
    EXPECT_EQ(r.exit_code, 1) << r.err;

    virtcam::SurfacePtr png = read_png(diff);
    ASSERT_EQ(cairo_surface_status(png.get()), CAIRO_STATUS_SUCCESS) << r.err;
    ASSERT_EQ(cairo_image_surface_get_width(png.get()), 64);
    ASSERT_EQ(cairo_image_surface_get_height(png.get()), 48);
    cairo_surface_flush(png.get());
    const unsigned char *data = cairo_image_surface_get_data(png.get());
    const int stride = cairo_image_surface_get_stride(png.get());
    int magenta = 0;
    // Each pixel is read as one native 32-bit word, with alpha in the top byte, then red, green
    // and blue. The marker is opaque magenta, and the limit for the rest is 255 / 3 = 85.
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            uint32_t word;
            std::memcpy(&word, data + y * stride + x * 4, 4);
            const bool differing = y == 7 && (x == 5 || x == 6);
            magenta += word == 0xFFFF00FFu;
            if (differing)
                EXPECT_EQ(word, 0xFFFF00FFu) << x << "," << y;
            else // the frame, dimmed: no channel above a third
                EXPECT_LE(std::max({word >> 16 & 0xFF, word >> 8 & 0xFF, word & 0xFF}), 85u)
                    << x << "," << y;
        }
    }
    EXPECT_EQ(magenta, 2);
}

// The frame compared is the one composed when asked: an overlay submitted after the reference
// was written makes its pixels differ.
TEST_F(CompareTest, ComparesTheFrameAsComposedNow) {
    ErrorPtr err;
    const std::string path = create_overlay(overlay_properties(0, "8x4"), out(err));
    ASSERT_FALSE(path.empty()) << error_text(err);
    const int id = overlay_id(path);
    CommandSocket socket = CommandSocket::open();
    ASSERT_TRUE(socket.send(buffer_request(id)));
    // The descriptor arrives ahead of the JSON text, so it must be taken first: a plain recv would
    // consume its byte and lose the descriptor.
    UniqueFd fd = socket.receive_fd(out(err));
    ASSERT_TRUE(fd.valid()) << error_text(err);
    const long long handle = buffer_handle(socket.receive());
    // 8 by 4 pixels of 4 bytes make 128 bytes. The mapping must be shared, or the writes would
    // stay in a private copy that the camera never sees.
    void *map = mmap(nullptr, 8 * 4 * 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    ASSERT_NE(map, MAP_FAILED);
    auto *words = static_cast<uint32_t *>(map);
    for (int i = 0; i < 8 * 4; ++i)
        words[i] = 0xFF808080u; // opaque grey: not in the hue sweep
    munmap(map, 8 * 4 * 4);
    // error_code also gives 0 for a reply that does not parse, so it is the wait on the next line
    // that shows the submission was counted.
    EXPECT_EQ(error_code(socket.exchange(submit_request(id, handle))), 0);
    ASSERT_TRUE(camera().wait_for_submissions(1));

    // The overlay covers 8 * 4 = 32 pixels, and its grey 0x80 is the 128 in the message.
    const Outcome r = run_virtcam({"--compare", "0:" + reference});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.out.find("32 of 3072 pixels"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("frame rgba(128,128,128,255)"), std::string::npos) << r.out;
}

TEST_F(CompareTest, AnotherSizeDiffers) {
    const std::string diff = dir.path + "/diff.png";
    // Differing sizes count as a difference, exit code 1, and not as an error, which would be 2.
    const Outcome r = run_virtcam({"--compare", "1:" + reference, "--diff-image", diff});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.out.find("stream 1 is 48x48, but the reference " + reference + " is 64x48"),
              std::string::npos)
        << r.out;
    // Said so, and no difference image that would mark every pixel.
    EXPECT_NE(r.out.find("the sizes differ, no pixel was compared"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no difference image: the sizes differ"), std::string::npos) << r.out;
    EXPECT_FALSE(g_file_test(diff.c_str(), G_FILE_TEST_EXISTS));
}

// Exit code 2 is kept apart from 1, so a caller can tell a comparison that could not be made from
// one that found differences.
TEST_F(CompareTest, ErrorsExitWithTwo) {
    const std::string garbage = dir.path + "/garbage.png";
    ASSERT_TRUE(g_file_set_contents(garbage.c_str(), "not a picture", -1, nullptr));
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // Each case has at least two arguments, because the second labels its failures. The text is
    // sought in the error output, while results of a comparison go to standard output.
    const Case cases[] = {
        {{"--compare", "7:" + reference}, "the camera has no stream 7"},
        {{"--compare", "0:" + dir.path + "/missing.png"},
         "cannot read the reference " + dir.path + "/missing.png"},
        {{"--compare", "0:" + garbage}, garbage + ": it is not a PNG file"},
        {{"--compare", "0:" + reference, "--bus-address", "unix:path=" + dir.path + "/no-bus"},
         "cannot connect to the bus"},
        {{"--compare", "zero:" + reference}, "STREAM_ID:FILE"},
        {{"--compare", "0:" + reference, "--tolerance", "256"}, "--tolerance is 0 to 255"},
        {{"--write-reference", "0:" + dir.path + "/no/such/dir/ref.png"},
         "cannot write the reference " + dir.path + "/no/such/dir/ref.png: there is no folder " +
             dir.path + "/no/such/dir\n"},
        {{"--write-reference", "0:" + reference, "--tolerance", "1"}, "go with --compare"},
    };
    for (const Case &c : cases) {
        const Outcome r = run_virtcam(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.args[1] << ": " << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args[1] << ": " << r.err;
    }

    // A bus without the camera on it.
    ASSERT_TRUE(camera().release_names(false, nullptr));
    // The bus still runs, so the child connects and then finds no camera. This comes last because
    // the cases above, such as the unknown stream, need the camera to answer.
    const Outcome r = run_virtcam({"--compare", "0:" + reference});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("no virtual camera on the bus"), std::string::npos) << r.err;
}

} // namespace
} // namespace tessra_test
