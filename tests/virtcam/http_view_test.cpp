// SPDX-License-Identifier: MIT
// The live view's HTTP server against a camera in this process, fetched with libsoup.
#include "client.h"
#include "http_view.h"
#include "websocket_client.h"

#include <libsoup/soup.h>
// After the C library headers it needs.
#include <cstdio>
#include <jpeglib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstring>
#include <functional>
#include <map>

namespace tessra_test {
namespace {

using virtcam::HttpView;

// Status 0 means that no answer was had at all; the reason has then been reported as a test
// failure.
struct Response {
    guint status = 0;
    std::string type;
    std::string body;
};

Response fetch(const std::string &url, const char *method = "GET", const char *host = nullptr) {
    ObjectPtr<SoupSession> session(soup_session_new());
    ObjectPtr<SoupMessage> msg(soup_message_new(method, url.c_str()));
    Response r;
    if (!msg) {
        ADD_FAILURE() << "bad URL " << url;
        return r;
    }
    if (host)
        soup_message_headers_replace(soup_message_get_request_headers(msg.get()), "Host", host);
    ErrorPtr err;
    GBytes *bytes = soup_session_send_and_read(session.get(), msg.get(), nullptr, out(err));
    if (!bytes) {
        ADD_FAILURE() << url << ": " << error_text(err);
        return r;
    }
    gsize size = 0;
    const auto *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
    r.body.assign(data ? data : "", size);
    g_bytes_unref(bytes);
    r.status = soup_message_get_status(msg.get());
    const char *type = soup_message_headers_get_content_type(
        soup_message_get_response_headers(msg.get()), nullptr);
    r.type = type ? type : "";
    return r;
}

// A read position in a string that it only points to, so the string must outlive the reading.
struct PngReader {
    const std::string *bytes;
    size_t at = 0;
};

// Does not return null for bytes that are no PNG: cairo hands back a surface in an error state, so
// callers check cairo_surface_status before they look at pixels.
virtcam::SurfacePtr decode_png(const std::string &bytes) {
    PngReader reader{&bytes};
    // Cairo takes a plain function pointer, so the lambda may capture nothing and the reader comes
    // in through the closure argument.
    return virtcam::SurfacePtr(cairo_image_surface_create_from_png_stream(
        [](void *closure, unsigned char *data, unsigned int length) {
            auto *r = static_cast<PngReader *>(closure);
            // `at` never passes the size, so the subtraction cannot wrap. Asking for more than is
            // left is an error, not a short read.
            if (r->bytes->size() - r->at < length)
                return CAIRO_STATUS_READ_ERROR;
            std::memcpy(data, r->bytes->data() + r->at, length);
            r->at += length;
            return CAIRO_STATUS_SUCCESS;
        },
        &reader));
}

// Whether two ARGB32 surfaces hold the same pixels.
bool same_pixels(cairo_surface_t *a, cairo_surface_t *b) {
    const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
    if (w != cairo_image_surface_get_width(b) || h != cairo_image_surface_get_height(b))
        return false;
    // Cairo may hold drawing back, so surfaces are flushed before their memory is read directly.
    cairo_surface_flush(a);
    cairo_surface_flush(b);
    // Row by row and only the width's 4 bytes per pixel: the strides may differ, and padding at
    // the end of a row is not part of the picture.
    for (int y = 0; y < h; ++y) {
        if (std::memcmp(cairo_image_surface_get_data(a) + y * cairo_image_surface_get_stride(a),
                        cairo_image_surface_get_data(b) + y * cairo_image_surface_get_stride(b),
                        static_cast<size_t>(w) * 4) != 0)
            return false;
    }
    return true;
}

class HttpViewTest : public VirtcamTest {
protected:
    virtcam::Config camera_config() const override {
        virtcam::Config config;
        virtcam::StreamConfig first;
        first.width = 64;
        first.height = 48;
        virtcam::StreamConfig second = first;
        second.id = 5;
        second.camera = "2";
        second.type = "jpeg";
        second.swap = true;
        config.streams = {first, second};
        return config;
    }
    void SetUp() override {
        VirtcamTest::SetUp();
        view = std::make_unique<HttpView>(frames());
        ErrorPtr err;
        ASSERT_TRUE(view->start("127.0.0.1", 0, false, out(err))) << error_text(err);
        ASSERT_GT(view->port(), 0);
        base = view->url();
    }
    void TearDown() override {
        view.reset();
        VirtcamTest::TearDown();
    }

    // What it returns owns the whole tree. The pointers that stream() and the jansson getters give
    // are borrowed from it and are good only as long as this JsonPtr is kept and not assigned
    // anew.
    JsonPtr streams() {
        const Response r = fetch(base + "streams.json");
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.type, "application/json");
        JsonPtr json(json_loadb(r.body.data(), r.body.size(), 0, nullptr));
        EXPECT_TRUE(json) << r.body;
        return json;
    }
    // Stream `index` of the listing.
    static const json_t *stream(const JsonPtr &json, size_t index) {
        return json_array_get(json_object_get(json.get(), "streams"), index);
    }
    // A missing key and a value that is no integer both read as 0, so a check against 0 does not
    // prove that the key is there.
    static long long number(const json_t *object, const char *key) {
        return json_integer_value(json_object_get(object, key));
    }
    static std::string text(const json_t *object, const char *key) {
        const char *s = json_string_value(json_object_get(object, key));
        return s ? s : "<none>";
    }

    std::unique_ptr<HttpView> view;
    std::string base;
};

TEST_F(HttpViewTest, ServesThePageTheListingAndTheFrames) {
    EXPECT_EQ(base, "http://127.0.0.1:" + std::to_string(view->port()) + "/");
    Response page = fetch(base);
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.type, "text/html");
    EXPECT_NE(page.body.find("<script src=\"/view.js\">"), std::string::npos);
    const Response script = fetch(base + "view.js");
    EXPECT_EQ(script.status, 200u);
    EXPECT_EQ(script.type, "text/javascript");
    EXPECT_NE(script.body.find("/live"), std::string::npos);

    JsonPtr json = streams();
    ASSERT_EQ(json_array_size(json_object_get(json.get(), "streams")), 2u);
    const json_t *second = stream(json, 1);
    EXPECT_EQ(number(second, "id"), 5);
    EXPECT_EQ(text(second, "path"), "/com/vorn/Graphics2/Stream/5");
    EXPECT_EQ(number(second, "width"), 64);
    EXPECT_EQ(number(second, "height"), 48);
    EXPECT_EQ(text(second, "camera"), "2");
    EXPECT_EQ(text(second, "type"), "jpeg");
    EXPECT_TRUE(json_is_true(json_object_get(second, "swap")));
    EXPECT_EQ(json_array_size(json_object_get(second, "overlays")), 0u);
    EXPECT_EQ(text(second, "image").rfind("/stream/5.png?generation=", 0), 0u);

