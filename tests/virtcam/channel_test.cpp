// SPDX-License-Identifier: MIT
// The command channel: the socket from GetCommandChannel, requests and replies, buffers handed
// out with descriptors or as offsets in the device, and submissions.
#include "client.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace tessra_test {
namespace {

using virtcam::PixelFormat;

class ChannelTest : public VirtcamTest {
protected:
    // A new ARGB32 overlay on stream 0; its service id.
    int new_overlay(const std::string &size = "16x4", int stream = 0,
                    const std::vector<std::pair<std::string, std::string>> &extra = {}) {
        // The extra properties go in with the stream and size. A failure is reported with EXPECT
        // because ASSERT cannot be used in a function that returns a value.
        ErrorPtr err;
        const std::string path = create_overlay(overlay_properties(stream, size, extra), out(err));
        EXPECT_FALSE(path.empty()) << error_text(err);
        return overlay_id(path);
    }
};

TEST_F(ChannelTest, VersionsAndPaletteAnswerTheLibrarysRequests) {
    CommandSocket socket = CommandSocket::open();
    ASSERT_TRUE(socket.valid());

    const std::string versions = socket.exchange(versions_request());
    ASSERT_FALSE(versions.empty());
    EXPECT_LE(versions.size(), 2048u);
    JsonPtr json = parse_reply(versions);
    ASSERT_TRUE(json) << versions;
    // json_object_get gives a borrowed reference, so list is valid only as long as json holds this
    // document. It must be fetched again after json is assigned another reply.
    const json_t *list = json_object_get(json_object_get(json.get(), "data"), "apiVersions");
    ASSERT_EQ(json_array_size(list), 2u);
    EXPECT_STREQ(json_string_value(json_array_get(list, 0)), "1.0");
    EXPECT_STREQ(json_string_value(json_array_get(list, 1)), "1.2");
    // The context stands at the top level of the reply, next to "data" and not inside it.
    EXPECT_STREQ(json_string_value(json_object_get(json.get(), "context")), "1234");

    const std::string palette_text = socket.exchange(palette_request());
    EXPECT_LE(palette_text.size(), 2048u);
    json = parse_reply(palette_text);
    ASSERT_TRUE(json) << palette_text;
    const json_t *palette = json_object_get(json_object_get(json.get(), "data"), "palette");
    ASSERT_EQ(json_object_size(palette), 16u);
    // Captures the borrowed palette pointer, so it may be called only while json still holds the
    // palette reply.
    auto channel = [&](const char *index, const char *c) {
        return json_integer_value(json_object_get(json_object_get(palette, index), c));
    };
    EXPECT_EQ(channel("0", "a"), 0);
    EXPECT_EQ(channel("1", "a"), 255);
    // With channels of at most 255, the sum reaches 765 only if all three are at 255.
    EXPECT_EQ(channel("2", "r") + channel("2", "g") + channel("2", "b"), 3 * 255);
    EXPECT_EQ(channel("3", "r"), 255);
    EXPECT_EQ(channel("3", "g"), 0);
    EXPECT_TRUE(json_is_true(json_object_get(json_object_get(palette, "15"), "pixelate")));
    EXPECT_TRUE(json_is_false(json_object_get(json_object_get(palette, "14"), "pixelate")));

    // Scripted lists are sent as they stand, a number last included.
    camera().set_versions_json(R"(["1.0", 2])");
    // Assigning json frees the previous document and the list that pointed into it, which is why
    // list is looked up anew on the next line.
    json = parse_reply(socket.exchange(versions_request()));
    list = json_object_get(json_object_get(json.get(), "data"), "apiVersions");
    ASSERT_EQ(json_array_size(list), 2u);
    EXPECT_TRUE(json_is_integer(json_array_get(list, 1)));
}

TEST_F(ChannelTest, EveryGetCommandChannelIsANewSocket) {
    CommandSocket a = CommandSocket::open();
    CommandSocket b = CommandSocket::open();
    // The camera counts a channel in its own time, so the test waits for both before going on.
    ASSERT_TRUE(camera().wait_until([&] { return camera().open_channels() == 2; }));
    // The socket opened last is used first, showing that neither channel depends on the other's
    // progress.
    EXPECT_EQ(error_code(b.exchange(versions_request())), 0);
    EXPECT_EQ(error_code(a.exchange(versions_request())), 0);
    const auto requests = camera().requests("getSupportedVersions");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].channel, requests[1].channel);

    // Assigning an empty socket drops the one a held. The count must fall to 1, with b's channel
    // left open.
    a = CommandSocket(); // the client closing its end ends the served one
    EXPECT_TRUE(camera().wait_until([&] { return camera().open_channels() == 1; }));
}

