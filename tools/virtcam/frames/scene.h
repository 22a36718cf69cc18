// SPDX-License-Identifier: MIT
// What a camera shows under the overlays (its scene): a small interface that the daemon fills
// with decoded video (media.h), so that nothing here needs a media framework. Without a scene a
// camera's streams show the test pattern.
#pragma once

#include "image.h"

#include <cstdint>
#include <memory>

namespace tessra::virtcam {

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

// What a camera shows under the overlays: its clock (SceneTimeline, which getBuffer's
// timestamps follow) and its frames.
class Scene : public SceneTimeline {
public:
    // The current frame at width x height. Any thread.
    virtual SceneFrame frame(int width, int height) const = 0;
};

} // namespace tessra::virtcam