    // The frame as the camera composes it, exactly.
    const Response png = fetch(base + "stream/5.png");
    EXPECT_EQ(png.status, 200u);
    EXPECT_EQ(png.type, "image/png");
    virtcam::SurfacePtr fetched = decode_png(png.body);
    ASSERT_EQ(cairo_surface_status(fetched.get()), CAIRO_STATUS_SUCCESS);
    virtcam::SurfacePtr composed = frames().compose(5);
    EXPECT_TRUE(same_pixels(fetched.get(), composed.get()));
}

// The page, its scripts and its style are the files of tools/virtcam/daemon/page, compiled into the
// program and served byte for byte as they stand in the source tree (this file's tree).
TEST_F(HttpViewTest, ServesThePagesFilesAsTheyStandInTheSourceTree) {
    const std::string here = __FILE__;
    const std::string dir =
        here.substr(0, here.rfind('/') + 1) + "../../tools/virtcam/daemon/page/";
    const struct {
        const char *url, *file, *type;
    } files[] = {
        {"", "index.html", "text/html"},           {"index.html", "index.html", "text/html"},
        {"view.js", "view.js", "text/javascript"}, {"costs.js", "costs.js", "text/javascript"},
        {"style.css", "style.css", "text/css"},
    };
    for (const auto &f : files) {
        SCOPED_TRACE(std::string("/") + f.url);
        gchar *text = nullptr;
        gsize size = 0;
        ASSERT_TRUE(g_file_get_contents((dir + f.file).c_str(), &text, &size, nullptr)) << dir;
        const std::string file(text, size);
        g_free(text);
        const Response r = fetch(base + f.url);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.type, f.type);
        EXPECT_EQ(r.body.size(), file.size());
        EXPECT_TRUE(r.body == file) << f.file << " as served differs from the source tree's";
    }
    EXPECT_NE(fetch(base).body.find("<link rel=\"stylesheet\" href=\"/style.css\">"),
              std::string::npos);
}

TEST_F(HttpViewTest, AnswersWhatItDoesNotServe) {
    struct Case {
        std::string path;
        const char *method;
        const char *host;
        guint status;
    };
    // A stream number that is unknown, not a number or left out is answered alike, with 404. The
    // host check goes by the name and not the port: "localhost:1234" is served although the view
    // listens on another port.
    const Case cases[] = {
        {"stream/7.png", "GET", nullptr, 404},
        {"stream/x.png", "GET", nullptr, 404},
        {"stream/.png", "GET", nullptr, 404},
        {"nothing", "GET", nullptr, 404},
        {"", "POST", nullptr, 405},
        {"streams.json", "DELETE", nullptr, 405},
        {"live", "GET", nullptr, 400}, // a WebSocket only
        // A page elsewhere reaching the view under a name of its own.
        {"streams.json", "GET", "camera.example:80", 403},
        {"streams.json", "GET", "localhost:1234", 200},
        {"streams.json", "GET", "[::1]:1234", 200},
    };
    for (const Case &c : cases) {
        const Response r = fetch(base + c.path, c.method, c.host);
        EXPECT_EQ(r.status, c.status)
            << c.method << " /" << c.path << " " << (c.host ? c.host : "");
    }
    // HEAD is accepted where POST is refused with 405.
    EXPECT_EQ(fetch(base, "HEAD").status, 200u);
}