// Each bad request gets an error object, and the socket serves the next request.
TEST_F(ChannelTest, BadRequestsGetAnErrorAndTheSocketGoesOn) {
    // A real overlay is needed so that the last case fails on its buffer and not on its overlay.
    const int id = new_overlay();
    struct Case {
        const char *what;
        std::string request;
        long long code;
    };
    // Ids start at 100 here, so 7 names no overlay. Buffer 1 is refused because this test never
    // asks for a buffer.
    const std::vector<Case> cases = {
        {"not JSON", "this is not JSON", virtcam::kCodeMalformed},
        {"not an object", "[1, 2]", virtcam::kCodeMalformed},
        {"no method", R"({"context": "1234"})", virtcam::kCodeUnknownMethod},
        {"unknown method", R"({"method": "getEverything"})", virtcam::kCodeUnknownMethod},
        {"submit without params", R"({"method": "submitBuffer"})", virtcam::kCodeBadParams},
        {"submit without buffer",
         R"({"method": "submitBuffer", "params": {"overlayId": )" + std::to_string(id) + "}}",
         virtcam::kCodeBadParams},
        {"unknown overlay", submit_request(7, 0), virtcam::kCodeNoSuchOverlay},
        {"buffer never handed out", submit_request(id, 1), virtcam::kCodeUnknownBuffer},
    };
    // One socket serves all the cases, so an error that closed it or left bytes behind would show
    // up in the next exchange.
    CommandSocket socket = CommandSocket::open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string reply = socket.exchange(c.request);
        EXPECT_EQ(error_code(reply), c.code) << reply;
        JsonPtr json = parse_reply(reply);
        EXPECT_TRUE(
            json_is_string(json_object_get(json_object_get(json.get(), "error"), "message")));
        // A good request straight after the bad one proves that the channel is still in step.
        EXPECT_EQ(error_code(socket.exchange(versions_request())), 0);
    }
    // The refused submissions must leave no trace in the record.
    EXPECT_EQ(camera().submissions().size(), 0u);
}

TEST_F(ChannelTest, RequestsInPiecesAndBackToBack) {
    CommandSocket socket = CommandSocket::open();
    const std::string request = versions_request();
    // Passing false holds back the terminating NUL, so these ten bytes are only the start of a
    // request and must not be answered yet.
    ASSERT_TRUE(socket.send(request.substr(0, 10), false));
    ASSERT_TRUE(camera().wait_until([&] { return camera().open_channels() == 1; }));
    ASSERT_TRUE(socket.send(request.substr(10)));
    EXPECT_EQ(error_code(socket.receive()), 0);

    // Two requests in a single send: the NUL between them is written by hand, and send adds the
    // last one. The camera must split them and answer in order.
    ASSERT_TRUE(socket.send(versions_request() + std::string(1, '\0') + palette_request()));
    const auto replies = socket.receive_replies(2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_NE(replies[0].find("apiVersions"), std::string::npos);
    EXPECT_NE(replies[1].find("palette"), std::string::npos);

    // Recorded exactly as received, without the NUL.
    const auto recorded = camera().requests();
    // The request sent in two pieces counts once, which makes three with the two sent together.
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].text, request);
    EXPECT_EQ(recorded[2].text, palette_request());
    EXPECT_EQ(recorded[2].method, "getDefaultPalette");
}

