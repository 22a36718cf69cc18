// SPDX-License-Identifier: MIT
// The OpenGL ES backend through tessra.h, against the virtual camera: set-up and tear-down of
// EGL, sizes and synchronisation of its overlays, the protocol it cannot work with, buffers
// held as descriptors and imported as EGL images, and real renders wherever the EGL driver
// imports dma-bufs (EGL_EXT_image_dma_buf_import): into udmabufs where the kernel has them,
// into the camera's memfds otherwise. The tests of the import failure run where the driver
// offers no import.
#include "outcome.h"
#include "syslog_capture.h"
#include "tessra.h"
#include "test_bus.h"

#include <EGL/egl.h>
#include <GLES3/gl3.h>
#include <EGL/eglext.h>
#include <cairo.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using tessra_test::syslog_has;
namespace virtcam = tessra::virtcam;

namespace {

using tessra_test::Outcome;
using tessra_test::redraw;
using tessra_test::take;

// The parts of a gathered message, newest first.
std::vector<std::string> parts(const std::string &message) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t at; (at = message.find("; ", start)) != std::string::npos; start = at + 2)
        out.push_back(message.substr(start, at - start));
    out.push_back(message.substr(start));
    return out;
}

std::string repeated(const std::string &part, int times) {
    std::string text;
    for (int i = 0; i < times; ++i)
        text += (i ? "; " : "") + part;
    return text;
}

// The EGL error value of an image-creation failure, or 0 when `part` is not one.
unsigned egl_image_error(const std::string &part) {
    static const std::regex pattern(
        "Failed to create EGL image: eglCreateImageKHR returned EGL_NO_IMAGE - 0x([0-9A-F]{4})");
    std::smatch m;
    if (!std::regex_match(part, m, pattern))
        return 0;
    return static_cast<unsigned>(std::strtoul(m[1].str().c_str(), nullptr, 16));
}

bool has_extension(const char *list, const std::string &name) {
    std::istringstream words(list ? list : "");
    for (std::string word; words >> word;)
        if (word == name)
            return true;
    return false;
}

// Whether the EGL driver behind the library's display imports dma-bufs; asked after
// tessra_init, whose context is current on this thread.
bool driver_imports() {
    return has_extension(eglQueryString(eglGetCurrentDisplay(), EGL_EXTENSIONS),
                         "EGL_EXT_image_dma_buf_import");
}

constexpr const char *kImportsSkip =
    "this EGL driver imports dma-bufs (EGL_EXT_image_dma_buf_import): the import failure needs "
    "one that does not";
constexpr const char *kNoImportSkip =
    "this EGL driver cannot import dma-bufs (no EGL_EXT_image_dma_buf_import)";

// Every part of a failed redraw is the EGL image failure of one pair, with an EGL error value
// (EGL_BAD_ACCESS .. EGL_BAD_DEVICE_EXT), the same for all.
void expect_egl_image_failures(const Outcome &o, size_t pairs) {
    ASSERT_TRUE(o.failed);
    EXPECT_EQ(o.domain, TESSRA_ERROR);
    EXPECT_EQ(o.code, TESSRA_ERROR_GRAPHICS);
    const std::vector<std::string> all = parts(o.message);
    EXPECT_EQ(all.size(), pairs) << o.message;
    for (const std::string &part : all) {
        const unsigned value = egl_image_error(part);
        EXPECT_GE(value, 0x3001u) << part;
        EXPECT_LE(value, 0x3020u) << part;
        EXPECT_EQ(part, all.front());
    }
}

// A redraw of `pairs` pairs whose buffers the render callback leaves alone: it succeeds where
// the driver imports dma-bufs and fails with the EGL image error of every pair elsewhere.
void expect_redraw(const Outcome &o, size_t pairs) {
    if (driver_imports())
        EXPECT_FALSE(o.failed) << o.message;
    else
        expect_egl_image_failures(o, pairs);
}

// The render callbacks record what they were handed; a painter (the user data) may draw.
using Painter = std::function<void(void *rendering_context, int width, int height)>;

struct RenderCall {
    void *context;
    int overlay_id;
};
std::vector<RenderCall> renders;

void render(void *context, int overlay_id, const tessra_stream_info *, tessra_pos_type, float,
            float, int width, int height, void *user_data) {
    renders.push_back({context, overlay_id});
    if (user_data)
        (*static_cast<Painter *>(user_data))(context, width, height);
}

void synced_render(void *context, int overlay_id, const tessra_stream_info *, tessra_pos_type,
                   float, float, int width, int height, const tessra_timestamp *, void *user_data) {
    renders.push_back({context, overlay_id});
    if (user_data)
        (*static_cast<Painter *>(user_data))(context, width, height);
}

// tessra_init with `backend` and one of the two render callbacks; "" or the error's message.
std::string init(tessra_backend backend, bool synced = false) {
    tessra_settings s;
    tessra_init_tessra_settings(&s);
    s.backend = backend;
    if (synced) {
        tessra_set_synced_render_callback(synced_render);
    } else {
        tessra_set_render_callback(render);
        s.render_cb = render;
    }
    GError *error = nullptr;
    tessra_init(&s, &error);
    Outcome o = take(error);
    return o.failed ? o.message : "";
}

// An unscaled overlay at the top-left corner; its id, or -1.
int add_overlay(int width, int height, Painter *painter = nullptr) {
    tessra_overlay_data d;
    tessra_init_overlay_data(&d);
    d.pos_type = TESSRA_POS_TOPLEFT;
    d.width = width;
    d.height = height;
    d.scale_to_stream = FALSE;
    GError *error = nullptr;
    const int id = tessra_create_overlay(&d, painter, &error);
    Outcome o = take(error);
    EXPECT_FALSE(o.failed) << o.message;
    return id;
}

// Runs the test thread's main context, where the library's name watch is served, until
// `done` holds; false after `timeout_ms`.
bool wait_main_loop(const std::function<bool()> &done, int timeout_ms = 5000) {
    const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    while (!done()) {
        if (g_get_monotonic_time() > deadline)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000); // nothing pending: the bus delivers on its own thread meanwhile
    }
    return true;
}

std::map<std::string, std::string> dictionary(const virtcam::PropertiesCall &call) {
    return {call.entries.begin(), call.entries.end()};
}

