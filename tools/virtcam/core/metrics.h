// SPDX-License-Identifier: MIT
// What each overlay costs, as the virtual camera sees it: the time from getBuffer to
// submitBuffer (the application's render plus the library's work), submissions against the
// stream's frame rate, bytes, palette changes, and the D-Bus calls that recreate or move it.
//
// Every observation is handed the time it was made (microseconds of the monotonic clock), so
// that the figures can be checked with times of a test's choosing. The bookkeeping is bounded:
// per overlay a ring of the newest kCostSamples submissions and a histogram of fixed size,
// at most kRetiredOverlays removed overlays (their figures frozen when they went) and
// kClients clients. In the steady state an observation allocates nothing.
//
// Thread-safe: a Metrics object has a lock of its own, taken alone (never while calling out).
#pragma once

#include "image.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tessra::virtcam {

inline constexpr int64_t kCostWindowUs = 10 * 1000000; // the sliding window
inline constexpr size_t kCostSamples = 1024;           // newest submissions kept per overlay
inline constexpr size_t kRetiredOverlays = 64;         // removed overlays still reported
inline constexpr size_t kClients = 64;                 // clients still reported
inline constexpr size_t kPendingHandles = 64;          // buffers handed out and not submitted

// The note every report and the live view carry.
extern const char kCostNote[];

// Render times in milliseconds; all 0 when `samples` is 0.
struct RenderStats {
    uint64_t samples = 0;
    double median_ms = 0, p95_ms = 0, max_ms = 0, mean_ms = 0;
};

// Submissions against the stream's frame rate over a span of time. The span starts at the
// first submission within it, so `frames_expected` is span * fps and the submissions
// counted are those after that first one.
struct RateFigures {
    double seconds = 0;
    uint64_t submissions = 0;
    double submissions_per_second = 0;
    double frames_expected = 0;
    uint64_t frames_missed = 0;
    double missed_fraction = 0; // frames_missed / frames_expected, 0 without a span
    double bytes_per_second = 0;
    uint64_t palette_changes = 0;
};

struct OverlayCost {
    int overlay_id = 0; // the service's "OverlayId"
    int number = -1;    // the number ending its path, as ListOverlays lists it (-1: none)
    std::string path;
    std::string client;
    int stream_id = -1;
    int fps = 0;
    int width = 0, height = 0;
    PixelFormat format = PixelFormat::Argb32;
    size_t buffer_size = 0;
    bool alive = true;
    double seconds = 0; // from CreateOverlay to now, or to its removal

    uint64_t buffers_handed_out = 0;
    uint64_t submissions = 0;
    RateFigures total;  // from the first submission to now (or the removal)
    RenderStats render; // every submission (median and p95 within 5 %; max exact)
    RateFigures window; // the last kCostWindowUs of the above
    RenderStats window_render;
    uint64_t bytes = 0;
    double bytes_per_submission = 0;
    uint64_t palette_changes = 0; // submissions that carried palette entries
    uint64_t palette_entries = 0; // entries they carried
    uint64_t set_properties = 0;
    uint64_t moves = 0;                   // SetProperties with a "Position"
    double set_properties_per_second = 0; // over `seconds`, and over kCostWindowUs at least
};

struct ClientCalls {
    std::string name;
    uint64_t create_overlay = 0, remove_overlay = 0, set_properties = 0;
    double seconds = 0; // from its first call to now, or to when it left
    // Over `seconds`, and over kCostWindowUs at least: the calls of a start are no rate.
    double calls_per_second = 0;
    double create_remove_per_second = 0; // CreateOverlay and RemoveOverlay: recreations
};

class Metrics {
public:
    Metrics() = default;
    Metrics(const Metrics &) = delete;
    Metrics &operator=(const Metrics &) = delete;

    // The overlay service made overlay `id` (its "OverlayId") for `client`.
    void overlay_created(int id, const std::string &path, const std::string &client, int stream_id,
                         int fps, int width, int height, PixelFormat format, size_t buffer_size,
                         int64_t now_us);
    // Gone by RemoveOverlay (`by_call`, counted for its client) or with its client or service.
    void overlay_removed(int id, bool by_call, int64_t now_us);
    void all_overlays_removed(int64_t now_us);
    // The client left the bus: its call rates stay as they were then.
    void client_left(const std::string &client_name, int64_t now_us);
    void properties_set(int id, const std::string &client, bool moved, int64_t now_us);

    void buffer_handed_out(int id, int64_t handle, int64_t now_us);
    void buffer_submitted(int id, int64_t handle, size_t palette_entries, int64_t now_us);

    // Live overlays in ascending ids, then the removed ones, oldest first.
    std::vector<OverlayCost> overlays(int64_t now_us) const;
    std::vector<ClientCalls> clients(int64_t now_us) const;
    uint64_t dropped_overlays() const; // removed ones no longer reported

    // The report (see docs/virtual-camera.md for its members).
    std::string report_json(int64_t now_us) const;
    // The live view's figures: every live overlay's, with its render times of the window as
    // [seconds before now, milliseconds] pairs, keyed by its id.
    std::string live_json(int64_t now_us) const;

    // Renders a histogram bucket of `us` microseconds and back (exposed for its test).
    static size_t bucket_of(int64_t us);
    static double bucket_value_us(size_t bucket);
    static constexpr size_t kBuckets = 420; // 1 us to about 13 minutes in 5 % steps

private:
    struct Sample {
        int64_t submitted_us = 0;
        int64_t render_us = -1; // -1: submitted without a getBuffer seen
        uint32_t palette_entries = 0;
    };
    struct Tracker {
        OverlayCost identity; // the fixed members; the figures are made by figures()
        int64_t created_us = 0;
        int64_t first_submit_us = -1;
        std::vector<Sample> ring; // kCostSamples, reserved once
        size_t ring_next = 0;     // where the next sample goes
        std::array<std::pair<int64_t, int64_t>, kPendingHandles> pending{}; // handle, time
        size_t pending_count = 0;
        std::array<uint32_t, kBuckets> histogram{};
        uint64_t render_samples = 0;
        double render_sum_us = 0;
        int64_t render_max_us = 0;
        uint64_t handed_out = 0, submissions = 0, palette_changes = 0, palette_entries = 0;
        uint64_t set_properties = 0, moves = 0;
    };
    struct Client {
        ClientCalls calls;
        int64_t first_us = 0, last_us = 0;
        int64_t left_us = -1; // when it left the bus; -1 while it is there
    };

    OverlayCost figures(const Tracker &t, int64_t end_us, bool alive) const;
    std::vector<ClientCalls> clients_locked(int64_t now_us) const;
    void retire(std::map<int, Tracker>::iterator it, int64_t now_us);
    Client &client(const std::string &name, int64_t now_us);

    mutable std::mutex mutex_;
    std::map<int, Tracker> live_;
    std::deque<OverlayCost> retired_;
    uint64_t dropped_ = 0;
    std::map<std::string, Client> clients_;
};

} // namespace tessra::virtcam