TEST_F(ChannelTest, BuffersComeInTurnWithTheirMemfds) {
    const int id = new_overlay("16x4");
    EXPECT_EQ(id, 100);
    CommandSocket socket = CommandSocket::open();
    std::vector<ino_t> inodes;
    // An overlay has three buffers, handed out in rotation, so the fourth request gets buffer 0
    // again.
    for (long long expected : {0, 1, 2, 0}) {
        ASSERT_TRUE(socket.send(buffer_request(id)));
        ErrorPtr err;
        // The descriptor travels ahead of the JSON reply, so it has to be received before the
        // text.
        UniqueFd fd = socket.receive_fd(out(err));
        ASSERT_TRUE(fd.valid()) << error_text(err);
        // 16 * 4 pixels of 4 bytes each.
        EXPECT_EQ(fd_size(fd.get()), 256);
        struct stat st = {};
        ASSERT_EQ(fstat(fd.get(), &st), 0);
        // Descriptor numbers say nothing about which memory is behind them, since each receive
        // gives a new descriptor. The inode identifies the memfd itself.
        inodes.push_back(st.st_ino);
        const std::string reply = socket.receive();
        EXPECT_EQ(buffer_handle(reply), expected) << reply;
        EXPECT_EQ(parse_reply(reply).get() != nullptr, true);
    }
    EXPECT_NE(inodes[0], inodes[1]);
    EXPECT_NE(inodes[1], inodes[2]);
    // Buffer 0 comes back as the same memfd, not as a new one of equal size.
    EXPECT_EQ(inodes[0], inodes[3]);
}

TEST_F(ChannelTest, SubmissionCopiesTheBufferAndAppliesThePalette) {
    const int id = new_overlay("32x16", 0, {{"OverlayFormat", "palette"}});
    CommandSocket socket = CommandSocket::open();
    ASSERT_TRUE(socket.send(buffer_request(id)));
    ErrorPtr err;
    UniqueFd fd = socket.receive_fd(out(err));
    ASSERT_TRUE(fd.valid()) << error_text(err);
    const long long handle = buffer_handle(socket.receive());
    ASSERT_EQ(handle, 0);

    // 32 * 16 pixels at 4 bits are 256 bytes, so the loop below writes each byte value once and a
    // shifted or cut copy would be noticed.
    void *map = mmap(nullptr, 256, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    ASSERT_NE(map, MAP_FAILED);
    auto *bytes = static_cast<uint8_t *>(map);
    for (int i = 0; i < 256; ++i)
        bytes[i] = static_cast<uint8_t>(i);

    // The text starts with a comma because it is added after other members of the request. The
    // uneven spacing is deliberate input: the parser must accept it, and the record must keep it
    // unchanged.
    const std::string extra =
        R"(,       "timestamp":       {         "sec": 12,         "usec": 345       })"
        R"(,       "palette":       { "3":{"a":255,"r":1,"g":2,"b":3,"pixelate":true}})";
    const std::string request = submit_request(id, handle, extra);
    const std::string reply = socket.exchange(request);
    EXPECT_EQ(error_code(reply), 0) << reply;
    bytes[0] = 0xEE; // after submission: not what was shown
    munmap(map, 256);

    ASSERT_TRUE(camera().wait_for_submissions(1));
    const auto submissions = camera().submissions();
    ASSERT_EQ(submissions.size(), 1u);
    const virtcam::Submission &s = submissions[0];
    EXPECT_EQ(s.overlay_id, id);
    EXPECT_EQ(s.stream_id, 0);
    EXPECT_EQ(s.buffer, 0);
    ASSERT_EQ(s.bytes.size(), 256u);
    // Still 0, although the mapping was set to 0xEE after the reply: the submission holds the
    // bytes as they were when submitted.
    EXPECT_EQ(s.bytes[0], 0);
    EXPECT_EQ(s.bytes[255], 255);
    EXPECT_TRUE(s.has_timestamp);
    EXPECT_EQ(s.sec, 12);
    EXPECT_EQ(s.usec, 345);
    // The submission lists only the entry that was sent, while the overlay checked below has that
    // entry merged into the full default palette.
    ASSERT_EQ(s.palette.size(), 1u);
    EXPECT_EQ(s.palette.at(3).r, 1);
    EXPECT_TRUE(s.palette.at(3).pixelate);
    EXPECT_EQ(s.request, request);

    const auto overlays = camera().overlays(0);
    ASSERT_EQ(overlays.size(), 1u);
    EXPECT_EQ(overlays[0].format, PixelFormat::Palette4);
    EXPECT_TRUE(overlays[0].shown);
    EXPECT_EQ(overlays[0].pixels, s.bytes);
    EXPECT_EQ(overlays[0].palette[3].b, 3);
    EXPECT_EQ(overlays[0].palette[2].r, 255); // the rest stays the default palette

    // A submitted buffer is not handed out any more; a palette index past the palette is bad.
    EXPECT_EQ(error_code(socket.exchange(submit_request(id, handle))), virtcam::kCodeUnknownBuffer);
    // Buffer 0 was used up by its submission, so the next case needs a fresh one to get past the
    // buffer check.
    ASSERT_TRUE(socket.send(buffer_request(id)));
    UniqueFd second = socket.receive_fd(out(err));
    const long long next = buffer_handle(socket.receive());
    EXPECT_EQ(next, 1);
    // The palette has entries 0 to 15. Buffer 1 is properly handed out, so index 16 is the only
    // thing wrong with this request.
    EXPECT_EQ(error_code(socket.exchange(submit_request(
                  id, next, R"(, "palette": {"16":{"a":1,"r":1,"g":1,"b":1,"pixelate":false}})"))),
              virtcam::kCodeBadParams);
}

TEST_F(ChannelTest, TimestampsAreTheVirtualFrameTime) {
    const int id = new_overlay();
    // Starts at 7 s and 999990 us and moves on by 20 us, chosen so that the first step carries
    // into the seconds.
    camera().set_frame_time(7, 999990, 20);
    CommandSocket socket = CommandSocket::open();
    std::vector<std::pair<long long, long long>> times;
    for (bool with : {true, false, true}) {
        ASSERT_TRUE(socket.send(buffer_request(id, with)));
        ErrorPtr err;
        // Unused, but it must still be taken off the socket before the reply can be read.
        UniqueFd fd = socket.receive_fd(out(err));
        JsonPtr json = parse_reply(socket.receive());
        const json_t *ts = json_object_get(json.get(), "timestamp");
        // The timestamp belongs at the top level of the reply, not inside "data".
        EXPECT_EQ(json_object_get(json_object_get(json.get(), "data"), "timestamp"), nullptr);
        if (!with) {
            EXPECT_EQ(ts, nullptr);
            continue;
        }
        ASSERT_TRUE(json_is_object(ts));
        times.emplace_back(json_integer_value(json_object_get(ts, "sec")),
                           json_integer_value(json_object_get(ts, "usec")));
    }
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0], std::make_pair(7LL, 999990LL));
    // 999990 + 20 is 1000010 us, which carries to 8 s and 10 us. The request without a timestamp
    // in between did not advance the clock, or this would read 8 s and 30 us.
    EXPECT_EQ(times[1], std::make_pair(8LL, 10LL));
}