std::vector<virtcam::PropertiesCall> creations(const virtcam::VirtualCamera &camera) {
    std::vector<virtcam::PropertiesCall> out;
    for (const auto &call : camera.property_calls())
        if (call.method == "CreateOverlay")
            out.push_back(call);
    return out;
}

// One ARGB8888 pixel as it lies in memory: blue, green, red, alpha.
struct Bgra {
    uint8_t b, g, r, a;
    bool operator==(const Bgra &o) const { return b == o.b && g == o.g && r == o.r && a == o.a; }
};
std::ostream &operator<<(std::ostream &os, const Bgra &p) {
    return os << "BGRA(" << int(p.b) << "," << int(p.g) << "," << int(p.r) << "," << int(p.a)
              << ")";
}

Bgra pixel(const virtcam::Submission &s, int width, int x, int y) {
    const size_t at = (static_cast<size_t>(y) * width + x) * 4;
    if (at + 4 > s.bytes.size())
        return {0, 0, 0, 0};
    return {s.bytes[at], s.bytes[at + 1], s.bytes[at + 2], s.bytes[at + 3]};
}

size_t pixels_not(const virtcam::Submission &s, const Bgra &expected) {
    size_t wrong = 0;
    for (size_t at = 0; at + 4 <= s.bytes.size(); at += 4)
        if (!(Bgra{s.bytes[at], s.bytes[at + 1], s.bytes[at + 2], s.bytes[at + 3]} == expected))
            ++wrong;
    return wrong;
}

// The targets of the process's open descriptors. The camera's device memfd is left out: the
// camera makes it at its first CreateOverlay and keeps it as long as it runs.
std::multiset<std::string> open_descriptors() {
    std::multiset<std::string> targets;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir("/proc/self/fd"), closedir);
    if (!dir) {
        ADD_FAILURE() << "cannot list /proc/self/fd";
        return targets;
    }
    const int own = dirfd(dir.get());
    while (const dirent *entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
            continue;
        char link[PATH_MAX] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        const std::string target = n > 0 ? std::string(link, static_cast<size_t>(n)) : "?";
        if (target != "/memfd:virtcam-device (deleted)")
            targets.insert(target);
    }
    return targets;
}

std::string difference(const std::multiset<std::string> &before,
                       const std::multiset<std::string> &after) {
    std::ostringstream text;
    std::set<std::string> names(before.begin(), before.end());
    names.insert(after.begin(), after.end());
    for (const std::string &name : names)
        if (before.count(name) != after.count(name))
            text << name << ": " << before.count(name) << " -> " << after.count(name) << "\n";
    return text.str();
}

constexpr const char *kBufferMemfd = "/memfd:virtcam-buffer (deleted)";

virtcam::StreamConfig stream(int id, int width = 1920, int height = 1080) {
    virtcam::StreamConfig s;
    s.id = id;
    s.width = width;
    s.height = height;
    return s;
}

// A camera with one plain stream, and the library cleaned up before the camera stops.
class GlesTest : public tessra_test::VirtcamTest {
protected:
    virtcam::Config camera_config() const override {
        virtcam::Config config;
        config.streams = {stream(0)};
        return config;
    }
    void SetUp() override {
        renders.clear();
        VirtcamTest::SetUp();
    }
    void TearDown() override {
        tessra_cleanup();
        VirtcamTest::TearDown();
    }
};

using GlesLifecycle = GlesTest;
using GlesOverlays = GlesTest;
using GlesBadInput = GlesTest;

class GlesTwoStreams : public GlesTest {
protected:
    virtcam::Config camera_config() const override {
        virtcam::Config config;
        config.streams = {stream(0), stream(1, 1280, 720)};
        return config;
    }
};

using GlesDescriptors = GlesTwoStreams;

// Three streams, on a camera speaking "1.1" last.
class GlesOldProtocol : public GlesTest {
protected:
    virtcam::Config camera_config() const override {
        virtcam::Config config;
        config.streams = {stream(0), stream(1, 1280, 720), stream(2, 640, 480)};
        config.versions = {"1.0", "1.1"};
        return config;
    }
};

// Render with the plain or the synced callback.
class GlesImport : public GlesTwoStreams, public ::testing::WithParamInterface<bool> {};

// The EGL images the library made and destroyed: the definitions of eglCreateImage and
// eglDestroyImage in this executable (below) take the place of libEGL's for the library,
// count, and pass the call on.
std::atomic<int> images_created{0};
std::atomic<int> images_destroyed{0};

bool have_udmabuf() {
    const int exporter = open("/dev/udmabuf", O_RDWR | O_CLOEXEC);
    if (exporter < 0)
        return false;
    close(exporter);
    return true;
}

// Real renders: into udmabufs where the kernel exports them, into the camera's memfds
// otherwise (a driver that imports dma-bufs may import a memfd the same way).
template <class Base>
class RenderInto : public Base {
protected:
    void SetUp() override {
        images_created = 0;
        images_destroyed = 0;
        Base::SetUp();
    }
    virtcam::Config camera_config() const override {
        virtcam::Config config = Base::camera_config();
        config.dmabuf = have_udmabuf();
        return config;
    }
};

// A clear to blue and a red triangle over the left part, symmetric about the middle row so
// that the row order does not matter. Each pass clears to its own colour, so that a reused
// image shows it draws into the right buffer.
using GlesRender = RenderInto<GlesTest>;

GLuint compile(GLenum kind, const char *source) {
    GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    EXPECT_EQ(ok, GL_TRUE) << "shader does not compile";
    return shader;
}

void draw_scene(float clear_red, float clear_green, float clear_blue) {
    glClearColor(clear_red, clear_green, clear_blue, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    GLuint vs = compile(GL_VERTEX_SHADER, "#version 300 es\n"
                                          "layout(location = 0) in vec2 p;\n"
                                          "void main() { gl_Position = vec4(p, 0.0, 1.0); }\n");
    GLuint fs = compile(GL_FRAGMENT_SHADER, "#version 300 es\n"
                                            "precision mediump float;\n"
                                            "out vec4 colour;\n"
                                            "void main() { colour = vec4(1.0, 0.0, 0.0, 1.0); }\n");
    GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    glUseProgram(program);
    const GLfloat triangle[] = {-1.0f, -1.0f, -1.0f, 1.0f, 0.0f, 0.0f};
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, triangle);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glDisableVertexAttribArray(0);
    glUseProgram(0);
    glDeleteProgram(program);
    glDeleteShader(vs);
    glDeleteShader(fs);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

} // namespace

