// SPDX-License-Identifier: MIT
// The camera and the library state the benchmarks run against. One virtual camera at a time
// (they all own the same bus names), with the library initialised on it when a case needs it;
// both are kept from one case to the next while the next needs the same.
#pragma once

#include "tessra.h"
#include "virtcam.h"

#include <string>
#include <vector>

namespace tessra::bench {

// Streams of the camera: all 1920x1080 on camera 1, none swapped.
enum class Layout { OneStream, FourStreams };

struct OverlaySet {
    int width = 64;
    int height = 64;
    tessra_color_space color_space = TESSRA_CS_ARGB32;
    int count = 1;
    bool operator==(const OverlaySet &o) const {
        return width == o.width && height == o.height && color_space == o.color_space &&
               count == o.count;
    }
};

int stream_count(Layout layout);

// The camera of the layout, started (the library is cleaned up first when the camera
// changes); null with `error` set on failure.
virtcam::VirtualCamera *use_camera(Layout layout, std::string *error);
// The library initialised on the layout's camera with exactly `overlays` (not scaled to the
// stream, spread over it), every buffer mapped by a few redraws; the overlay ids.
const std::vector<int> *use_library(Layout layout, const OverlaySet &overlays, std::string *error);
// The layout's camera with the library cleaned up.
virtcam::VirtualCamera *use_camera_without_library(Layout layout, std::string *error);
// Cleans up the library and stops the camera.
void end_session();
// Ends the session; the cameras made afterwards keep the pixels of what is submitted to them
// (for comparing images, not for timing).
void read_submissions_from_now_on();

// The settings every case initialises the library with: the cairo backend and the render
// callback that draws the scene.
tessra_settings scene_settings();
// Runs what waits on the main context of the thread (the library's bus-name watch).
void drain_main_context();

} // namespace tessra::bench
