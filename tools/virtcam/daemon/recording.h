// SPDX-License-Identifier: MIT
// The recordings of composed streams as the control object asks for them (StartRecording,
// StopRecording): an interface the daemon's recorder (media.h) fills. Without one the control
// object refuses both.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tessra::virtcam {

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