// What the listing says of an overlay, and its frame generation, follow what the camera shows.
TEST_F(HttpViewTest, OverlaysAndGenerationsFollowTheCamera) {
    JsonPtr json = streams();
    const long long first = number(stream(json, 0), "generation");
    const long long other = number(stream(json, 1), "generation");
    EXPECT_EQ(number(stream(streams(), 0), "generation"), first); // nothing changed

    ErrorPtr err;
    const std::string path =
        create_overlay(overlay_properties(0, "8x4", {{"ZIndex", "3"}}), out(err));
    ASSERT_FALSE(path.empty()) << error_text(err);
    const int id = overlay_id(path);
    json = streams();
    const json_t *overlays = json_object_get(stream(json, 0), "overlays");
    ASSERT_EQ(json_array_size(overlays), 1u);
    const json_t *overlay = json_array_get(overlays, 0);
    EXPECT_EQ(number(overlay, "id"), id);
    EXPECT_EQ(text(overlay, "path"), path);
    EXPECT_EQ(number(overlay, "width"), 8);
    EXPECT_EQ(number(overlay, "height"), 4);
    EXPECT_EQ(text(overlay, "format"), "argb32");
    EXPECT_EQ(number(overlay, "buffers"), 3);
    EXPECT_TRUE(json_is_false(json_object_get(overlay, "shown")));
    const json_t *properties = json_object_get(overlay, "properties");
    EXPECT_EQ(text(properties, "Position"), "topleft");
    EXPECT_EQ(text(properties, "Size"), "8x4");
    EXPECT_EQ(text(properties, "ZIndex"), "3");
    const long long created = number(stream(json, 0), "generation");
    EXPECT_NE(created, first);
    EXPECT_EQ(number(stream(json, 1), "generation"), other);

    CommandSocket socket = CommandSocket::open();
    ASSERT_TRUE(socket.send(buffer_request(id)));
    UniqueFd fd = socket.receive_fd(out(err));
    ASSERT_TRUE(fd.valid()) << error_text(err);
    const long long handle = buffer_handle(socket.receive());
    void *map = mmap(nullptr, 8 * 4 * 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    ASSERT_NE(map, MAP_FAILED);
    for (int i = 0; i < 8 * 4; ++i)
        static_cast<uint32_t *>(map)[i] = 0xFF808080u;
    munmap(map, 8 * 4 * 4);
    EXPECT_EQ(error_code(socket.exchange(submit_request(id, handle))), 0);
    ASSERT_TRUE(camera().wait_for_submissions(1));

    json = streams();
    EXPECT_TRUE(json_is_true(
        json_object_get(json_array_get(json_object_get(stream(json, 0), "overlays"), 0), "shown")));
    EXPECT_NE(number(stream(json, 0), "generation"), created);
    virtcam::SurfacePtr png = decode_png(fetch(base + "stream/0.png").body);
    ASSERT_EQ(cairo_surface_status(png.get()), CAIRO_STATUS_SUCCESS);
    cairo_surface_flush(png.get());
    uint32_t corner;
    std::memcpy(&corner, cairo_image_surface_get_data(png.get()), 4);
    EXPECT_EQ(corner, 0xFF808080u);

    // A removed stream leaves the listing.
    camera().remove_stream(5);
    EXPECT_EQ(json_array_size(json_object_get(streams().get(), "streams")), 1u);
}

// An overlay of `width` x `height` on `stream` (at `position`), shown in `argb`; its object path.
std::string show_overlay(virtcam::VirtualCamera &camera, CommandSocket &socket, int stream,
                         uint32_t argb, int width = 8, int height = 4,
                         const std::string &position = "topleft", bool noise = false) {
    ErrorPtr err;
    const std::string path = create_overlay(
        overlay_properties(stream, std::to_string(width) + "x" + std::to_string(height),
                           {{"Position", position}}),
        out(err));
    EXPECT_FALSE(path.empty()) << error_text(err);
    const int id = overlay_id(path);
    EXPECT_TRUE(socket.send(buffer_request(id)));
    UniqueFd fd = socket.receive_fd(out(err));
    EXPECT_TRUE(fd.valid()) << error_text(err);
    const long long handle = buffer_handle(socket.receive());
    const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    EXPECT_NE(map, MAP_FAILED);
    if (map != MAP_FAILED) {
        // Noise, opaque, from `argb` on (xorshift): a picture that does not compress.
        uint32_t next = argb;
        for (size_t i = 0; i < size / 4; ++i) {
            if (noise) {
                next ^= next << 13;
                next ^= next >> 17;
                next ^= next << 5;
            }
            static_cast<uint32_t *>(map)[i] = noise ? next | 0xFF000000u : argb;
        }
        munmap(map, size);
    }
    const size_t before = camera.submissions().size();
    EXPECT_EQ(error_code(socket.exchange(submit_request(id, handle))), 0);
    EXPECT_TRUE(camera.wait_for_submissions(before + 1));
    return path;
}

// The RGB pixels of a JPEG file, with its size; empty when it cannot be read.
struct Decoded {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    // Rows from the top, 3 bytes a pixel and no padding: in a picture 960 wide, pixel (505, 282)
    // starts at (282 * 960 + 505) * 3 = 813675. The position must lie inside the picture.
    std::vector<int> at(int x, int y) const {
        const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

Decoded decode_jpeg(const unsigned char *data, size_t size) {
    Decoded d;
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    // Has to be set before jpeg_create_decompress, which may already need it to report an error.
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
        // Belongs between reading the header, which sets a default here, and starting, which acts
        // on it. It makes the output RGB whatever the file stores.
        info.out_color_space = JCS_RGB;
        jpeg_start_decompress(&info);
        // The output size is settled once decompression has started, so the buffer is sized only
        // now.
        d.width = static_cast<int>(info.output_width);
        d.height = static_cast<int>(info.output_height);
        d.rgb.resize(static_cast<size_t>(d.width) * static_cast<size_t>(d.height) * 3);
        while (info.output_scanline < info.output_height) {
            // Each read moves output_scanline on, so the address is worked out again every round
            // and the row lands directly in its place in the result.
            JSAMPROW row = d.rgb.data() + static_cast<size_t>(info.output_scanline) * d.width * 3;
            jpeg_read_scanlines(&info, &row, 1);
        }
        jpeg_finish_decompress(&info);
    }
    jpeg_destroy_decompress(&info);
    return d;
}

// A pushed frame: its header, and whether the rest is a whole JPEG file.
struct PushedFrame {
    // Null when the message was too short for its header or the header was no JSON; callers test
    // this first.
    JsonPtr header;
    bool jpeg = false;
    std::string payload; // the whole message
};

// A message is a 4-byte little-endian length, that many bytes of JSON, then the JPEG. With the
// bytes 2C 01 00 00 the length is 300, the header takes bytes 4 to 303 and the JPEG starts at 304.
PushedFrame pushed_frame(const std::string &payload) {
    PushedFrame f;
    f.payload = payload;
    if (payload.size() < 4)
        return f;
    const auto *b = reinterpret_cast<const unsigned char *>(payload.data());
    // The top byte is widened before its shift: as an int, a value of 0x80 or more moved up by 24
    // bits would run into the sign.
    const size_t length = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<size_t>(b[3]) << 24);
    // Asks for at least 4 bytes behind the header, so that the first two and last two bytes of the
    // JPEG can be looked at below.
    if (payload.size() < 4 + length + 4)
        return f;
    f.header.reset(json_loadb(payload.data() + 4, length, 0, nullptr));
    const unsigned char *jpeg = b + 4 + length;
    const size_t size = payload.size() - 4 - length;
    // The markers for the start and the end of an image. Only the two ends are checked; what lies
    // between is decoded where a test needs it.
    f.jpeg = jpeg[0] == 0xFF && jpeg[1] == 0xD8 && jpeg[size - 2] == 0xFF && jpeg[size - 1] == 0xD9;
    return f;
}

// The next frame message, each message before it acknowledged; `accept` picks the one.
PushedFrame next_frame(WebSocketClient &live,
                       const std::function<bool(const PushedFrame &)> &accept) {
    // The limit turns an endless run of frames that `accept` refuses into a test failure instead
    // of a hang.
    for (int i = 0; i < 200; ++i) {
        WebSocketClient::Message m = live.next();
        // Opcode 1 is a text message (the listing), 2 a binary one (a frame). Anything else, such
        // as a close, means that no frame will follow.
        if (m.opcode != 1 && m.opcode != 2) {
            ADD_FAILURE() << "no frame pushed (opcode " << m.opcode << ")";
            return PushedFrame();
        }
        // Sent for listings as well as frames, and before the message is looked at: the view stops
        // sending while too many of its messages are unacknowledged, so leaving one out would in
        // time stall the loop.
        EXPECT_TRUE(live.send_text(R"({"ack": true})"));
        if (m.opcode == 2) {
            PushedFrame f = pushed_frame(m.payload);
            if (!f.header) {
                ADD_FAILURE() << "a frame without its header";
                return f;
            }
            // Frames that are not accepted are dropped and not kept for a later call.
            if (accept(f))
                return f;
        }
    }
    ADD_FAILURE() << "not the frame looked for within 200 messages";
    return PushedFrame();
}

// Gives 0 for a frame without a header too, so the header has to be checked before stream 0 is
// concluded from this.
long long header_stream(const PushedFrame &f) {
    return json_integer_value(json_object_get(f.header.get(), "stream"));
}

TEST_F(HttpViewTest, PushesTheListingAndEachNewFrameAsTheClientKeepsUp) {
    WebSocketClient live(view->port());
    ASSERT_TRUE(live.upgraded()) << live.status_line();

    // The listing first: the streams, with their frame rates and overlays.
    WebSocketClient::Message m = live.next();
    ASSERT_EQ(m.opcode, 1);
    JsonPtr listing(json_loadb(m.payload.data(), m.payload.size(), 0, nullptr));
    ASSERT_TRUE(listing) << m.payload;
    ASSERT_EQ(json_array_size(json_object_get(listing.get(), "streams")), 2u);
    EXPECT_EQ(number(stream(listing, 1), "id"), 5);
    EXPECT_EQ(number(stream(listing, 1), "fps"), 30);
    // Makes room for the next message; from here on next_frame acknowledges for the test.
    ASSERT_TRUE(live.send_text(R"({"ack": true})"));

    // Then each stream's frame: a header and a JPEG file of the stream's size.
    std::map<long long, long long> numbers;
    // The order of the two is left open: they are filed by stream, and two entries at the end show
    // that neither stream came twice.
    for (int i = 0; i < 2; ++i) {
        PushedFrame f = next_frame(live, [](const PushedFrame &) { return true; });
        ASSERT_TRUE(f.header);
        EXPECT_TRUE(f.jpeg);
        EXPECT_EQ(number(f.header.get(), "width"), 64);
        EXPECT_EQ(number(f.header.get(), "height"), 48);
        numbers[header_stream(f)] = number(f.header.get(), "number");
    }
    EXPECT_EQ(numbers.size(), 2u) << "both streams";

    // What changes on a stream comes as its next frame, with the overlays' state.
    CommandSocket socket = CommandSocket::open();
    const std::string path = show_overlay(camera(), socket, 0, 0xFF808080u);
    // Creating the overlay and submitting its buffer are separate changes, so a frame may come
    // that lists the overlay but does not show it yet. The condition passes over that one.
    PushedFrame shown = next_frame(live, [](const PushedFrame &f) {
        const json_t *overlays = json_object_get(f.header.get(), "overlays");
        return header_stream(f) == 0 && json_array_size(overlays) == 1 &&
               json_is_true(json_object_get(json_array_get(overlays, 0), "shown"));
    });
    ASSERT_TRUE(shown.header);
    // Greater, not one more, since the frames passed over have numbers as well.
    EXPECT_GT(number(shown.header.get(), "number"), numbers[0]);
    const json_t *overlay = json_array_get(json_object_get(shown.header.get(), "overlays"), 0);
    EXPECT_EQ(text(overlay, "path"), path);
    // Numbered as ListOverlays lists it: by the end of its object path.
    EXPECT_EQ(std::to_string(number(overlay, "overlay")), path.substr(path.rfind('/') + 1));
    // Two different numbers for one overlay: `overlay` is the end of its object path, `id` the one
    // that the command socket uses.
    EXPECT_EQ(number(overlay, "id"), overlay_id(path));

    // Zoomed in on stream 5, the client is sent stream 5 alone: its frame again at once, and
    // then not stream 0's change, which comes first, but stream 5's.
    ASSERT_TRUE(live.send_text(R"({"only": 5})"));
    // Accepts whatever comes first, so that a frame of the wrong stream fails the check below
    // instead of being skipped.
    PushedFrame again = next_frame(live, [](const PushedFrame &) { return true; });
    EXPECT_EQ(header_stream(again), 5);
    // Stream 0 is changed first on purpose: a view that ignored the choice would push that frame
    // ahead of stream 5's.
    show_overlay(camera(), socket, 0, 0xFF00FF00u);
    show_overlay(camera(), socket, 5, 0xFF0000FFu);
    PushedFrame next = next_frame(live, [](const PushedFrame &) { return true; });
    EXPECT_EQ(header_stream(next), 5);
    EXPECT_EQ(json_array_size(json_object_get(next.header.get(), "overlays")), 1u);

    // A page elsewhere is refused even on a loopback address.
    WebSocketClient foreign(view->port(), "/live", "http://camera.example");
    // The upgrade itself succeeds; the refusal follows as a close frame (opcode 8) on the open
    // connection.
    ASSERT_TRUE(foreign.upgraded()) << foreign.status_line();
    m = foreign.next();
    EXPECT_EQ(m.opcode, 8);
    ASSERT_GE(m.payload.size(), 2u);
    // A close frame begins with its status code, high byte first: 03 F0 is 3 * 256 + 240 = 1008.
    // The casts keep a byte such as F0 from being taken as negative where char is signed.
    EXPECT_EQ((static_cast<unsigned char>(m.payload[0]) << 8) |
                  static_cast<unsigned char>(m.payload[1]),
              SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION);
}

// A viewer that fell behind while the stream changed is sent the newest frame once it
// acknowledges what it was sent, however long it took.
TEST_F(HttpViewTest, AViewerThatFellBehindIsSentTheNewestFrameOnceItCatchesUp) {
    WebSocketClient live(view->port());
    ASSERT_TRUE(live.upgraded()) << live.status_line();
    ASSERT_EQ(live.next().opcode, 1); // the listing
    ASSERT_EQ(live.next().opcode, 2); // and stream 0's frame fill the window
    CommandSocket socket = CommandSocket::open();
    show_overlay(camera(), socket, 0, 0xFF808080u);
    show_overlay(camera(), socket, 0, 0xFF00FF00u);
    // Frame times pass with no room for a frame, so that the view has found none (it looks
    // once a frame time) before the acknowledgements come.
    g_usleep(200 * 1000);
    ASSERT_TRUE(live.send_text(R"({"ack": true})"));
    ASSERT_TRUE(live.send_text(R"({"ack": true})"));
    PushedFrame f = next_frame(live, [](const PushedFrame &p) { return header_stream(p) == 0; });
    ASSERT_TRUE(f.header);
    EXPECT_EQ(json_array_size(json_object_get(f.header.get(), "overlays")), 2u);
}

// Shown with every other stream, a 1920x1080 stream comes as a 960x540 preview: each pixel
// the average of a 2x2 block, channels in their places; zoomed in, in full.
TEST_F(HttpViewTest, StreamsShownTogetherComeAsPreviews) {
    // Only the id is set; the size stays at the default of 1920x1080. The stream is added while
    // the view is already running.
    virtcam::StreamConfig large;
    large.id = 7;
    camera().add_stream(large);
    CommandSocket socket = CommandSocket::open();
    // A block of 100x50 whose channels all differ, its top-left corner at the centre.
    show_overlay(camera(), socket, 7, 0xFF3080D0u, 100, 50, "0x0");

    WebSocketClient live(view->port());
    ASSERT_TRUE(live.upgraded()) << live.status_line();
    // Both rounds use the same connection: first as it starts out, with every stream, then
    // narrowed to stream 7.
    for (const bool zoomed : {false, true}) {
        SCOPED_TRACE(zoomed ? "zoomed in" : "every stream");
        if (zoomed) {
            ASSERT_TRUE(live.send_text(R"({"only": 7})"));
        }
        // The scale is part of the condition because a preview sent before the view took in the
        // choice may still arrive; it is passed over. The overlay has to be listed as well, or the
        // picture would not have the block.
        PushedFrame f = next_frame(live, [&](const PushedFrame &p) {
            return header_stream(p) == 7 && number(p.header.get(), "scale") == (zoomed ? 1 : 2) &&
                   json_array_size(json_object_get(p.header.get(), "overlays")) == 1;
        });
        ASSERT_TRUE(f.header && f.jpeg);
        // The header gives the stream's own size in both rounds. It is the JPEG that is halved, as
        // its decoded size shows below.
        EXPECT_EQ(number(f.header.get(), "width"), 1920);
        EXPECT_EQ(number(f.header.get(), "height"), 1080);
        // The message again, to decode its JPEG.
        const std::string &payload = f.payload;
        const auto *b = reinterpret_cast<const unsigned char *>(payload.data());
        // The JPEG starts behind the 4 length bytes and the header they measure.
        const size_t start = 4 + (b[0] | (b[1] << 8) | (b[2] << 16) | (size_t{b[3]} << 24));
        const Decoded d = decode_jpeg(b + start, payload.size() - start);
        const int scale = zoomed ? 1 : 2;
        ASSERT_EQ(d.width, 1920 / scale);
        ASSERT_EQ(d.height, 1080 / scale);
        // JPEG is lossy, so each channel may be off by 8. The block's channels are 48, 128 and
        // 208, 80 apart, so swapped ones still fail.
        auto near = [](const std::vector<int> &p, const std::vector<int> &q) {
            for (size_t i = 0; i < 3; ++i) {
                if (std::abs(p[i] - q[i]) > 8)
                    return false;
            }
            return true;
        };
        const std::vector<int> block = {0x30, 0x80, 0xD0};
        // The block covers x 960 to 1059 and y 540 to 589. Its middle, (1010, 565), is read at
        // (505, 282) in the preview. The next two points lie 20 to the left of it and 20 below its
        // lower edge, so a block that is misplaced or not scaled is noticed.
        EXPECT_TRUE(near(d.at((960 + 50) / scale, (540 + 25) / scale), block));
        EXPECT_FALSE(near(d.at((960 - 20) / scale, (540 + 25) / scale), block));
        EXPECT_FALSE(near(d.at((960 + 50) / scale, (540 + 70) / scale), block));
    }
}

// What a client says that the view does not understand is ignored (the connection goes on);
// a message larger than any the view takes closes the connection, in one frame or in many.
TEST_F(HttpViewTest, WhatAClientSaysWrongIsIgnoredOrClosesItsConnection) {
    struct Case {
        const char *what;
        std::string message;
        bool closes;
        size_t frame_size = 0; // sent in frames of that many bytes (0: one frame)
    };
    const std::vector<Case> cases = {
        {"not JSON", "hello", false},
        {"not an object", "[1, 2]", false},
        {"a stream that is not a number", R"({"only": "zero"})", false},
        {"a negative stream", R"({"only": -4})", false},
        {"a stream beyond any", R"({"only": 1e30})", false},
        {"a stream beyond an int", R"({"only": 99999999999})", false},
        {"an acknowledgement that is not true", R"({"ack": "yes"})", false},
        {"an acknowledgement of nothing sent", R"({"ack": true})", false},
        {"larger than the view takes", std::string(4000, 'x'), true},
        {"an acknowledgement in frames", R"({"ack": true})", false, 4},
        {"larger than the view takes, in frames each within it", std::string(4000, 'x'), true, 500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WebSocketClient live(view->port());
        ASSERT_TRUE(live.upgraded()) << live.status_line();
        // The listing and stream 0's frame fill the window; stream 5's waits for room.
        ASSERT_EQ(live.next().opcode, 1);
        ASSERT_EQ(live.next().opcode, 2);
        ASSERT_TRUE(live.send_text(c.message, c.frame_size));
        if (c.closes) {
            // A close frame ("message too big"), or the connection's end at once.
            const WebSocketClient::Message m = live.next();
            EXPECT_TRUE(m.opcode == 8 || m.opcode == -2) << m.opcode;
            if (m.opcode == 8 && m.payload.size() >= 2) {
                EXPECT_EQ((static_cast<unsigned char>(m.payload[0]) << 8) |
                              static_cast<unsigned char>(m.payload[1]),
                          SOUP_WEBSOCKET_CLOSE_TOO_BIG);
            }
            continue;
        }
        ASSERT_TRUE(live.send_text(R"({"ack": true})"));
        ASSERT_TRUE(live.send_text(R"({"ack": true})"));
        const WebSocketClient::Message m = live.next();
        ASSERT_EQ(m.opcode, 2);
        EXPECT_EQ(header_stream(pushed_frame(m.payload)), 5);
    }
}

// The descriptor that reads the directory is counted as well. It is there in every call, so it
// cancels out when two counts are compared. 0 means that the directory could not be opened.
size_t open_descriptors() {
    size_t n = 0;
    GDir *dir = g_dir_open("/proc/self/fd", 0, nullptr);
    if (!dir)
        return 0;
    while (g_dir_read_name(dir))
        ++n;
    g_dir_close(dir);
    return n;
}

TEST_F(HttpViewTest, AClientThatGoesLeavesNoDescriptor) {
    // Taken with the view already listening, so its own descriptors are part of the baseline.
    const size_t before = open_descriptors();
    struct Way {
        const char *what;
        int reads;        // messages read before going
        bool close_frame; // says goodbye first
    };
    // Two reads take the listing and the first frame; with none, both are still unread or on their
    // way when the client goes.
    const Way ways[] = {
        {"closes its socket before reading", 0, false},
        {"closes its socket after a frame", 2, false},
        {"says goodbye after a frame", 2, true},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.what);
        WebSocketClient live(view->port());
        ASSERT_TRUE(live.upgraded()) << live.status_line();
        for (int i = 0; i < way.reads; ++i)
            EXPECT_NE(live.next().opcode, -1);
        if (way.close_frame) {
            EXPECT_TRUE(live.send_close());
        }
        // Closed straight away, without waiting for the view to answer the goodbye.
        live.close();
    }
    // The server's end of each closes once it has seen the client go.
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    // The view closes its ends in its own time, so the count is looked at every 10 ms for up to 10
    // s, and the loop ends as soon as it has fallen back.
    while (open_descriptors() > before && g_get_monotonic_time() < deadline)
        g_usleep(10000);
    // Equality and not "at most": a descriptor closed that was open before the test would show
    // here too.
    EXPECT_EQ(open_descriptors(), before);
}

// A plain request on a connection of its own that the client closes once it has the answer
// (as curl in a loop does): the server's end closes too.
TEST_F(HttpViewTest, AConnectionTheClientClosesAfterItsAnswerLeavesNoDescriptor) {
    const size_t before = open_descriptors();
    for (const char *path : {"/streams.json", "/stream/0.png", "/", "/no-such-page"}) {
        SCOPED_TRACE(path);
        for (int i = 0; i < 20; ++i) {
            tessra::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(view->port()));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            const std::string request =
                std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            ASSERT_EQ(write(fd.get(), request.data(), request.size()),
                      static_cast<ssize_t>(request.size()));
            // The whole answer: its head, then as many bytes as it says its body has.
            std::string answer;
            size_t end = std::string::npos, length = 0;
            char chunk[65536];
            while (end == std::string::npos || answer.size() < end + 4 + length) {
                pollfd p = {fd.get(), POLLIN, 0};
                ASSERT_EQ(poll(&p, 1, 10000), 1) << "no answer within 10 s";
                const ssize_t n = read(fd.get(), chunk, sizeof chunk);
                ASSERT_GT(n, 0) << answer;
                answer.append(chunk, static_cast<size_t>(n));
                if (end == std::string::npos &&
                    (end = answer.find("\r\n\r\n")) != std::string::npos) {
                    const size_t at = answer.find("Content-Length: ");
                    ASSERT_NE(at, std::string::npos) << answer.substr(0, end);
                    length = std::strtoul(answer.c_str() + at + 16, nullptr, 10);
                }
            }
        }
    }
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (open_descriptors() > before && g_get_monotonic_time() < deadline)
        g_usleep(10000);
    EXPECT_EQ(open_descriptors(), before);
}

