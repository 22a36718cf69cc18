// SPDX-License-Identifier: MIT
#include "session.h"

#include "scene.h"
#include "glib_ptr.h"

#include <cairo.h>

#include <memory>

namespace tessra::bench {

namespace {

// Holds the one virtual camera and the library state that benchmark cases share, and rebuilds them
// only when a case asks for something different. use_library() goes through use_camera() first,
// then initialises the library and creates the overlays; library_off() undoes that. The library is
// shut down before its camera is stopped, an order that use_camera() and end_session() both keep.
// `ids` and `overlays` describe the library only while `library` is true.
struct Session {
    std::unique_ptr<virtcam::VirtualCamera> camera;
    Layout layout = Layout::OneStream;
    bool library = false;
    OverlaySet overlays;
    std::vector<int> ids;
    bool read_submissions = false;
};

// Created on first use and never deleted, so no destructor stops the camera at program exit.
Session &session() {
    static Session *s = new Session; // ended explicitly by end_session()
    return *s;
}

void render_scene(void *rendering_context, int /*overlay_id*/,
                  const tessra_stream_info * /*stream*/, tessra_pos_type /*pos_type*/, float /*x*/,
                  float /*y*/, int width, int height, void * /*user_data*/) {
    draw_scene(static_cast<cairo_t *>(rendering_context), width, height);
}

// The read_submissions flag is read when a camera is built, so changing it has no effect on one
// already running.
virtcam::Config camera_config(Layout layout) {
    virtcam::Config config;
    config.streams.clear();
    for (int id = 0; id < stream_count(layout); ++id)
        config.streams.push_back({id, "1", 1920, 1080, 0, "h264", 0, false});
    // Thousands of redraws: a bounded record, and submissions that cost the camera no copy
    // (unless the pixels are to be compared, for which a few submissions are enough).
    const bool reading = session().read_submissions;
    config.record_limit = reading ? 4 : 4096;
    config.read_submissions = reading;
    return config;
}

// Empties the id list that use_library() returned a pointer to, so callers must not rely on those
// ids afterwards. Does nothing when the library is not up.
void library_off() {
    Session &s = session();
    if (!s.library)
        return;
    tessra_cleanup();
    drain_main_context();
    s.library = false;
    s.ids.clear();
}

} // namespace

int stream_count(Layout layout) {
    return layout == Layout::FourStreams ? 4 : 1;
}

tessra_settings scene_settings() {
    tessra_settings settings;
    tessra_init_tessra_settings(&settings);
    settings.render_cb = render_scene;
    settings.backend = TESSRA_BACKEND_CAIRO;
    return settings;
}

// FALSE makes each iteration non-blocking, so the loop ends once nothing is ready to run.
void drain_main_context() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

virtcam::VirtualCamera *use_camera(Layout layout, std::string *error) {
    Session &s = session();
    if (s.camera && s.layout == layout)
        return s.camera.get();
    // The library goes first, while its camera still runs. The old camera is then destroyed before
    // the new one starts, because both would own the same bus names.
    library_off();
    if (s.camera)
        s.camera->stop();
    s.camera.reset();
    const char *address = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address == nullptr) {
        *error = "DBUS_SYSTEM_BUS_ADDRESS is not set";
        return nullptr;
    }
    auto camera = std::make_unique<virtcam::VirtualCamera>(camera_config(layout));
    tessra::ErrorPtr err;
    if (!camera->start(address, out(err))) {
        *error = std::string("cannot start the virtual camera: ") + error_text(err);
        return nullptr;
    }
    // Stored only after a successful start; after a failure the session has no camera and the next
    // call tries again.
    s.camera = std::move(camera);
    s.layout = layout;
    return s.camera.get();
}

// use_camera() may return a kept camera with the library still running on it, hence the explicit
// shutdown.
virtcam::VirtualCamera *use_camera_without_library(Layout layout, std::string *error) {
    virtcam::VirtualCamera *camera = use_camera(layout, error);
    library_off();
    return camera;
}

const std::vector<int> *use_library(Layout layout, const OverlaySet &overlays, std::string *error) {
    Session &s = session();
    virtcam::VirtualCamera *camera = use_camera(layout, error);
    if (camera == nullptr)
        return nullptr;
    // No layout check is needed: a change of camera in use_camera() has already cleared `library`.
    if (s.library && s.overlays == overlays)
        return &s.ids;
    library_off();

    tessra_settings settings = scene_settings();
    tessra::ErrorPtr err;
    tessra_init(&settings, out(err));
    if (err) {
        *error = std::string("tessra_init: ") + error_text(err);
        // `library` is still false here, so library_off() would do nothing and the cleanup is
        // called directly.
        tessra_cleanup();
        return nullptr;
    }
    // Set before the overlays are made, so that library_off() really cleans up if one of them
    // fails.
    s.library = true;
    s.overlays = overlays;
    for (int i = 0; i < overlays.count; ++i) {
        tessra_overlay_data data;
        tessra_init_overlay_data(&data);
        data.width = overlays.width;
        data.height = overlays.height;
        data.color_space = overlays.color_space;
        data.scale_to_stream = FALSE;
        // An 8 x 8 grid over the stream; the position does not change the work.
        data.pos_type = TESSRA_POS_RELATIVE;
        // Steps of 0.25 from -0.875 to 0.875: overlay 9 is in column 1, row 1, at (-0.625,
        // -0.625), and overlay 64 lands on overlay 0 again.
        data.x = -0.875f + 0.25f * static_cast<float>(i % 8);
        data.y = -0.875f + 0.25f * static_cast<float>((i / 8) % 8);
        data.z_order = i;
        const int id = tessra_create_overlay(&data, nullptr, out(err));
        if (id < 0) {
            *error = std::string("tessra_create_overlay: ") + error_text(err);
            library_off();
            return nullptr;
        }
        s.ids.push_back(id);
    }
    // Every buffer of the ring handed out once, so that each is mapped before timing starts.
    for (int i = 0; i < 4; ++i) {
        tessra_redraw(out(err));
        if (err) {
            *error = std::string("tessra_redraw: ") + error_text(err);
            library_off();
            return nullptr;
        }
    }
    drain_main_context();
    return &s.ids;
}

void read_submissions_from_now_on() {
    Session &s = session();
    if (s.read_submissions)
        return;
    // The running camera was built without reading, so it has to go; the next use_camera() builds
    // one that reads.
    end_session();
    s.read_submissions = true;
}

// Can be called with nothing running. The read_submissions flag survives, so later cameras keep
// reading.
void end_session() {
    Session &s = session();
    library_off();
    if (s.camera)
        s.camera->stop();
    s.camera.reset();
}

} // namespace tessra::bench
