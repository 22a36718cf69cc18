// SPDX-License-Identifier: MIT
// What the camera's core publishes for others to show: one immutable image per overlay
// submission, the stream's geometry it is placed by, and the clock of a camera's scene, which
// getBuffer's timestamps follow. Plain records and one small interface; what makes frames of
// them lives in frames/.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessra::virtcam {

class PixelSource; // buffers.h

enum class PixelFormat { Argb32, Palette4, Palette1 };

// "argb32", "palette4" or "palette1", as the live view and the cost report name them.
const char *pixel_format_name(PixelFormat format);

struct PaletteEntry {
    uint8_t a = 0, r = 0, g = 0, b = 0;
    bool pixelate = false;
};

// One overlay as the service shows it on a stream. The camera publishes one per submission
// (and a new one, with the same pixels, when the overlay's properties or the stream's layout
// change) and never changes it afterwards.
struct OverlayImage {
    int width = 0;
    int height = 0;
    PixelFormat format = PixelFormat::Argb32;
    // The stream's "Q7ARGBSwap" layout: bytes A,R,G,B per pixel, the high nibble / the most
    // significant bit first. Without it: native little-endian ARGB32 words (bytes B,G,R,A,
    // premultiplied as cairo writes them), the low nibble / the least significant bit first.
    bool swapped = false;
    std::vector<uint8_t> pixels; // the last submitted buffer, exactly as submitted (no `source`)
    // Where the pixels are instead, read when first looked at (the camera's images).
    std::shared_ptr<const PixelSource> source;
    std::vector<PaletteEntry> palette; // palette in force for this overlay (palette formats)
    // Properties as the overlay service holds them: "Position", "AnchorPoint", "ZIndex",
    // "Reference", "Size", ... (CreateOverlay dictionary, updated by SetProperties).
    std::map<std::string, std::string> properties;
    uint64_t order = 0; // creation order; breaks ties of equal "ZIndex"
    uint64_t image = 0; // the camera's number of the submission (OverlayInfo::image)
    // A number no other image published by the camera had: what a frame's key counts.
    uint64_t revision = 0;

    // The pixels: `source`'s (read on first use, on the caller's thread), else `pixels`.
    const std::vector<uint8_t> &bytes() const;
};

struct StreamGeometry {
    int stream_id = 0;
    int width = 0; // the stream's resolution
    int height = 0;
    int source_width = 0; // the camera source's resolution ("Reference" "source")
    int source_height = 0;
};

// The timestamps handed out with getBuffer under a scene start here (1000 s, as without one)
// and add the presentation time of the scene's current frame.
inline constexpr int64_t kSceneTimeBaseUsec = 1000LL * 1000000LL;

// Where the scene stands: its current frame.
struct SceneClock {
    uint64_t number = 0;       // counts the frames shown from 1; 0 before the first
    int64_t pts_usec = 0;      // the frame's presentation time since the scene began
    int64_t duration_usec = 0; // how long it is shown (the source's frame duration)
};

// Where a camera's scene stands (a Scene of frames/ is one). Without one a camera's streams
// show the test pattern and getBuffer's timestamps follow the camera's own frame time.
class SceneTimeline {
public:
    virtual ~SceneTimeline() = default;
    // The current frame's number and time, without pixels. Any thread, cheap.
    virtual SceneClock clock() const = 0;
};

} // namespace tessra::virtcam