// A TCP connection to the view; `receive_buffer` > 0 shrinks its receive buffer first.
UniqueFd connect_view(int port, int receive_buffer = 0) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receive_buffer > 0)
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        ADD_FAILURE() << "cannot connect: " << g_strerror(errno);
    return fd;
}

// Reads what comes until the view ends the connection (appended to `received`); false when it
// has not within `timeout_ms`. With `keep_sending`, it sends bytes meanwhile whenever the
// socket takes them.
bool wait_for_end(int fd, int timeout_ms, bool keep_sending = false,
                  std::string *received = nullptr) {
    const gint64 deadline = g_get_monotonic_time() + timeout_ms * gint64{1000};
    static const std::string chunk(4096, 'x');
    char buffer[65536];
    while (g_get_monotonic_time() < deadline) {
        pollfd p = {fd, static_cast<short>(POLLIN | (keep_sending ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 100) < 1)
            continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                return true;
            if (received)
                received->append(buffer, static_cast<size_t>(n));
        } else if (p.revents & POLLOUT) {
            // A body that trickles on for ever (a chunk every 20 ms), as a client that holds a
            // connection open does; not a flood, which would measure how fast the view reads.
            if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN)
                return true;
            g_usleep(20000);
        }
    }
    return false;
}

// Waits until this process has `count` descriptors open; false after 20 s.
bool wait_for_descriptors(size_t count) {
    const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < deadline) {
        if (open_descriptors() == count)
            return true;
        g_usleep(10000);
    }
    return false;
}

