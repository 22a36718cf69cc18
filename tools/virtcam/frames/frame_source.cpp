// SPDX-License-Identifier: MIT
#include "frame_source.h"

#include "compose.h"

#include <gio/gio.h>

#include <cerrno>
#include <cstring>

namespace tessra::virtcam {

namespace {

// A new surface with the pixels of `source` (an ARGB32 image surface).
SurfacePtr copy_surface(cairo_surface_t *source) {
    const int width = cairo_image_surface_get_width(source);
    const int height = cairo_image_surface_get_height(source);
    SurfacePtr copy(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    cairo_surface_flush(copy.get());
    const int from_stride = cairo_image_surface_get_stride(source);
    const int to_stride = cairo_image_surface_get_stride(copy.get());
    const unsigned char *from = cairo_image_surface_get_data(source);
    unsigned char *to = cairo_image_surface_get_data(copy.get());
    if (from && to) {
        for (int y = 0; y < height; ++y)
            std::memcpy(to + static_cast<size_t>(y) * static_cast<size_t>(to_stride),
                        from + static_cast<size_t>(y) * static_cast<size_t>(from_stride),
                        static_cast<size_t>(width) * 4);
    }
    cairo_surface_mark_dirty(copy.get());
    return copy;
}

// A new frame of `in`, unnumbered: its images' pixels read where they are not yet, then
// composed over `scene`'s frame. No lock held.
std::shared_ptr<Frame> compose_inputs(const FrameInputs &in, const Scene *scene, int stream_id) {
    std::vector<const OverlayImage *> pointers;
    for (const auto &image : in.images)
        pointers.push_back(image.get());
    // The scene's frame may be newer than the one the key counted; the next look then
    // composes again. It may scale one on first use.
    SceneFrame shown;
    if (scene)
        shown = scene->frame(in.geometry.width, in.geometry.height);
    auto made = std::make_shared<Frame>();
    made->scene = shown.clock;
    made->surface.reset(compose_frame(in.geometry, pointers, shown.pixels ? &shown : nullptr));
    cairo_surface_flush(made->surface.get()); // shared from now on: only read
    made->stream_id = stream_id;
    return made;
}

} // namespace

FrameSource::FrameSource(VirtualCamera &camera) : camera_(camera) {}

std::shared_ptr<const Scene> FrameSource::scene_of(int camera) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = scenes_.find(camera);
    return it == scenes_.end() ? nullptr : it->second;
}

FramePtr FrameSource::frame(int stream_id) const {
    for (;;) {
        FrameInputs in;
        uint64_t ticket = 0;
        FramePtr cached;
        bool wait = false;
        // Under the camera's lock: the picture is here already, someone composes it now, or
        // this caller composes it (and its images keep their pixels for it).
        const bool known = camera_.frame_inputs(stream_id, in, [&](const FrameInputs &inputs) {
            std::lock_guard<std::mutex> lock(mutex_);
            Slot &slot = slots_[stream_id];
            if (slot.frame && slot.key == inputs.key) {
                cached = slot.frame;
                return false;
            }
            if (slot.composing == inputs.key) {
                wait = true;
                return false;
            }
            slot.composing = inputs.key;
            ticket = ++slot.started;
            return true;
        });
        if (!known) {
            // A stream that went: its picture goes with it, its count stays.
            std::lock_guard<std::mutex> lock(mutex_);
            auto slot = slots_.find(stream_id);
            if (slot != slots_.end()) {
                slot->second.frame.reset();
                slot->second.key.clear();
            }
            return FramePtr();
        }
        if (cached)
            return cached;
        if (wait) {
            std::unique_lock<std::mutex> lock(mutex_);
            stored_.wait(lock, [&] {
                const Slot &s = slots_[stream_id];
                return s.composing != in.key || (s.frame && s.key == in.key);
            });
            const Slot &s = slots_[stream_id];
            if (s.frame && s.key == in.key)
                return s.frame;
            continue;
        }
        // The scene the camera named; one set meanwhile shows from the next look on.
        std::shared_ptr<const Scene> scene = scene_of(in.camera);
        if (scene.get() != in.scene.get())
            scene.reset();
        std::shared_ptr<Frame> made = compose_inputs(in, scene.get(), stream_id);
        std::lock_guard<std::mutex> lock(mutex_);
        Slot &slot = slots_[stream_id];
        if (slot.composing == in.key)
            slot.composing.clear();
        if (ticket > slot.stored) {
            // A composition begun later may have finished first: the newer picture stays.
            slot.stored = ticket;
            made->number = ++slot.count;
            slot.key = in.key;
            slot.frame = made;
        } else {
            made->number = slot.count;
        }
        stored_.notify_all();
        return made;
    }
}

SurfacePtr FrameSource::compose(int stream_id, SceneClock *scene_clock) const {
    FramePtr shared = frame(stream_id);
    if (!shared)
        return SurfacePtr();
    if (scene_clock)
        *scene_clock = shared->scene;
    return copy_surface(shared->surface.get());
}

void FrameSource::set_scene(int camera, std::shared_ptr<const Scene> scene) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (scene)
            scenes_[camera] = scene;
        else
            scenes_.erase(camera);
    }
    camera_.set_scene(camera, std::move(scene));
}

bool FrameSource::write_png(int stream_id, const std::string &path, GError **error) const {
    FramePtr shared = frame(stream_id);
    if (!shared) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No stream %d", stream_id);
        return false;
    }
    return tessra::virtcam::write_png(shared->surface.get(), path, error);
}

std::vector<std::string> FrameSource::write_frames(const std::string &dir, GError **error) const {
    std::vector<std::string> paths;
    if (g_mkdir_with_parents(dir.c_str(), 0755) < 0) {
        const int err = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "Cannot create %s: %s",
                    dir.c_str(), g_strerror(err));
        return paths;
    }
    std::vector<int> ids;
    for (const StreamConfig &s : camera_.streams())
        ids.push_back(s.id);
    for (int id : ids) {
        CharPtr path(g_build_filename(dir.c_str(),
                                      ("stream-" + std::to_string(id) + ".png").c_str(), nullptr));
        if (!write_png(id, path.get(), error))
            return paths;
        paths.emplace_back(path.get());
    }
    return paths;
}

} // namespace tessra::virtcam