TEST_F(GlesLifecycle, InitAndCleanupTwice) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        tessra_test::clear_syslog();
        ASSERT_EQ(init(TESSRA_BACKEND_OPENGLES), "");
        // The context is current on the calling thread and speaks OpenGL ES 3.
        EXPECT_NE(eglGetCurrentContext(), EGL_NO_CONTEXT);
        const char *version = reinterpret_cast<const char *>(glGetString(GL_VERSION));
        ASSERT_NE(version, nullptr);
        EXPECT_EQ(std::string(version).rfind("OpenGL ES 3", 0), 0u) << version;

        EXPECT_EQ(add_overlay(64, 32), 1);
        expect_redraw(redraw(), 1);
        EXPECT_EQ(camera().submissions().size(), 1u);

        tessra_cleanup();
        EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
        EXPECT_EQ(camera().overlays().size(), 0u);
        for (const auto &line : tessra_test::syslog_lines())
            ADD_FAILURE() << "logged: " << line.text;
        camera().clear_record();
    }
}

// On a machine without a window system and without EGL_PLATFORM=surfaceless, EGL looks for
// a display it cannot open: the set-up fails, and the message names the EGL error after the
// colon, by name and in hexadecimal. The X11 platform without an X server stands for that
// machine. (EGL keeps the platform it read for the whole process: this test goes alone.)
TEST_F(GlesLifecycle, InitWithoutAWindowSystemNamesTheEglError) {
    g_setenv("EGL_PLATFORM", "x11", TRUE);
    g_unsetenv("DISPLAY");
    const std::string message = init(TESSRA_BACKEND_OPENGLES);
    if (message.empty())
        GTEST_SKIP() << "this EGL initialises without a window system even on the X11 platform";
    static const char *const names[] = {
        "EGL_SUCCESS",       "EGL_NOT_INITIALIZED",     "EGL_BAD_ACCESS",
        "EGL_BAD_ALLOC",     "EGL_BAD_ATTRIBUTE",       "EGL_BAD_CONFIG",
        "EGL_BAD_CONTEXT",   "EGL_BAD_CURRENT_SURFACE", "EGL_BAD_DISPLAY",
        "EGL_BAD_MATCH",     "EGL_BAD_NATIVE_PIXMAP",   "EGL_BAD_NATIVE_WINDOW",
        "EGL_BAD_PARAMETER", "EGL_BAD_SURFACE",         "EGL_CONTEXT_LOST"};
    static const std::regex pattern(
        "Failed to init gles: (eglGetDisplay\\(\\) returned EGL_NO_DISPLAY|eglInitialize\\(\\) "
        "failed): (EGL_[A-Z_]+) \\(0x([0-9A-F]{4})\\)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(message, m, pattern)) << message;
    const unsigned code = static_cast<unsigned>(std::strtoul(m[3].str().c_str(), nullptr, 16));
    ASSERT_GE(code, 0x3000u) << message;
    ASSERT_LE(code, 0x300Eu) << message;
    EXPECT_EQ(m[2].str(), names[code - 0x3000]) << message;
    EXPECT_NE(code, 0x3000u) << "a failure reported as EGL_SUCCESS: " << message;
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
}

// cairo, OpenGL ES, cairo, OpenGL ES in one process: each backend gets the buffers the way it
// takes them, mapped memory for cairo and descriptors for OpenGL ES.
TEST_F(GlesLifecycle, CairoAndOpenGlesTakeTurns) {
    struct Round {
        tessra_backend backend;
        double red, green, blue;
        Bgra expected;
    } rounds[] = {
        {TESSRA_BACKEND_CAIRO, 1, 0, 0, {0, 0, 255, 255}},
        {TESSRA_BACKEND_OPENGLES, 0, 0, 0, {}},
        {TESSRA_BACKEND_CAIRO, 0, 1, 0, {0, 255, 0, 255}},
        {TESSRA_BACKEND_OPENGLES, 0, 0, 0, {}},
    };
    for (const Round &r : rounds) {
        const bool cairo = r.backend == TESSRA_BACKEND_CAIRO;
        SCOPED_TRACE(cairo ? "cairo" : "opengles");
        renders.clear();
        camera().clear_record();
        ASSERT_EQ(init(r.backend), "");
        Painter paint = [&r](void *context, int, int) {
            if (context == nullptr)
                return;
            cairo_t *cr = static_cast<cairo_t *>(context);
            cairo_set_source_rgb(cr, r.red, r.green, r.blue);
            cairo_paint(cr);
        };
        ASSERT_EQ(add_overlay(64, 32, &paint), 1);
        const Outcome o = redraw();
        const auto submissions = camera().submissions();
        ASSERT_EQ(submissions.size(), 1u);
        if (cairo) {
            EXPECT_FALSE(o.failed) << o.message;
            ASSERT_EQ(renders.size(), 1u);
            EXPECT_NE(renders[0].context, nullptr);
            ASSERT_EQ(submissions[0].bytes.size(), 64u * 32u * 4u);
            EXPECT_EQ(pixels_not(submissions[0], r.expected), 0u)
                << pixel(submissions[0], 64, 0, 0);
        } else if (driver_imports()) {
            EXPECT_FALSE(o.failed) << o.message;
            ASSERT_EQ(renders.size(), 1u);
            EXPECT_EQ(renders[0].context, nullptr);
        } else {
            expect_egl_image_failures(o, 1);
            EXPECT_TRUE(renders.empty());
        }
        tessra_cleanup();
    }
}

// The width is rounded up to a multiple of 4 (after the colour space's step of 2), and the
// overlays are synchronised manually whatever tessra_enable_cpu_mem_sync() said before; the
// forced choice outlives the OpenGL ES session, even one whose tessra_init failed.
TEST_F(GlesOverlays, WidthToFourPixelsAndManualSync) {
    auto created = [this]() {
        std::map<int, std::map<std::string, std::string>> by_height;
        for (const auto &call : creations(camera())) {
            auto entries = dictionary(call);
            const std::string &size = entries["Size"];
            by_height[std::atoi(size.substr(size.find('x') + 1).c_str())] = entries;
        }
        camera().clear_record();
        return by_height;
    };

    tessra_enable_cpu_mem_sync(TRUE);
    ASSERT_EQ(init(TESSRA_BACKEND_CAIRO), "");
    add_overlay(250, 20);
    redraw();
    auto cairo_overlays = created();
    EXPECT_EQ(cairo_overlays[20]["Size"], "250x20");
    EXPECT_EQ(cairo_overlays[20]["ManualDmaSync"], "false");
    tessra_cleanup();

    tessra_enable_cpu_mem_sync(TRUE);
    ASSERT_EQ(init(TESSRA_BACKEND_OPENGLES), "");
    const struct {
        int width, height;
        const char *size;
    } cases[] = {{250, 10, "252x10"}, {252, 12, "252x12"}, {253, 14, "256x14"},
                 {1, 16, "4x16"},     {7, 18, "8x18"},     {4, 20, "4x20"}};
    for (const auto &c : cases)
        add_overlay(c.width, c.height);
    redraw();
    auto gles_overlays = created();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(gles_overlays[c.height]["Size"], c.size);
        EXPECT_EQ(gles_overlays[c.height]["ManualDmaSync"], "true");
    }
    tessra_cleanup();

    ASSERT_EQ(init(TESSRA_BACKEND_CAIRO), "");
    add_overlay(64, 20);
    redraw();
    EXPECT_EQ(created()[20]["ManualDmaSync"], "true");
    tessra_cleanup();

    // A failing OpenGL ES init (no render callback) still forces manual synchronisation.
    tessra_enable_cpu_mem_sync(TRUE);
    tessra_set_render_callback(nullptr);
    tessra_settings none;
    tessra_init_tessra_settings(&none);
    none.backend = TESSRA_BACKEND_OPENGLES;
    GError *error = nullptr;
    tessra_init(&none, &error);
    EXPECT_EQ(take(error).code, TESSRA_ERROR_INVALID_ARGUMENT);
    tessra_cleanup();
    ASSERT_EQ(init(TESSRA_BACKEND_CAIRO), "");
    add_overlay(64, 20);
    redraw();
    EXPECT_EQ(created()[20]["ManualDmaSync"], "true");
}