// A connection that has not sent a whole request within its time, or whose client takes none
// of its answer for as long, is closed; a viewer is not, however long it watches.
TEST_F(HttpViewTest, ConnectionsThatKeepTheViewWaitingAreClosedInTheirTime) {
    HttpView::Limits limits;
    limits.request_ms = 300;
    limits.answer_ms = 300;
    HttpView timed(frames(), limits);
    ErrorPtr err;
    ASSERT_TRUE(timed.start("127.0.0.1", 0, false, out(err))) << error_text(err);
    const size_t before = open_descriptors();
    struct Case {
        const char *what;
        std::string sent;
        bool goes_on; // sends a body meanwhile, for as long as the connection takes it
    };
    const Case cases[] = {
        {"says nothing", "", false},
        {"a request without its last line end", "GET /streams.json HTTP/1.1\r\nHost: 127.0.0.1\r\n",
         false},
        {"a request cut short in a header", "GET /streams.json HTTP/1.1\r\nHost: 127.0", false},
        {"a body that goes on",
         "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000\r\n\r\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UniqueFd fd = connect_view(timed.port());
        ASSERT_EQ(write(fd.get(), c.sent.data(), c.sent.size()),
                  static_cast<ssize_t>(c.sent.size()));
        // Within many times its time (not a measure of it): before, it was held for good.
        std::string answer;
        EXPECT_TRUE(wait_for_end(fd.get(), 10000, c.goes_on, &answer)) << "still open after 10 s";
        EXPECT_EQ(answer, "");
    }
    EXPECT_TRUE(wait_for_descriptors(before))
        << open_descriptors() << " open, " << before << " before";

    // A stream's frame that does not compress, asked for by a client that reads none of it:
    // the view's end closes while the client's is still open, and what the client then reads
    // is the answer cut short.
    virtcam::StreamConfig large;
    large.id = 7;
    large.width = 2048;
    large.height = 2048;
    camera().add_stream(large);
    CommandSocket socket = CommandSocket::open();
    show_overlay(camera(), socket, 7, 12345u, 2048, 2048, "topleft", true);
    const size_t idle = open_descriptors();
    UniqueFd stalled = connect_view(timed.port(), 4096);
    const std::string request = "GET /stream/7.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(write(stalled.get(), request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    pollfd p = {stalled.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1) << "no answer begun within 20 s";
    EXPECT_TRUE(wait_for_descriptors(idle + 1))
        << "the view's end still open: " << open_descriptors() << " open, " << idle + 1
        << " with the client's";
    std::string answer;
    EXPECT_TRUE(wait_for_end(stalled.get(), 10000, false, &answer));
    const size_t head = answer.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << answer.substr(0, 200);
    const size_t at = answer.find("Content-Length: ");
    ASSERT_LT(at, head) << answer.substr(0, head);
    EXPECT_LT(answer.size() - head - 4, std::strtoull(answer.c_str() + at + 16, nullptr, 10));

    // A viewer that has everything sent to it and waits, for longer than any of those times,
    // is still served.
    WebSocketClient live(timed.port());
    ASSERT_TRUE(live.upgraded()) << live.status_line();
    next_frame(live, [](const PushedFrame &) { return true; });
    g_usleep(3 * 300 * 1000);
    ASSERT_TRUE(live.send_text(R"({"only": 5})"));
    EXPECT_EQ(
        header_stream(next_frame(live, [](const PushedFrame &f) { return header_stream(f) == 5; })),
        5);
}

// Past its connections the view answers 503 at once and closes, a page's WebSocket too; once
// one has closed, it serves again.
TEST_F(HttpViewTest, PastItsConnectionsTheViewAnswers503AndCloses) {
    HttpView::Limits limits;
    limits.connections = 3;
    limits.request_ms = 120000; // the three stay for the test
    HttpView capped(frames(), limits);
    ErrorPtr err;
    ASSERT_TRUE(capped.start("127.0.0.1", 0, false, out(err))) << error_text(err);
    std::vector<UniqueFd> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(connect_view(capped.port()));
    // The view takes connections in the order they came: the ones below come after the three.
    UniqueFd fd = connect_view(capped.port());
    const std::string request = "GET /streams.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(write(fd.get(), request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    std::string answer;
    EXPECT_TRUE(wait_for_end(fd.get(), 10000, false, &answer));
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("The live view has 3 connections open"), std::string::npos) << answer;
    WebSocketClient live(capped.port());
    EXPECT_EQ(live.status_line(), "HTTP/1.1 503 Service Unavailable");

    held.pop_back();
    // Served once the view has seen it go.
    const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    guint status = 0;
    while ((status = fetch(capped.url() + "streams.json").status) == 503 &&
           g_get_monotonic_time() < deadline)
        g_usleep(10000);
    EXPECT_EQ(status, 200u);
}