// Under "1.1" no descriptor goes ahead of the reply, and "buffer" is an offset in the device.
TEST_F(ChannelTest, DeviceModeHandsOutOffsets) {
    // Set before the overlays are made, so that their buffers are created and handed out in device
    // mode from the start.
    camera().set_versions({"1.0", "1.10"});
    ASSERT_TRUE(camera().device_mode());
    // Takes the front of the device, so the second overlay's offsets cannot be 0 and a plain
    // buffer number could not pass for an offset.
    const int first = new_overlay("16x4");
    // 100 * 10 * 4 is 4000 bytes, not a multiple of the page size, so page-aligned offsets have to
    // come from rounding up.
    const int id = new_overlay("100x10", 1);
    ErrorPtr err;
    UniqueFd device = fd_call("OpenCameraDevice", out(err));
    ASSERT_TRUE(device.valid()) << error_text(err);

    CommandSocket socket = CommandSocket::open();
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<long long> offsets;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(socket.send(buffer_request(id)));
        const std::string reply = socket.receive();
        // The reply must begin with its JSON object, since here no descriptor precedes it.
        ASSERT_EQ(reply.front(), '{') << "a descriptor came ahead of the reply";
        offsets.push_back(buffer_handle(reply));
        // mmap accepts only offsets that are multiples of the page size.
        EXPECT_EQ(offsets.back() % page, 0);
        EXPECT_GT(offsets.back(), 0); // the first overlay's buffers come first
    }
    EXPECT_NE(offsets[0], offsets[1]);
    EXPECT_NE(offsets[1], offsets[2]);
    // The rotation over three buffers is the same as with separate memfds; only the handle is now
    // an offset.
    EXPECT_EQ(offsets[3], offsets[0]);
    EXPECT_GE(offsets[1] - offsets[0], 4000);
    // The device must reach past the end of the third buffer, or mapping and writing there would
    // fail.
    EXPECT_GE(fd_size(device.get()), offsets[2] + 4000);

    void *map = mmap(nullptr, 4000, PROT_READ | PROT_WRITE, MAP_SHARED, device.get(), offsets[1]);
    ASSERT_NE(map, MAP_FAILED);
    memset(map, 0x5A, 4000);
    munmap(map, 4000);
    // The offset serves as the buffer's handle in the submission too. The middle buffer is used,
    // so a mix-up with a neighbour would show other bytes.
    EXPECT_EQ(error_code(socket.exchange(submit_request(id, offsets[1]))), 0);
    const auto submissions = camera().submissions();
    ASSERT_EQ(submissions.size(), 1u);
    EXPECT_EQ(submissions[0].buffer, offsets[1]);
    // The submission covers the 4000 bytes of the image, not the whole page or pages reserved for
    // it.
    EXPECT_EQ(submissions[0].bytes, std::vector<uint8_t>(4000, 0x5A));
    EXPECT_NE(first, id);
}

} // namespace
} // namespace tessra_test

