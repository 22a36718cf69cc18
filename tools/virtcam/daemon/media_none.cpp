// SPDX-License-Identifier: MIT
// Footage and recordings in a build without GStreamer (TESSRA_MEDIA=OFF, e.g. a cross build
// for a machine without its development files): every request is refused with the reason.
#include "media.h"

#include "glib_ptr.h"

namespace tessra::virtcam {

namespace {

// Gives the media classes no working state: a call that takes a GError fills it and returns false
// or null, and the queries return empty values at once. The text set here is the common reason,
// which all of those calls but media_init wrap in a message naming the source, stream or path
// asked for. No recording can start, so a request to stop one is told that there is none.
void set_no_media(GError **error) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                        "this tessra-virtcam is built without GStreamer (TESSRA_MEDIA=OFF): "
                        "no footage, no recordings");
}

} // namespace

bool media_init(GError **error) {
    set_no_media(error);
    return false;
}

// Empty, but defined before the constructor and destructor below, because the unique_ptr to it can
// be destroyed only where the type is complete.
struct VideoScene::Impl {};

VideoScene::VideoScene(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoScene::~VideoScene() = default;

std::shared_ptr<VideoScene> VideoScene::open(const std::string &source,
                                             const std::vector<std::pair<int, int>> &, int, int,
                                             GError **error) {
    // The reason goes into a local error first so that its text can become the end of the message;
    // g_set_error does nothing when the caller passed a null `error`.
    ErrorPtr err;
    set_no_media(out(err));
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "Cannot play the source %s: %s",
                source.c_str(), error_text(err));
    return nullptr;
}

SceneFrame VideoScene::frame(int, int) const {
    return SceneFrame();
}
SceneClock VideoScene::clock() const {
    return SceneClock();
}
bool VideoScene::wait_for_frame(uint64_t, int) const {
    return false;
}
int64_t VideoScene::frame_duration_usec() const {
    return 0;
}

class Recordings::Recorder {};

Recordings::Recordings(const FrameSource &frames) : frames_(frames) {}
Recordings::~Recordings() = default;
void Recordings::reap() {}

bool Recordings::start_recording(int stream_id, const std::string &path, GError **error) {
    ErrorPtr err;
    set_no_media(out(err));
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "Cannot record stream %d into %s: %s",
                stream_id, path.c_str(), error_text(err));
    return false;
}

void Recordings::stop_recording(int stream_id,
                                std::function<void(const RecordingResult &, const GError *)> done) {
    ErrorPtr err;
    g_set_error(out(err), G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Stream %d is not being recorded",
                stream_id);
    // Runs on the caller's thread before this method returns. The error still belongs to `err`, so
    // a callback that needs it later must copy it.
    done(RecordingResult(), err.get());
}

std::vector<RecordingResult> Recordings::stop_all(int) {
    return {};
}

std::vector<RecordingResult> Recordings::failures() const {
    return {};
}

bool check_recording_target(const std::string &path, GError **error) {
    ErrorPtr err;
    set_no_media(out(err));
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "Cannot record into %s: %s",
                path.c_str(), error_text(err));
    return false;
}

} // namespace tessra::virtcam