// This process's resident memory in bytes (VmRSS), 0 when it cannot be read.
size_t resident_bytes() {
    gchar *text = nullptr;
    if (!g_file_get_contents("/proc/self/status", &text, nullptr, nullptr))
        return 0;
    const char *line = strstr(text, "VmRSS:");
    const size_t kb = line ? std::strtoull(line + 6, nullptr, 10) : 0;
    g_free(text);
    return kb * 1024;
}

// A client's message sent as frame after frame, never its last, each within the bound: the
// view closes the connection once the message is larger than it takes, and keeps nothing of
// it; a viewer goes on being served.
TEST_F(HttpViewTest, AMessageInEndlessFramesClosesItsConnectionAndIsNotKept) {
    WebSocketClient viewer(view->port());
    ASSERT_TRUE(viewer.upgraded()) << viewer.status_line();
    next_frame(viewer, [](const PushedFrame &) { return true; });
    const size_t before = resident_bytes();
    ASSERT_GT(before, 0u);

    WebSocketClient sender(view->port());
    ASSERT_TRUE(sender.upgraded()) << sender.status_line();
    const std::string part(1000, 'x');
    constexpr size_t kSent = 64u << 20;
    size_t sent = 0;
    for (bool open = sender.send_frame(1, false, part); open && sent < kSent;
         open = sender.send_frame(0, false, part))
        sent += part.size();
    EXPECT_LT(sent, kSent) << "the whole message taken";
    // What the view pushed to it, then its close ("message too big") or the connection's end.
    WebSocketClient::Message m;
    for (int i = 0; i < 10 && (m = sender.next()).opcode != 8 && m.opcode != -2; ++i) {
    }
    EXPECT_TRUE(m.opcode == 8 || m.opcode == -2) << m.opcode;
    if (m.opcode == 8 && m.payload.size() >= 2) {
        EXPECT_EQ((static_cast<unsigned char>(m.payload[0]) << 8) |
                      static_cast<unsigned char>(m.payload[1]),
                  SOUP_WEBSOCKET_CLOSE_TOO_BIG);
    }
    const size_t after = resident_bytes();
    EXPECT_LT(after, before + (16u << 20))
        << "RSS " << before << " -> " << after << " bytes, " << sent << " sent";

    ASSERT_TRUE(viewer.send_text(R"({"only": 5})"));
    EXPECT_EQ(header_stream(
                  next_frame(viewer, [](const PushedFrame &f) { return header_stream(f) == 5; })),
              5);
}

