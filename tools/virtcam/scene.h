// SPDX-License-Identifier: MIT
// What a camera shows under the overlays (its scene), and the recordings of composed streams,
// as seen from the camera's core: small interfaces that the daemon fills with decoded video
// and encoders (media.h), so that nothing here needs a media framework. Without a scene a
// camera's streams show the test pattern; without a recording control the control object's
// StartRecording and StopRecording are refused.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessra::virtcam {

// The timestamps handed out with getBuffer under a scene start here (1000 s, as without one)
// and add the presentation time of the scene's current frame.
inline constexpr int64_t kSceneTimeBaseUsec = 1000LL * 1000000LL;

// Where the scene stands: its current frame.
struct SceneClock {
    uint64_t number = 0;       // counts the frames shown from 1; 0 before the first
    int64_t pts_usec = 0;      // the frame's presentation time since the scene began
    int64_t duration_usec = 0; // how long it is shown (the source's frame duration)
};

// One frame of the scene at one stream's size.
struct SceneFrame {
    SceneClock clock;
    int width = 0;
    int height = 0;
    // BGRA, opaque (a little-endian ARGB32 word per pixel, as cairo holds it), rows `stride`
    // bytes apart; null when no frame of that size is ready. It holds the frame's memory.
    std::shared_ptr<const uint8_t> pixels;
    int stride = 0;
};

class Scene {
public:
    virtual ~Scene() = default;
    // The current frame at width x height. Any thread.
    virtual SceneFrame frame(int width, int height) const = 0;
    // The current frame's number and time, without pixels. Any thread, cheap.
    virtual SceneClock clock() const = 0;
};

struct RecordingResult {
    int stream_id = -1;
    std::string path;
    uint64_t frames = 0;   // frames handed to the encoder (what the file holds)
    uint64_t dropped = 0;  // frame times that passed without a frame (composition fell behind)
    bool finished = false; // the end of the stream reached the file
};

// StartRecording / StopRecording of the control object.
class RecordingControl {
public:
    virtual ~RecordingControl() = default;
    virtual bool start_recording(int stream_id, const std::string &path, GError **error) = 0;
    // Finishes the stream's recording without blocking the caller; `done` is called once,
    // from any thread, with the result or an error.
    virtual void
    stop_recording(int stream_id,
                   std::function<void(const RecordingResult &, const GError *)> done) = 0;
};

} // namespace tessra::virtcam