// A service whose last version is "1.1" hands out offsets in its device, not descriptors:
// no pair can work with OpenGL ES, and nothing is asked of the service for them.
TEST_F(GlesOldProtocol, EveryPairIsRefused) {
    ASSERT_EQ(init(TESSRA_BACKEND_OPENGLES), "");
    add_overlay(64, 32);
    add_overlay(32, 16);
    const size_t pairs = 2 * camera().streams().size();
    ASSERT_EQ(pairs, 6u);
    for (int pass = 0; pass < 2; ++pass) {
        const Outcome o = redraw();
        ASSERT_TRUE(o.failed);
        EXPECT_EQ(o.domain, TESSRA_ERROR);
        EXPECT_EQ(o.code, TESSRA_ERROR_GRAPHICS);
        EXPECT_EQ(o.message, repeated("Backend not compatible on this chip", 6));
    }
    EXPECT_TRUE(renders.empty());
    EXPECT_TRUE(creations(camera()).empty());
    EXPECT_TRUE(camera().dbus_calls("OpenCameraDevice").empty());
    EXPECT_TRUE(camera().requests("getBuffer").empty());
    EXPECT_TRUE(camera().submissions().empty());
    tessra_cleanup();

    // The same camera serves cairo, through its device.
    ASSERT_EQ(init(TESSRA_BACKEND_CAIRO), "");
    add_overlay(64, 32);
    add_overlay(32, 16);
    const Outcome o = redraw();
    EXPECT_FALSE(o.failed) << o.message;
    EXPECT_EQ(camera().submissions().size(), pairs);
}

// A driver that imports no dma-buf (Debian 12's llvmpipe): every pre-render fails with the EGL
// error value in hexadecimal, the buffer still goes back to the service, and every redraw tries
// again, also for a buffer handle it has seen before.
TEST_P(GlesImport, EveryPreRenderFailsAndTheBufferIsSubmitted) {
    const bool synced = GetParam();
    ASSERT_EQ(init(TESSRA_BACKEND_OPENGLES, synced), "");
    if (driver_imports())
        GTEST_SKIP() << kImportsSkip;
    ASSERT_EQ(add_overlay(64, 32), 1);
    for (int pass = 0; pass < 4; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        expect_egl_image_failures(redraw(), 2);
        const auto submissions = camera().submissions();
        ASSERT_EQ(submissions.size(), 2u * (pass + 1));
        for (size_t i = submissions.size() - 2; i < submissions.size(); ++i) {
            EXPECT_EQ(submissions[i].buffer, pass % 3); // 0, 1, 2, then 0 again
            EXPECT_EQ(submissions[i].has_timestamp, synced);
        }
    }
    EXPECT_TRUE(renders.empty());
    EXPECT_EQ(creations(camera()).size(), 2u); // the service-side overlays stay
    EXPECT_EQ(camera().requests("getBuffer").size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, GlesImport, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? "Synced" : "Plain";
                         });

