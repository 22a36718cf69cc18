// SPDX-License-Identifier: MIT
// tessra-virtcam as a client of a running virtual camera: compares a stream's composed frame
// with a reference PNG, or writes the frame as the reference, through the control object's
// "WriteFrame".
#pragma once

#include <string>
#include <vector>

namespace tessra::virtcam {

struct FrameClientOptions {
    std::string bus_address;     // "": DBUS_SYSTEM_BUS_ADDRESS, else the system bus
    std::string compare;         // "STREAM_ID:REFERENCE.png"
    std::string write_reference; // "STREAM_ID:FILE"
    int tolerance = 0;           // per channel, 0..255
    long long max_differing = 0; // pixels allowed to differ
    std::string diff_image;      // "": none
    double wait_s = 0;           // --compare: retry a differing frame for this long
    // "[STREAM_ID:]N", each: wait until N overlays are shown on that stream (on the camera,
    // counting every stream, without a stream id), for at most `timeout_s`.
    std::vector<std::string> wait_overlays;
    double timeout_s = 30;
};

// The exit status of --wait-overlays: 0 once the overlays are shown, 1 when the time is up
// first, 2 on any error. Progress and the reason go to stderr, the result to stdout.
int run_overlay_wait(const FrameClientOptions &options);

// The exit status of the command: 0 when the frame matches (or the reference was written), 1
// when it differs (more than `max_differing` pixels, or another size), 2 on any error (no
// camera on the bus, no such stream, an unreadable or unwritable file, bad options). Results
// go to stdout, errors to stderr.
int run_frame_client(const FrameClientOptions &options);

} // namespace tessra::virtcam
