// SPDX-License-Identifier: MIT
// A camera's frames: each stream's picture (its scene or the test pattern, with the overlays
// the camera shows) composed only when someone asks, and at most once for what it shows. The
// camera publishes what a frame is made of (VirtualCamera::frame_inputs()); composing reads
// the images' pixels on the caller's thread, holding the camera's lock only to copy their
// pointers.
#pragma once

#include "glib_ptr.h"
#include "scene.h"
#include "virtcam.h"

#include <cairo.h>
#include <glib.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessra::virtcam {

using SurfacePtr = tessra::CairoSurfacePtr;

// A stream's composed frame as every looker shares it (see FrameSource::frame()).
struct Frame {
    SurfacePtr surface; // CAIRO_FORMAT_ARGB32 of the stream's size; read it, never draw on it
    // The stream's compositions so far, counting from 1: a new number is a new picture.
    uint64_t number = 0;
    int stream_id = 0;
    SceneClock scene; // the scene's frame under it (number 0: the test pattern)
};
using FramePtr = std::shared_ptr<const Frame>;

class FrameSource {
public:
    // The camera must outlive the source. Any thread may call every function.
    explicit FrameSource(VirtualCamera &camera);
    FrameSource(const FrameSource &) = delete;
    FrameSource &operator=(const FrameSource &) = delete;

    // The stream's frame with its shown overlays. Until an overlay, a property, the palette
    // in force or the stream changes (or the scene moves on to a new frame), every caller
    // gets the same Frame, and callers that ask at once while it is being composed wait for
    // that one composition. Null for an unknown stream.
    FramePtr frame(int stream_id) const;
    // The same picture as a surface of the caller's own (a copy of frame()'s, free to draw
    // on); null for an unknown stream. With `scene`, also where the stream's scene stood for
    // it (number 0: the test pattern).
    SurfacePtr compose(int stream_id, SceneClock *scene = nullptr) const;
    // The stream's frame as a PNG file, composed and written on the caller's thread.
    bool write_png(int stream_id, const std::string &path, GError **error) const;
    // Writes "stream-<id>.png" for every stream into `dir`; the paths written.
    std::vector<std::string> write_frames(const std::string &dir, GError **error) const;
    // Camera `camera`'s scene (null: the test pattern again). Its frames show under the
    // overlays of every stream of that camera, and getBuffer's timestamps for overlays on
    // those streams follow its clock.
    void set_scene(int camera, std::shared_ptr<const Scene> scene);

    VirtualCamera &camera() const { return camera_; }

private:
    struct Slot {
        std::string key;                  // what `frame` shows (FrameInputs::key)
        FramePtr frame;                   // the newest composition, null before the first
        std::string composing;            // the key being composed now, "" when none
        uint64_t started = 0, stored = 0; // compositions begun and the newest one stored
        uint64_t count = 0;               // Frame::number of the newest
    };
    std::shared_ptr<const Scene> scene_of(int camera) const;

    VirtualCamera &camera_;
    // Taken alone, or inside the camera's lock (frame_inputs()' will_read), never around it.
    mutable std::mutex mutex_;
    mutable std::condition_variable stored_;
    mutable std::map<int, Slot> slots_;                  // by stream id
    std::map<int, std::shared_ptr<const Scene>> scenes_; // by camera, under `mutex_`
};

} // namespace tessra::virtcam