// The descriptors live in the library's buffer table and are closed with their overlay: after
// redraws over reused handles, a pipe in place of a buffer, a refused buffer request with a
// placeholder descriptor, a resize and a destroy, the process holds what it held before.
TEST_F(GlesDescriptors, NoneLeftAfterCleanup) {
    g_main_context_iteration(nullptr, FALSE); // the default main context exists before
    ASSERT_TRUE(tessra_test::settle_dbus_worker());
    const std::multiset<std::string> before = open_descriptors();

    ASSERT_EQ(init(TESSRA_BACKEND_OPENGLES), "");
    const int first = add_overlay(64, 32);
    const int second = add_overlay(32, 16);
    // Four pairs with three buffers each: the camera's memfds and one descriptor of each in
    // the library, however often a handle came back. A driver that imports the buffers keeps
    // a duplicate of each imported descriptor until eglTerminate (Mesa does), so the count
    // taken once every handle has come back must only stay as it is.
    for (int pass = 0; pass < 3; ++pass)
        expect_redraw(redraw(), 4);
    const size_t every_handle = open_descriptors().count(kBufferMemfd);
    if (driver_imports())
        EXPECT_GE(every_handle, 2u * 4u * 3u);
    else
        EXPECT_EQ(every_handle, 2u * 4u * 3u);
    for (int pass = 0; pass < 4; ++pass)
        expect_redraw(redraw(), 4);
    EXPECT_EQ(open_descriptors().count(kBufferMemfd), every_handle);

    camera().fail_command(
        "getBuffer", 1, virtcam::CommandFailure::of(virtcam::CommandFailure::Kind::PipeDescriptor));
    redraw();
    camera().fail_command("getBuffer", 1,
                          virtcam::CommandFailure::error(virtcam::kCodeNoBufferNow, "No buffer"));
    redraw();
    GError *error = nullptr;
    tessra_set_overlay_size(first, 96, 48, &error);
    EXPECT_FALSE(take(error).failed);
    redraw();
    tessra_destroy_overlay(second, nullptr);
    redraw();
    EXPECT_GT(camera().submissions().size(), 28u);

    tessra_cleanup();
    EXPECT_TRUE(camera().wait_until([this] { return camera().open_channels() == 0; }));
    // A descriptor in flight (a D-Bus fd list, the camera's copy of a sent buffer) may close
    // a moment after its owner let go of it. GLib may also close one of its own meanwhile (a
    // main context's wake-up), so only what is more than before counts as left open.
    auto more_than_before = [&](const std::multiset<std::string> &now) {
        for (const std::string &name : std::set<std::string>(now.begin(), now.end()))
            if (now.count(name) > before.count(name))
                return true;
        return false;
    };
    std::multiset<std::string> after = open_descriptors();
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (more_than_before(after) && g_get_monotonic_time() < deadline) {
        g_usleep(10 * 1000);
        tessra_test::settle_dbus_worker();
        after = open_descriptors();
    }
    EXPECT_FALSE(more_than_before(after)) << difference(before, after);
}

TEST_F(GlesBadInput, PipeInPlaceOfTheBufferGivesTheEglImageError) {
    ASSERT_EQ(init(TESSRA_BACKEND_OPENGLES), "");
    // Mesa 25's llvmpipe takes even a pipe for an image: only a driver without the import
    // shows the failure.
    if (driver_imports())
        GTEST_SKIP() << kImportsSkip;
    add_overlay(64, 32);
    camera().fail_command(
        "getBuffer", 1, virtcam::CommandFailure::of(virtcam::CommandFailure::Kind::PipeDescriptor));
    expect_egl_image_failures(redraw(), 1);
    EXPECT_EQ(camera().submissions().size(), 1u);
    // The next buffer is a memfd again, which this driver cannot import either.
    expect_egl_image_failures(redraw(), 1);
    EXPECT_EQ(camera().submissions().size(), 2u);
    EXPECT_TRUE(renders.empty());
}

// While the graphics service is gone, redraws are refused with 6000 and the buffers are given
// up; the backend stays and serves the service when it is back. The stream listing on the
// service's return ends with a redraw, and a pair failing there fails the return as a whole.
TEST_F(GlesBadInput, RedrawWhileTheCameraIsGone) {
    const std::string vanished = "on_name_vanished(): com.vorn.Graphics2 vanished";
    const std::string appeared = "on_name_appeared(): com.vorn.Graphics2 appeared";
    auto expect_unavailable = [] {
        const Outcome o = redraw();
        EXPECT_EQ(o.domain, TESSRA_ERROR);
        EXPECT_EQ(o.code, TESSRA_ERROR_SERVICE_UNAVAILABLE);
        EXPECT_EQ(o.message, "Overlay service is not available");
    };
    ASSERT_EQ(init(TESSRA_BACKEND_OPENGLES), "");
    if (driver_imports())
        GTEST_SKIP() << kImportsSkip;
    const int id = add_overlay(64, 32);
    expect_egl_image_failures(redraw(), 1);

    GError *error = nullptr;
    tessra_test::clear_syslog();
    ASSERT_TRUE(camera().release_names(true, &error)) << take(error).message;
    ASSERT_TRUE(wait_main_loop([&] { return syslog_has(LOG_WARNING, vanished); }));
    expect_unavailable();
    expect_unavailable();
    EXPECT_EQ(open_descriptors().count(kBufferMemfd), 0u);
    EXPECT_NE(eglGetCurrentContext(), EGL_NO_CONTEXT);

    // Back with the overlay still there: its failing pre-render is logged, but the service is
    // available again and the next redraw reports the pair's own error.
    ASSERT_TRUE(camera().own_names(&error)) << take(error).message;
    ASSERT_TRUE(wait_main_loop([&] { return syslog_has(LOG_WARNING, appeared); }));
    bool redraw_logged = false;
    for (const auto &line : tessra_test::syslog_lines()) {
        const std::string prefix = "on_name_appeared(): Failed to redraw streams: ";
        if (line.priority == LOG_ERR && line.text.rfind(prefix, 0) == 0)
            redraw_logged = egl_image_error(line.text.substr(prefix.size())) != 0;
    }
    EXPECT_TRUE(redraw_logged);
    expect_egl_image_failures(redraw(), 1);

    tessra_destroy_overlay(id, &error);
    EXPECT_EQ(take(error).code, 0);
    EXPECT_NE(add_overlay(64, 32), -1);
    expect_egl_image_failures(redraw(), 1);
}