TEST_F(HttpViewTest, StopsAndStartsAgainAndReportsABusyPort) {
    HttpView second(frames());
    ErrorPtr err;
    EXPECT_FALSE(second.start("127.0.0.1", view->port(), false, out(err)));
    EXPECT_TRUE(err) << "a port in use";
    EXPECT_EQ(second.port(), 0);

    const int port = view->port();
    view->stop();
    view->stop();
    EXPECT_EQ(view->port(), 0);
    EXPECT_EQ(view->url(), "");
    ASSERT_TRUE(second.start("127.0.0.1", port, false, nullptr));
    EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(port) + "/streams.json").status, 200u);
}

// What each overlay costs, as the page's cost script reads it: keyed by the overlay's id, with
// the render time of each exchange in the chart and the note that the figures are this
// machine's.
TEST_F(HttpViewTest, ServesEachOverlaysCostsAndTheScriptThatShowsThem) {
    const Response page = fetch(base);
    EXPECT_NE(page.body.find("<script src=\"/costs.js\">"), std::string::npos);
    const Response script = fetch(base + "costs.js");
    EXPECT_EQ(script.status, 200u);
    EXPECT_EQ(script.type, "text/javascript");
    EXPECT_NE(script.body.find("/costs.json"), std::string::npos);

    ErrorPtr err;
    const std::string path = create_overlay(overlay_properties(0, "8x4"), out(err));
    ASSERT_FALSE(path.empty()) << error_text(err);
    const int id = overlay_id(path);
    CommandSocket socket = CommandSocket::open();
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(socket.send(buffer_request(id)));
        UniqueFd fd = socket.receive_fd(out(err));
        ASSERT_TRUE(fd.valid()) << error_text(err);
        const long long handle = buffer_handle(socket.receive());
        EXPECT_EQ(error_code(socket.exchange(submit_request(id, handle))), 0);
    }
    ASSERT_TRUE(camera().wait_for_submissions(2));

    const Response r = fetch(base + "costs.json");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.type, "application/json");
    JsonPtr json(json_loadb(r.body.data(), r.body.size(), 0, nullptr));
    ASSERT_TRUE(json) << r.body;
    EXPECT_EQ(text(json.get(), "measured_on"), "this machine, not a camera");
    const json_t *overlay =
        json_object_get(json_object_get(json.get(), "overlays"), std::to_string(id).c_str());
    ASSERT_TRUE(overlay) << r.body;
    EXPECT_EQ(text(overlay, "path"), path);
    EXPECT_EQ(std::to_string(number(overlay, "overlay")), path.substr(path.rfind('/') + 1));
    EXPECT_EQ(number(overlay, "stream"), 0);
    EXPECT_EQ(number(overlay, "submissions"), 2);
    EXPECT_DOUBLE_EQ(json_number_value(json_object_get(overlay, "bytes_per_submission")),
                     8 * 4 * 4);
    const json_t *chart = json_object_get(overlay, "chart");
    ASSERT_EQ(json_array_size(chart), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const json_t *point = json_array_get(chart, i);
        EXPECT_LE(json_number_value(json_array_get(point, 0)), 0); // seconds before now
        EXPECT_GE(json_number_value(json_array_get(point, 1)), 0); // milliseconds
    }
    // The same figures in the report, where GetReport and --report read them.
    JsonPtr report(json_loads(camera().cost_report().c_str(), 0, nullptr));
    ASSERT_TRUE(report);
    const json_t *listed = json_array_get(json_object_get(report.get(), "overlays"), 0);
    EXPECT_EQ(number(listed, "overlay_id"), id);
    EXPECT_EQ(number(listed, "submissions"), 2);
}