namespace tessra_test {
namespace {

// The daemon's way: the record keeps no pixels, and a submitted buffer is shown in place.
class InPlaceTest : public ChannelTest {
protected:
    // The fixture's camera is set up from this config. Turning the flag off leaves the bytes of a
    // recorded submission empty, so the pixels can only be seen through the overlay.
    virtcam::Config camera_config() const override {
        virtcam::Config config;
        config.keep_submitted_pixels = false;
        return config;
    }
};

TEST_F(InPlaceTest, ASubmittedBufferIsShownInPlaceUntilItIsHandedOutAgain) {
    // Three buffers of 16x4 ARGB32 (256 bytes) each, handed out in turn.
    const int id = new_overlay("16x4");
    CommandSocket socket = CommandSocket::open();
    // Requests a buffer, maps it and returns its handle, with the mapping passed out through
    // bytes. The mapping stays valid after the descriptor is closed, and the caller has to unmap
    // it. It checks with EXPECT because it returns a value.
    auto get = [&](uint8_t *&bytes) {
        EXPECT_TRUE(socket.send(buffer_request(id)));
        ErrorPtr err;
        UniqueFd fd = socket.receive_fd(out(err));
        EXPECT_TRUE(fd.valid()) << error_text(err);
        const long long handle = buffer_handle(socket.receive());
        void *map = mmap(nullptr, 256, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        EXPECT_NE(map, MAP_FAILED);
        bytes = static_cast<uint8_t *>(map);
        return handle;
    };
    // Asks the camera anew on each call, so it gives the pixels as they are at that moment.
    auto shown = [&] { return camera().overlays(0).at(0).pixels; };

    uint8_t *first = nullptr;
    const long long handle = get(first);
    ASSERT_EQ(handle, 0);
    memset(first, 0x11, 256);
    ASSERT_EQ(error_code(socket.exchange(submit_request(id, handle))), 0);
    ASSERT_TRUE(camera().wait_for_submissions(1));
    EXPECT_TRUE(camera().submissions().at(0).bytes.empty()); // no copy in the record
    EXPECT_EQ(shown(), std::vector<uint8_t>(256, 0x11));

    // Read where it is: what the buffer holds now is what is shown.
    memset(first, 0x22, 256);
    EXPECT_EQ(shown(), std::vector<uint8_t>(256, 0x22));

    // Handing out the other two leaves it in place; handing out the shown one again keeps
    // what it shows then, whatever the client writes next.
    uint8_t *second = nullptr, *third = nullptr, *again = nullptr;
    EXPECT_EQ(get(second), 1);
    EXPECT_EQ(get(third), 2);
    EXPECT_EQ(shown(), std::vector<uint8_t>(256, 0x22));
    // The rotation is back at buffer 0, so first and again are two mappings of the same memory.
    // The camera has to save the 0x22 bytes before it hands the buffer out.
    EXPECT_EQ(get(again), 0);
    memset(again, 0x33, 256);
    EXPECT_EQ(shown(), std::vector<uint8_t>(256, 0x22));
    // Its next submission shows the new content.
    ASSERT_EQ(error_code(socket.exchange(submit_request(id, 0))), 0);
    // The count includes the earlier submission, hence 2.
    ASSERT_TRUE(camera().wait_for_submissions(2));
    EXPECT_EQ(shown(), std::vector<uint8_t>(256, 0x33));
    // There are four mappings for three buffers, because buffer 0 was mapped twice, and each needs
    // its own munmap.
    for (uint8_t *map : {first, second, third, again})
        munmap(map, 256);
}

} // namespace
} // namespace tessra_test
