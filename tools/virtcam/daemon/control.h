// SPDX-License-Identifier: MIT
// The daemon's control object ("com.tessra.VirtCam.Control" at "/com/tessra/VirtCam", on the
// camera's connection, under the graphics service's name): the cost report, the streams and
// overlays as text, PNG frames on request and recordings. WriteFrame and WriteFrames are
// composed and written on the PNG sink's thread and GetReport made on the report sink's, and
// answered from there; nothing of them runs on the bus thread.
#pragma once

#include "frame_source.h"
#include "recording.h"
#include "sink.h"
#include "virtcam.h"

#include <gio/gio.h>

#include <cstddef>
#include <memory>

namespace tessra::virtcam {

inline constexpr const char *kControlPath = "/com/tessra/VirtCam";
inline constexpr const char *kControlInterface = "com.tessra.VirtCam.Control";

// WriteFrame and WriteFrames wait for the PNG sink at most this many at a time; one more is
// refused with "org.freedesktop.DBus.Error.LimitsExceeded".
inline constexpr size_t kMaxWaitingFrameWrites = 16;
// GetReport is made on a sink of its own too, with as many waiting at most.
inline constexpr size_t kMaxWaitingReports = 16;

class Control : public Extension {
public:
    // Registers itself with `frames`' camera (before the camera starts); every argument must
    // outlive the camera's run. Without `recording`, StartRecording and StopRecording are
    // refused.
    explicit Control(FrameSource &frames, RecordingControl *recording = nullptr);
    ~Control() override;
    Control(const Control &) = delete;
    Control &operator=(const Control &) = delete;

    bool attach(GDBusConnection *connection, GError **error) override;
    // The frames waiting to be written are refused, the one being written is finished.
    void detach(GDBusConnection *connection) override;

    struct Parts;

private:
    std::unique_ptr<Parts> parts_;
};

} // namespace tessra::virtcam