TEST(HttpAddressTest, ParsesAndRefusesWhatIsNotLoopback) {
    struct Case {
        const char *text;
        bool ok;
        const char *host;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"127.1.2.3:0", true, "127.1.2.3", 0},
        {"localhost:80", true, "127.0.0.1", 80},
        {"[::1]:9000", true, "::1", 9000},
        {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"127.0.0.1", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {"::1:80", false, "", 0},
        {"camera.example:80", false, "", 0},
        {":80", false, "", 0},
    };
    for (const Case &c : cases) {
        std::string host;
        int port = -1;
        ErrorPtr err;
        EXPECT_EQ(virtcam::parse_http_address(c.text, host, port, out(err)), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_TRUE(err) << c.text;
        }
    }

    auto camera = VirtcamTest::make_camera(virtcam::Config(), false);
    virtcam::FrameSource frames(*camera);
    HttpView view(frames);
    for (const char *host : {"0.0.0.0", "192.0.2.1", "::"}) {
        ErrorPtr err;
        EXPECT_FALSE(view.start(host, 0, false, out(err))) << host;
        EXPECT_NE(std::string(error_text(err)).find("--http-allow-remote"), std::string::npos)
            << error_text(err);
    }
}

// The daemon's standard output and error output, and its exit status.
struct DaemonRun {
    // The raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS, not the exit code
    // itself. It stays -1 if the daemon could not be run.
    int status = -1;
    std::string out, err;
};

// Waits until the daemon has ended, so it is only for arguments that make it exit by itself, like
// a refused address or --help; with others the test would hang.
DaemonRun run_daemon(std::vector<const char *> args) {
    // The list is the caller's copy to change: the program goes in front and a null pointer at the
    // end, as an argument vector has to have.
    args.insert(args.begin(), VIRTCAM_DAEMON);
    args.push_back(nullptr);
    gchar *out = nullptr, *err = nullptr;
    DaemonRun r;
    // The const_cast is for the C signature only; the arguments are not written to. The default
    // flags do no search of PATH, so VIRTCAM_DAEMON has to be a path to the program.
    EXPECT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(args.data()), nullptr, G_SPAWN_DEFAULT,
                             nullptr, nullptr, &out, &err, &r.status, nullptr));
    r.out = out ? out : "";
    r.err = err ? err : "";
    g_free(out);
    g_free(err);
    return r;
}

TEST(HttpDaemonTest, RefusesARemoteAddressUnlessAllowedAndSaysSoInItsHelp) {
    const DaemonRun refused = run_daemon({"--private-bus", "--http", "0.0.0.0:0"});
    // WEXITSTATUS means something only after a normal exit, so that is asked first; a daemon
    // killed by a signal fails here as well.
    EXPECT_TRUE(WIFEXITED(refused.status) && WEXITSTATUS(refused.status) == 2) << refused.status;
    EXPECT_NE(refused.err.find("give --http-allow-remote"), std::string::npos) << refused.err;

    const DaemonRun help = run_daemon({"--help"});
    // Each text is looked for by itself, so the help may be reordered or reworded around them, and
    // a failure names the one that is missing.
    for (const char *text :
         {"--http", "--http-allow-remote", "loopback addresses only", "--compare", "--tolerance",
          "--max-differing", "--diff-image", "--write-reference", "WriteFrame(i stream, s path)"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
}

// The daemon with its live view, started with at most `descriptors` descriptors open.
class LimitedDaemon {
public:
    explicit LimitedDaemon(rlim_t descriptors) : descriptors_(descriptors) {
        const char *argv[] = {VIRTCAM_DAEMON, "--private-bus", "--http", "127.0.0.1:0", nullptr};
        int out = -1, errors = -1;
        ErrorPtr err;
        if (!g_spawn_async_with_pipes(
                nullptr, const_cast<char **>(argv), nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CLOEXEC_PIPES),
                [](gpointer data) {
                    const rlim_t n = *static_cast<rlim_t *>(data);
                    const rlimit limit = {n, n};
                    setrlimit(RLIMIT_NOFILE, &limit);
                },
                &descriptors_, &pid_, nullptr, &out, &errors, tessra::out(err))) {
            ADD_FAILURE() << error_text(err);
            return;
        }
        stdout_.reset(out);
        stderr_.reset(errors);
        const std::string prefix = "tessra-virtcam: live view on http://127.0.0.1:";
        const std::string line = error_line_with(prefix, 20000);
        port_ = line.empty() ? 0 : atoi(line.c_str() + line.find(prefix) + prefix.size());
    }
    ~LimitedDaemon() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    // The first line of its error output from now on that holds `text`; empty when none
    // comes within `timeout_ms`.
    std::string error_line_with(const std::string &text, int timeout_ms) {
        const gint64 deadline = g_get_monotonic_time() + timeout_ms * gint64{1000};
        std::string line;
        char c;
        while (g_get_monotonic_time() < deadline) {
            pollfd p = {stderr_.get(), POLLIN, 0};
            if (poll(&p, 1, 100) < 1)
                continue;
            if (read(stderr_.get(), &c, 1) != 1)
                return "";
            if (c != '\n') {
                line.push_back(c);
            } else if (line.find(text) != std::string::npos) {
                return line;
            } else {
                line.clear();
            }
        }
        return "";
    }

private:
    rlim_t descriptors_;
    GPid pid_ = -1;
    UniqueFd stdout_, stderr_;
    int port_ = 0;
};

// A connection begun, not waited for.
UniqueFd begin_connection(int port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
    return fd;
}

// Whether a request on a new connection is answered 200 within `timeout_ms`.
bool answered(int port, int timeout_ms) {
    UniqueFd fd = begin_connection(port);
    pollfd p = {fd.get(), POLLOUT, 0};
    if (poll(&p, 1, timeout_ms) != 1 || (p.revents & (POLLERR | POLLHUP)))
        return false;
    const std::string request = "GET /streams.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return false;
    std::string answer;
    wait_for_end(fd.get(), timeout_ms, false, &answer);
    return answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
}

// With its descriptors used up, the live view cannot accept a connection: it says so, and
// serves again once they are free.
TEST(HttpDaemonTest, ServesAgainOnceDescriptorsAreFree) {
    LimitedDaemon daemon(64);
    ASSERT_GT(daemon.port(), 0);
    // Connections left waiting for their request, more and more until the daemon has no
    // descriptor for one (those its backlog has no room for come again a while later, and
    // those it has come to an end in their time).
    std::vector<UniqueFd> connections;
    std::string said;
    const gint64 until = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (said.empty() && g_get_monotonic_time() < until) {
        for (int i = 0; i < 8 && connections.size() < 400; ++i)
            connections.push_back(begin_connection(daemon.port()));
        said = daemon.error_line_with("the live view accepts no connection for now", 100);
    }
    EXPECT_NE(said, "") << connections.size() << " connections, and nothing said within 20 s";
    connections.clear();
    // Served again, as soon as it has seen them go (the connections it could not accept have
    // waited in the backlog, and go first).
    const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    bool served = false;
    while (!(served = answered(daemon.port(), 1000)) && g_get_monotonic_time() < deadline) {
    }
    EXPECT_TRUE(served) << "no answer within 20 s";
    EXPECT_NE(daemon.error_line_with("the live view accepts connections again", 10000), "");
}

} // namespace
} // namespace tessra_test