TEST_F(GlesRender, ClearAndTriangleArriveInTheSubmittedBuffer) {
    ASSERT_EQ(init(TESSRA_BACKEND_OPENGLES), "");
    if (!driver_imports())
        GTEST_SKIP() << kNoImportSkip;

    const struct {
        float r, g, b;
        Bgra expected;
    } clears[] = {{0, 0, 1, {255, 0, 0, 255}},
                  {0, 1, 0, {0, 255, 0, 255}},
                  {1, 1, 1, {255, 255, 255, 255}},
                  {0, 1, 1, {255, 255, 0, 255}}}; // the fourth reuses the first buffer
    size_t pass = 0;
    Painter paint = [&](void *context, int, int) {
        EXPECT_EQ(context, nullptr);
        draw_scene(clears[pass].r, clears[pass].g, clears[pass].b);
    };
    ASSERT_EQ(add_overlay(64, 32, &paint), 1);
    const Bgra red = {0, 0, 255, 255};
    for (pass = 0; pass < 4; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        const Outcome o = redraw();
        ASSERT_FALSE(o.failed) << o.message;
        const auto submissions = camera().submissions();
        ASSERT_EQ(submissions.size(), pass + 1);
        const virtcam::Submission &s = submissions.back();
        EXPECT_EQ(s.buffer, static_cast<int64_t>(pass % 3));
        ASSERT_EQ(s.bytes.size(), 64u * 32u * 4u);
        EXPECT_EQ(pixel(s, 64, 4, 16), red);
        EXPECT_EQ(pixel(s, 64, 60, 16), clears[pass].expected);
        EXPECT_EQ(pixel(s, 64, 60, 0), clears[pass].expected);
    }
    EXPECT_EQ(renders.size(), 4u);
}

// The backend's contract in pictures. Every test below compares every pixel of a submitted
// buffer with the picture it drew, computed from the geometry: positions are in window pixels
// of the framebuffer (x to the right, y up from window y = 0), and buffer row y holds window
// row y, so row 0 is GL's bottom row.
namespace {} // namespace

extern "C" EGLImage eglCreateImage(EGLDisplay dpy, EGLContext ctx, EGLenum target,
                                   EGLClientBuffer buffer, const EGLAttrib *attrib_list) {
    using Create =
        EGLImage (*)(EGLDisplay, EGLContext, EGLenum, EGLClientBuffer, const EGLAttrib *);
    static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "eglCreateImage"));
    EGLImage image = next(dpy, ctx, target, buffer, attrib_list);
    if (image != EGL_NO_IMAGE)
        ++images_created;
    return image;
}

extern "C" EGLBoolean eglDestroyImage(EGLDisplay dpy, EGLImage image) {
    using Destroy = EGLBoolean (*)(EGLDisplay, EGLImage);
    static const auto next = reinterpret_cast<Destroy>(dlsym(RTLD_NEXT, "eglDestroyImage"));
    const EGLBoolean done = next(dpy, image);
    if (done == EGL_TRUE)
        ++images_destroyed;
    return done;
}

namespace {

struct Rgba {
    uint8_t r, g, b, a;
    Bgra in_memory() const { return {b, g, r, a}; }
};

constexpr Rgba kRed = {255, 0, 0, 255}, kGreen = {0, 255, 0, 255}, kBlue = {0, 0, 255, 255},
               kWhite = {255, 255, 255, 255}, kBlack = {0, 0, 0, 255};

void clear_to(const Rgba &c) {
    glClearColor(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f);
    glClearDepthf(1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

GLuint link(const char *vertex, const char *fragment) {
    const GLuint vs = compile(GL_VERTEX_SHADER, vertex);
    const GLuint fs = compile(GL_FRAGMENT_SHADER, fragment);
    const GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    GLint ok = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    EXPECT_EQ(ok, GL_TRUE) << "program does not link";
    glDeleteShader(vs);
    glDeleteShader(fs);
    return program;
}

// Triangles with corners in window pixels, at depth z (-1 nearest .. 1 farthest), in one
// colour or textured (texture coordinates per corner).
void draw_triangles(const std::vector<GLfloat> &xy, float z, const Rgba &colour, int width,
                    int height, GLuint texture = 0, const std::vector<GLfloat> &st = {}) {
    const GLuint program =
        link("#version 300 es\n"
             "layout(location = 0) in vec2 p;\n"
             "layout(location = 1) in vec2 st_in;\n"
             "uniform vec2 size;\n"
             "uniform float z;\n"
             "out vec2 st;\n"
             "void main() {\n"
             "  st = st_in;\n"
             "  gl_Position = vec4(p / size * 2.0 - 1.0, z, 1.0);\n"
             "}\n",
             "#version 300 es\n"
             "precision mediump float;\n"
             "uniform vec4 colour;\n"
             "uniform bool textured;\n"
             "uniform sampler2D image;\n"
             "in vec2 st;\n"
             "out vec4 result;\n"
             "void main() { result = textured ? texture(image, st) : colour; }\n");
    glUseProgram(program);
    glUniform2f(glGetUniformLocation(program, "size"), static_cast<float>(width),
                static_cast<float>(height));
    glUniform1f(glGetUniformLocation(program, "z"), z);
    glUniform4f(glGetUniformLocation(program, "colour"), colour.r / 255.0f, colour.g / 255.0f,
                colour.b / 255.0f, colour.a / 255.0f);
    glUniform1i(glGetUniformLocation(program, "textured"), texture != 0);
    glUniform1i(glGetUniformLocation(program, "image"), 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, xy.data());
    if (texture != 0) {
        glEnableVertexAttribArray(1);
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, st.data());
    }
    glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(xy.size() / 2));
    glDisableVertexAttribArray(0);
    glDisableVertexAttribArray(1);
    glBindTexture(GL_TEXTURE_2D, 0);
    glUseProgram(0);
    glDeleteProgram(program);
}

std::vector<GLfloat> rectangle(float x0, float y0, float x1, float y1) {
    return {x0, y0, x1, y0, x0, y1, x1, y0, x1, y1, x0, y1};
}

// The first pixels (at most a few) where a buffer of `width` x `height` differs from the
// picture `expected(x, y)`, with their buffer coordinates; "" when all match.
std::string compare(const virtcam::Submission &s, int width, int height,
                    const std::function<Rgba(int x, int y)> &expected) {
    std::ostringstream text;
    if (s.bytes.size() != static_cast<size_t>(width) * height * 4)
        return "buffer of " + std::to_string(s.bytes.size()) + " bytes";
    int wrong = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Bgra want = expected(x, y).in_memory();
            const Bgra got = pixel(s, width, x, y);
            if (got == want)
                continue;
            if (wrong++ < 5)
                text << "(" << x << "," << y << "): " << got << " expected " << want << "\n";
        }
    if (wrong > 5)
        text << "and " << wrong - 5 << " more\n";
    return text.str();
}

