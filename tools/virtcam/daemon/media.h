// SPDX-License-Identifier: MIT
// The daemon's media, made with GStreamer: video footage as a camera's scene, and recordings
// of composed streams into video files. Only the tessra-virtcam binary (and its media tests)
// links this; nothing outside media.cpp (and the media tests) includes GStreamer's headers.
#pragma once

#include "frame_source.h"
#include "recording.h"
#include "scene.h"

#include <glib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tessra::virtcam {

// Initialises GStreamer once (later calls return the first answer).
bool media_init(GError **error);

// "CAMERA=SOURCE" of --source: a camera number (1 or more) and a file path, a URI
// ("file:///...") or "testsrc:PATTERN".
bool parse_source_option(const std::string &text, int &camera, std::string &source, GError **error);
// "STREAM=FILE" of --record.
bool parse_record_option(const std::string &text, int &stream, std::string &path, GError **error);
// Whether `path` can take a recording, checked before anything is made: its extension names a
// container this camera writes and whose elements are installed, its folder exists, and what
// is there already is a regular file or a link (replaced when the recording ends), not a
// folder, a FIFO or a device.
bool check_recording_target(const std::string &path, GError **error);

// A camera's scene from video: decoded, converted to BGRA and scaled by GStreamer to every
// size asked for, shown at the video's own frame rate and looped at its end. A decoding
// thread of its own paces the frames; each one's presentation time (counted on across loops)
// is the scene's clock.
class VideoScene final : public Scene {
public:
    // Opens `source` (see parse_source_option) and plays it once it is ready (the first frame
    // decoded); refused with an error naming the source when it cannot be read or decoded.
    // `sizes` are the stream sizes made by GStreamer; another size asked of frame() later is
    // scaled from the first. `width` x `height` is the size of a test source.
    static std::shared_ptr<VideoScene> open(const std::string &source,
                                            const std::vector<std::pair<int, int>> &sizes,
                                            int width, int height, GError **error);
    ~VideoScene() override; // stops the thread and the pipeline
    VideoScene(const VideoScene &) = delete;
    VideoScene &operator=(const VideoScene &) = delete;

    SceneFrame frame(int width, int height) const override;
    SceneClock clock() const override;
    // Waits until frame `number` has been shown; false after `timeout_ms`.
    bool wait_for_frame(uint64_t number, int timeout_ms) const;
    // The source's frame duration.
    int64_t frame_duration_usec() const;

    struct Impl;

private:
    explicit VideoScene(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The recordings of a camera's streams: each a paced sink of its own (sink.h) that composes
// the stream at the stream's frame rate (FrameSource::frame, off the bus thread) and feeds an
// encoder whose container follows the file's extension: ".webm" (VP8), ".mkv" or ".mp4"
// (H.264, where x264enc is installed). Each is written into FILE.XXXXXX.part beside its target
// and moved onto the target's name when it ends well (stop_recording, stop_all); one that
// fails is deleted, and the target is left as it was.
class Recordings final : public RecordingControl {
public:
    explicit Recordings(const FrameSource &frames);
    // Drops every recording not stopped before (their files deleted, their targets untouched).
    ~Recordings() override;
    Recordings(const Recordings &) = delete;
    Recordings &operator=(const Recordings &) = delete;

    bool start_recording(int stream_id, const std::string &path, GError **error) override;
    void stop_recording(int stream_id,
                        std::function<void(const RecordingResult &, const GError *)> done) override;
    // Finishes every recording: the end of stream sent and waited for, at most `timeout_ms`
    // for each; the results, in the order of the streams.
    std::vector<RecordingResult> stop_all(int timeout_ms = 10000);
    // Every recording of this run that failed (stopped or ended on its own, or by stop_all),
    // in the order they ended.
    std::vector<RecordingResult> failures() const;

    class Recorder;

private:
    void reap(); // joins the recorders that have finished
    const FrameSource &frames_;
    mutable std::mutex failures_mutex_;
    std::vector<RecordingResult> failures_;
    std::mutex mutex_;
    std::map<int, std::unique_ptr<Recorder>> active_;
    std::vector<std::unique_ptr<Recorder>> finishing_;
};

} // namespace tessra::virtcam