// Pixel centres inside the triangle (8,4), (40,4), (8,20): x >= 8, y >= 4, x + 2y < 48 (no
// centre lies on an edge).
const std::vector<GLfloat> kTriangle = {8, 4, 40, 4, 8, 20};
bool in_triangle(int x, int y) {
    const double cx = x + 0.5, cy = y + 0.5;
    return cx > 8 && cy > 4 && cx + 2 * cy < 48;
}

// Plain or synced render callback.
class GlesRenderCallbacks : public RenderInto<GlesTest>,
                            public ::testing::WithParamInterface<bool> {};

using GlesRenderPictures = RenderInto<GlesTest>;
using GlesRenderImages = RenderInto<GlesTest>;
using GlesRenderStreams = RenderInto<GlesTwoStreams>;

} // namespace

// A triangle near GL's bottom-left corner lands in the first buffer rows: buffer row 0 is
// window y = 0. With either callback, and with the frame's time for the synced one.
TEST_P(GlesRenderCallbacks, TriangleAtItsPlaceWithRowZeroAtTheBottom) {
    const bool synced = GetParam();
    ASSERT_EQ(init(TESSRA_BACKEND_OPENGLES, synced), "");
    if (!driver_imports())
        GTEST_SKIP() << kNoImportSkip;
    Painter paint = [](void *context, int width, int height) {
        EXPECT_EQ(context, nullptr);
        clear_to(kBlue);
        draw_triangles(kTriangle, 0, kRed, width, height);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    };
    ASSERT_EQ(add_overlay(64, 32, &paint), 1);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        const Outcome o = redraw();
        ASSERT_FALSE(o.failed) << o.message;
        ASSERT_TRUE(camera().wait_for_submissions(pass + 1));
        const virtcam::Submission s = camera().submissions().back();
        EXPECT_EQ(s.has_timestamp, synced);
        EXPECT_EQ(compare(s, 64, 32, [](int x, int y) { return in_triangle(x, y) ? kRed : kBlue; }),
                  "");
        // The same picture upside down would have its red in the top rows.
        EXPECT_EQ(pixel(s, 64, 10, 5), kRed.in_memory());
        EXPECT_EQ(pixel(s, 64, 10, 31 - 5), kBlue.in_memory());
    }
    EXPECT_EQ(renders.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, GlesRenderCallbacks, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? "Synced" : "Plain";
                         });

// A 2 x 2 texture (its row 0 red and green, row 1 blue and white), nearest-sampled onto the
// rectangle x 16..48, y 8..24: texture row 0 lies on the rectangle's bottom, in buffer rows
// 8..15.
TEST_F(GlesRenderPictures, TexturedQuadAtItsPlace) {
    ASSERT_EQ(init(TESSRA_BACKEND_OPENGLES), "");
    if (!driver_imports())
        GTEST_SKIP() << kNoImportSkip;
    const uint8_t texels[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
    ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    Painter paint = [texture](void *, int width, int height) {
        clear_to(kBlack);
        draw_triangles(rectangle(16, 8, 48, 24), 0, kBlack, width, height, texture,
                       {0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 0, 1});
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    };
    ASSERT_EQ(add_overlay(64, 32, &paint), 1);
    const Outcome o = redraw();
    ASSERT_FALSE(o.failed) << o.message;
    ASSERT_TRUE(camera().wait_for_submissions(1));
    EXPECT_EQ(compare(camera().submissions().back(), 64, 32,
                      [](int x, int y) {
                          if (x < 16 || x >= 48 || y < 8 || y >= 24)
                              return kBlack;
                          if (y < 16)
                              return x < 32 ? kRed : kGreen;
                          return x < 32 ? kBlue : kWhite;
                      }),
              "");
    glDeleteTextures(1, &texture);
}

// The framebuffer has a depth buffer of the overlay's size: over a green rectangle at depth
// 0, a red one farther away stays hidden and a blue one nearer shows.
TEST_F(GlesRenderPictures, DepthBufferHidesWhatLiesBehind) {
    ASSERT_EQ(init(TESSRA_BACKEND_OPENGLES), "");
    if (!driver_imports())
        GTEST_SKIP() << kNoImportSkip;
    Painter paint = [](void *, int width, int height) {
        clear_to(kBlack);
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_LESS);
        draw_triangles(rectangle(0, 0, 64, 32), 0.0f, kGreen, width, height);
        draw_triangles(rectangle(0, 0, 32, 32), 0.5f, kRed, width, height);
        draw_triangles(rectangle(32, 0, 64, 32), -0.5f, kBlue, width, height);
        glDisable(GL_DEPTH_TEST);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    };
    ASSERT_EQ(add_overlay(64, 32, &paint), 1);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        const Outcome o = redraw();
        ASSERT_FALSE(o.failed) << o.message;
        ASSERT_TRUE(camera().wait_for_submissions(pass + 1));
        EXPECT_EQ(compare(camera().submissions().back(), 64, 32,
                          [](int x, int) { return x < 32 ? kGreen : kBlue; }),
                  "");
    }
}

// An overlay of width 250 gets buffer rows of 252 pixels, and a framebuffer and viewport as
// wide; the callback is told the width the application asked for. Each row y drawn over x
// 0..249 in its own colour (green = 32 y) lands in buffer row y, and nothing spills into the
// two pixels past it or into the next row.
TEST_F(GlesRenderPictures, RoundedWidthKeepsEveryRowInItsPlace) {
    ASSERT_EQ(init(TESSRA_BACKEND_OPENGLES), "");
    if (!driver_imports())
        GTEST_SKIP() << kNoImportSkip;
    int drawn_width = 0;
    Painter paint = [&drawn_width](void *, int width, int height) {
        drawn_width = width;
        clear_to(kBlue);
        glEnable(GL_SCISSOR_TEST);
        for (int y = 0; y < height; ++y) {
            glScissor(0, y, 250, 1);
            clear_to({255, static_cast<uint8_t>(32 * y), 0, 255});
        }
        glDisable(GL_SCISSOR_TEST);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    };
    ASSERT_EQ(add_overlay(250, 8, &paint), 1);
    const Outcome o = redraw();
    ASSERT_FALSE(o.failed) << o.message;
    EXPECT_EQ(drawn_width, 250);
    ASSERT_TRUE(camera().wait_for_submissions(1));
    EXPECT_EQ(compare(camera().submissions().back(), 252, 8,
                      [](int x, int y) {
                          return x < 250 ? Rgba{255, static_cast<uint8_t>(32 * y), 0, 255} : kBlue;
                      }),
              "");
}

// Two overlays on two streams in one redraw: four pairs, four framebuffers and images, each
// buffer with the picture of its own render call.
TEST_F(GlesRenderStreams, TwoOverlaysOnTwoStreamsInOneRedraw) {
    ASSERT_EQ(init(TESSRA_BACKEND_OPENGLES), "");
    if (!driver_imports())
        GTEST_SKIP() << kNoImportSkip;
    const Rgba colours[] = {kRed, kGreen, kBlue, kWhite};
    Painter paint = [&colours](void *, int width, int height) {
        ASSERT_GE(renders.size(), 1u);
        ASSERT_LE(renders.size(), 4u);
        clear_to(kBlack);
        draw_triangles(rectangle(0, 0, width / 2.0f, height / 2.0f), 0, colours[renders.size() - 1],
                       width, height);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    };
    const int first = add_overlay(64, 32, &paint);
    const int second = add_overlay(32, 16, &paint);
    const Outcome o = redraw();
    ASSERT_FALSE(o.failed) << o.message;
    ASSERT_TRUE(camera().wait_for_submissions(4));
    const auto submissions = camera().submissions();
    ASSERT_EQ(submissions.size(), 4u);
    ASSERT_EQ(renders.size(), 4u);
    std::set<std::pair<int, int>> pairs;
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE("pair " + std::to_string(i));
        const int w = renders[i].overlay_id == first ? 64 : 32, h = w / 2;
        EXPECT_TRUE(renders[i].overlay_id == first || renders[i].overlay_id == second);
        pairs.insert({submissions[i].stream_id, renders[i].overlay_id});
        const Rgba colour = colours[i];
        EXPECT_EQ(compare(submissions[i], w, h,
                          [&](int x, int y) { return x < w / 2 && y < h / 2 ? colour : kBlack; }),
                  "");
    }
    EXPECT_EQ(pairs.size(), 4u);
    EXPECT_EQ(images_created.load(), 4);
}

// A buffer handle that comes back is drawn through the image made for it the first time: over
// seven redraws of a ring of three buffers, three imports; each pass's own picture arrives.
// The images go with the overlay context, at clean-up.
TEST_F(GlesRenderImages, EachBufferHandleIsImportedOnce) {
    ASSERT_EQ(init(TESSRA_BACKEND_OPENGLES), "");
    if (!driver_imports())
        GTEST_SKIP() << kNoImportSkip;
    int pass = 0;
    Painter paint = [&pass](void *, int width, int height) {
        clear_to(kBlack);
        draw_triangles(rectangle(static_cast<float>(8 * pass), 0, 8.0f * pass + 8, 32), 0, kRed,
                       width, height);
    };
    ASSERT_EQ(add_overlay(64, 32, &paint), 1);
    for (pass = 0; pass < 7; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        const Outcome o = redraw();
        ASSERT_FALSE(o.failed) << o.message;
        ASSERT_TRUE(camera().wait_for_submissions(pass + 1));
        const virtcam::Submission s = camera().submissions().back();
        EXPECT_EQ(s.buffer, pass % 3);
        EXPECT_EQ(compare(s, 64, 32, [&](int x, int) { return x / 8 == pass ? kRed : kBlack; }),
                  "");
        EXPECT_EQ(images_created.load(), std::min(pass + 1, 3));
    }
    EXPECT_EQ(images_destroyed.load(), 0);
    // What the images were made from: the camera's udmabufs where the kernel exports them
    // (the library holds one descriptor of each), its memfds otherwise.
    size_t dmabufs = 0;
    for (const std::string &target : open_descriptors())
        dmabufs += target.find("dmabuf") != std::string::npos;
    if (have_udmabuf())
        EXPECT_GE(dmabufs, 3u);
    else
        EXPECT_EQ(dmabufs, 0u);
    tessra_cleanup();
    EXPECT_EQ(images_destroyed.load(), 3);
}

// A resize replaces the overlay's images: the three of the old size are destroyed, the new
// buffers are imported at the new size, and the depth buffer follows (a depth-tested picture
// covers all of the new size).
TEST_F(GlesRenderImages, ResizeDestroysTheOldImages) {
    ASSERT_EQ(init(TESSRA_BACKEND_OPENGLES), "");
    if (!driver_imports())
        GTEST_SKIP() << kNoImportSkip;
    Painter paint = [](void *, int width, int height) {
        clear_to(kBlack);
        glEnable(GL_DEPTH_TEST);
        draw_triangles(rectangle(0, 0, static_cast<float>(width), static_cast<float>(height)), 0.5f,
                       kGreen, width, height);
        draw_triangles(kTriangle, 0, kRed, width, height);
        glDisable(GL_DEPTH_TEST);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    };
    const int id = add_overlay(64, 32, &paint);
    auto picture = [](int x, int y) { return in_triangle(x, y) ? kRed : kGreen; };
    for (int pass = 0; pass < 3; ++pass)
        ASSERT_FALSE(redraw().failed);
    ASSERT_TRUE(camera().wait_for_submissions(3));
    EXPECT_EQ(compare(camera().submissions().back(), 64, 32, picture), "");
    EXPECT_EQ(images_created.load(), 3);

    GError *error = nullptr;
    tessra_set_overlay_size(id, 96, 48, &error);
    ASSERT_FALSE(take(error).failed);
    for (int pass = 0; pass < 4; ++pass) {
        SCOPED_TRACE("after the resize, pass " + std::to_string(pass));
        const Outcome o = redraw();
        ASSERT_FALSE(o.failed) << o.message;
        ASSERT_TRUE(camera().wait_for_submissions(4 + pass));
        EXPECT_EQ(compare(camera().submissions().back(), 96, 48, picture), "");
    }
    EXPECT_EQ(images_destroyed.load(), 3);
    EXPECT_EQ(images_created.load(), 6);
}
