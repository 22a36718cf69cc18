// SPDX-License-Identifier: MIT
// The overlays' cost figures: the bookkeeping of each observation and the figures made of it.
#include "metrics.h"

#include "glib_ptr.h"

#include <jansson.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace tessra::virtcam {

// Counts what overlays do as buffers go out and come back, and turns the counts into cost figures
// and JSON. Each live overlay has a tracker that the event methods update under one mutex; removal
// freezes its figures into a bounded list, and calls are counted per client name in a bounded
// table. The time from handing out a handle to its submission is kept twice, in a histogram for
// the whole life and in a ring of recent samples for the window. Callers pass the time in
// microseconds, so all of them must use one clock.
const char kCostNote[] =
    "Measured by the virtual camera on this machine, not on a camera: a camera's cores are "
    "several times slower, so the same overlays cost several times more there. Compare "
    "figures taken on one machine with each other, not with a camera's.";

namespace {

constexpr double kStep = 1.05; // the histogram's buckets grow by 5 %

double ms(int64_t us) {
    return static_cast<double>(us) / 1000.0;
}

// The value at `fraction` (0..1] of `sorted` by nearest rank.
int64_t nearest_rank(const std::vector<int64_t> &sorted, double fraction) {
    if (sorted.empty())
        return 0;
    // Needs ascending input. Of five values, 0.5 gives ceil(2.5) = 3, the middle one, and 0.95
    // gives ceil(4.75) = 5, the last. The clamp keeps the index inside the vector whatever the
    // fraction.
    size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

// Calls (CreateOverlay, RemoveOverlay, SetProperties) come in bursts: an application makes its
// overlays when it starts and moves them on events. Their rates are taken over the time they
// cover, but over one window at least, so that the calls of a start do not read as a high rate
// (six overlays made in the first half second: 0.6 a second, not 12).
double call_rate(uint64_t calls, double seconds) {
    // The lower bound also keeps the divisor above zero for an overlay or client seen for no time
    // at all.
    const double over = std::max(seconds, static_cast<double>(kCostWindowUs) / 1e6);
    return static_cast<double>(calls) / over;
}

// Rounds to three decimals, so 12.34567 is written as 12.346 and anything under 0.0005 as 0.
json_t *real(double value) {
    return json_real(std::round(value * 1000.0) / 1000.0);
}

json_t *count(uint64_t value) {
    return json_integer(static_cast<json_int_t>(value));
}

// Without samples all the times are 0, so "samples" is what tells an overlay never measured from a
// very fast one.
json_t *render_json(const RenderStats &r) {
    json_t *o = json_object();
    json_object_set_new(o, "samples", count(r.samples));
    json_object_set_new(o, "median", real(r.median_ms));
    json_object_set_new(o, "p95", real(r.p95_ms));
    json_object_set_new(o, "max", real(r.max_ms));
    json_object_set_new(o, "mean", real(r.mean_ms));
    return o;
}

// Writes into the caller's object, so the same keys serve the whole life, at the overlay's top
// level, and the window, in its nested object. The submission count and the seconds are left to
// the caller.
void rate_json(json_t *o, const RateFigures &r) {
    json_object_set_new(o, "submissions_per_second", real(r.submissions_per_second));
    json_object_set_new(o, "frames_expected", real(r.frames_expected));
    json_object_set_new(o, "frames_missed", count(r.frames_missed));
    json_object_set_new(o, "missed_fraction", real(r.missed_fraction));
    json_object_set_new(o, "bytes_per_second", real(r.bytes_per_second));
}

// Text from the bus that is not UTF-8 goes in as "".
json_t *text(const std::string &value) {
    // json_string answers null for invalid UTF-8, and a null value would leave the key out of the
    // object; the empty string keeps it there.
    json_t *s = json_string(value.c_str());
    return s ? s : json_string("");
}

json_t *overlay_json(const OverlayCost &c) {
    json_t *o = json_object();
    json_object_set_new(o, "overlay_id", json_integer(c.overlay_id));
    json_object_set_new(o, "overlay", json_integer(c.number));
    json_object_set_new(o, "path", text(c.path));
    json_object_set_new(o, "client", text(c.client));
    json_object_set_new(o, "stream", json_integer(c.stream_id));
    json_object_set_new(o, "stream_fps", json_integer(c.fps));
    json_object_set_new(o, "width", json_integer(c.width));
    json_object_set_new(o, "height", json_integer(c.height));
    json_object_set_new(o, "format", json_string(pixel_format_name(c.format)));
    json_object_set_new(o, "alive", json_boolean(c.alive));
    json_object_set_new(o, "seconds", real(c.seconds));
    json_object_set_new(o, "buffers_handed_out", count(c.buffers_handed_out));
    json_object_set_new(o, "submissions", count(c.submissions));
    // These rates run from the first submission, while "seconds" above runs from creation. Created
    // at 0 s, first submitted at 5 s and read at 15 s with 11 submissions, an overlay shows 15
    // seconds but 10 / 10 = 1 submission a second.
    rate_json(o, c.total);
    json_object_set_new(o, "render_ms", render_json(c.render));
    json_object_set_new(o, "bytes_per_submission", real(c.bytes_per_submission));
    json_object_set_new(o, "bytes", count(c.bytes));
    json_object_set_new(o, "palette_changes", count(c.palette_changes));
    json_object_set_new(o, "palette_entries", count(c.palette_entries));
    json_object_set_new(o, "set_properties", count(c.set_properties));
    json_object_set_new(o, "moves", count(c.moves));
    json_object_set_new(o, "set_properties_per_second", real(c.set_properties_per_second));
    json_t *w = json_object();
    json_object_set_new(w, "seconds", real(c.window.seconds));
    json_object_set_new(w, "submissions", count(c.window.submissions));
    rate_json(w, c.window);
    json_object_set_new(w, "palette_changes", count(c.window.palette_changes));
    json_object_set_new(w, "render_ms", render_json(c.window_render));
    json_object_set_new(o, "window", w);
    return o;
}

json_t *client_json(const ClientCalls &c) {
    json_t *o = json_object();
    json_object_set_new(o, "name", text(c.name));
    json_object_set_new(o, "create_overlay", count(c.create_overlay));
    json_object_set_new(o, "remove_overlay", count(c.remove_overlay));
    json_object_set_new(o, "set_properties", count(c.set_properties));
    json_object_set_new(o, "seconds", real(c.seconds));
    json_object_set_new(o, "calls_per_second", real(c.calls_per_second));
    json_object_set_new(o, "create_remove_per_second", real(c.create_remove_per_second));
    return o;
}

void header_json(json_t *root) {
    json_object_set_new(root, "measured_on", json_string("this machine, not a camera"));
    json_object_set_new(root, "note", json_string(kCostNote));
    json_object_set_new(root, "window_seconds", json_integer(kCostWindowUs / 1000000));
}

std::string dump(const json_t *root, size_t flags) {
    // Twelve significant digits hide the binary tail of values that were rounded to three
    // decimals. If the dump fails the result is still a valid, empty object.
    CharPtr out(json_dumps(root, flags | JSON_PRESERVE_ORDER | JSON_REAL_PRECISION(12)));
    return out ? std::string(out.get()) + "\n" : "{}\n";
}

} // namespace

// The logarithm to base kStep, rounded down: 1000 us gives 141.58, so bucket 141. Values up to 1
// go to bucket 0 before the logarithm, which would be negative or undefined for them, and the last
// bucket takes everything too long for the others.
size_t Metrics::bucket_of(int64_t us) {
    if (us <= 1)
        return 0;
    const double b = std::floor(std::log(static_cast<double>(us)) / std::log(kStep));
    return std::min(static_cast<size_t>(b), kBuckets - 1);
}

// The geometric middle of the bucket, within about 2.5 % of the values between its bounds: bucket
// 141, where 1000 us lands, reads back as about 996 us.
double Metrics::bucket_value_us(size_t bucket) {
    return std::pow(kStep, static_cast<double>(bucket) + 0.5);
}

void Metrics::overlay_created(int id, const std::string &path, const std::string &client_name,
                              int stream_id, int fps, int width, int height, PixelFormat format,
                              size_t buffer_size, int64_t now_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto old = live_.find(id);
    // An id that is still live is retired first, so the earlier overlay keeps its figures and the
    // new one starts from an empty tracker.
    if (old != live_.end())
        retire(old, now_us);
    Tracker &t = live_[id];
    t.identity.overlay_id = id;
    t.identity.path = path;
    // The number has to fill the path's last segment: "/a/12" gives 12, while "/a/12b", "/a/-3"
    // and "/a/" give -1.
    const size_t slash = path.rfind('/');
    char *end = nullptr;
    const char *digits = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    const long number = std::strtol(digits, &end, 10);
    t.identity.number =
        *digits && !*end && number >= 0 && number <= INT_MAX ? static_cast<int>(number) : -1;
    t.identity.client = client_name;
    t.identity.stream_id = stream_id;
    t.identity.fps = fps;
    t.identity.width = width;
    t.identity.height = height;
    t.identity.format = format;
    t.identity.buffer_size = buffer_size;
    t.created_us = now_us;
    // Room for the full ring at once, so that submissions do not reallocate it while they hold the
    // lock.
    t.ring.reserve(kCostSamples);
    if (!client_name.empty())
        ++client(client_name, now_us).calls.create_overlay;
}

void Metrics::overlay_removed(int id, bool by_call, int64_t now_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = live_.find(id);
    if (it == live_.end())
        return;
    // Only a removal by call counts, and it counts for the client that created the overlay. This
    // has to come before retire(), which erases the tracker holding the name.
    if (by_call && !it->second.identity.client.empty())
        ++client(it->second.identity.client, now_us).calls.remove_overlay;
    retire(it, now_us);
}

// Each retire() erases the first entry, which ends the loop. No client is charged with a removal
// here.
void Metrics::all_overlays_removed(int64_t now_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!live_.empty())
        retire(live_.begin(), now_us);
}

// The call is charged to the client named here, who need not be the overlay's creator. For an
// unknown id nothing is counted, for the client neither.
void Metrics::properties_set(int id, const std::string &client_name, bool moved, int64_t now_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = live_.find(id);
    if (it == live_.end())
        return;
    ++it->second.set_properties;
    if (moved)
        ++it->second.moves;
    if (!client_name.empty())
        ++client(client_name, now_us).calls.set_properties;
}

// Notes when the handle went out; buffer_submitted() looks it up to get the render time.
void Metrics::buffer_handed_out(int id, int64_t handle, int64_t now_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = live_.find(id);
    if (it == live_.end())
        return;
    Tracker &t = it->second;
    ++t.handed_out;
    // A handle handed out again before it came back starts again; a full table forgets its
    // oldest entry.
    for (size_t i = 0; i < t.pending_count; ++i) {
        if (t.pending[i].first == handle) {
            t.pending[i].second = now_us;
            return;
        }
    }
    // The first pending_count entries are the ones in use, in the order they were added. Shifting
    // them down by one drops the first and frees the last slot for the new handle.
    if (t.pending_count == kPendingHandles) {
        std::move(t.pending.begin() + 1, t.pending.end(), t.pending.begin());
        --t.pending_count;
    }
    t.pending[t.pending_count++] = {handle, now_us};
}

void Metrics::buffer_submitted(int id, int64_t handle, size_t palette_entries, int64_t now_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = live_.find(id);
    if (it == live_.end())
        return;
    Tracker &t = it->second;
    Sample s;
    s.submitted_us = now_us;
    // Capped rather than cut to 32 bits, so that a huge count cannot wrap to 0 and pass for a
    // submission without a palette.
    s.palette_entries = static_cast<uint32_t>(std::min<size_t>(palette_entries, UINT32_MAX));
    // A handle that is not pending still counts as a submission below, but adds no render time.
    for (size_t i = 0; i < t.pending_count; ++i) {
        if (t.pending[i].first == handle) {
            // A negative render time means "not measured" further down, so a clock that stepped
            // back yields 0 instead.
            s.render_us = std::max<int64_t>(0, now_us - t.pending[i].second);
            // Closes the gap and keeps the order. With the entry gone, a second submission of the
            // handle is not timed against the same hand-out.
            std::move(t.pending.begin() + static_cast<ptrdiff_t>(i) + 1,
                      t.pending.begin() + static_cast<ptrdiff_t>(t.pending_count),
                      t.pending.begin() + static_cast<ptrdiff_t>(i));
            --t.pending_count;
            break;
        }
    }
    // The ring grows until it is full; by then ring_next has wrapped to 0, the oldest sample, and
    // from there on each submission overwrites the oldest and moves ring_next to the next oldest.
    // The readers rely on this to find where to start.
    if (t.ring.size() < kCostSamples)
        t.ring.push_back(s);
    else
        t.ring[t.ring_next] = s;
    t.ring_next = (t.ring_next + 1) % kCostSamples;
    // Negative until the first submission, which sets it once; the whole life's rates are measured
    // from it.
    if (t.first_submit_us < 0)
        t.first_submit_us = now_us;
    ++t.submissions;
    if (palette_entries > 0) {
        ++t.palette_changes;
        t.palette_entries += palette_entries;
    }
    if (s.render_us >= 0) {
        ++t.histogram[bucket_of(s.render_us)];
        ++t.render_samples;
        t.render_sum_us += static_cast<double>(s.render_us);
        t.render_max_us = std::max(t.render_max_us, s.render_us);
    }
}

// Takes no lock, so the caller must hold mutex_. For a retired overlay end_us is the time of its
// removal, and its window is then the last one before that.
OverlayCost Metrics::figures(const Tracker &t, int64_t end_us, bool alive) const {
    OverlayCost c = t.identity;
    c.alive = alive;
    c.seconds = std::max<double>(0, static_cast<double>(end_us - t.created_us) / 1e6);
    c.buffers_handed_out = t.handed_out;
    c.submissions = t.submissions;
    // Each submission is charged the full buffer size given at creation.
    c.bytes = t.submissions * c.buffer_size;
    c.bytes_per_submission = t.submissions > 0 ? static_cast<double>(c.buffer_size) : 0;
    c.palette_changes = t.palette_changes;
    c.palette_entries = t.palette_entries;
    c.set_properties = t.set_properties;
    c.moves = t.moves;
    c.set_properties_per_second = call_rate(t.set_properties, c.seconds);

    // Submissions against the frame rate over a span starting at its first submission.
    auto rate = [&](int64_t first_us, uint64_t submissions, uint64_t palette_changes) {
        RateFigures r;
        r.submissions = submissions;
        r.palette_changes = palette_changes;
        // Without a submission first_us is -1 and no time to measure from, so all figures stay 0.
        if (submissions == 0)
            return r;
        // The span ends at end_us and not at the last submission, so an overlay that stops
        // submitting shows a falling rate and more missed frames.
        r.seconds = std::max<double>(0, static_cast<double>(end_us - first_us) / 1e6);
        if (r.seconds <= 0)
            return r;
        // The first submission opens the span and is not counted in it. At 25 fps, 11 submissions
        // over 2 s make 10 / 2 = 5 a second; 50 frames were expected, 40 were missed, and the
        // fraction is 0.8.
        const double after_first = static_cast<double>(submissions - 1);
        r.submissions_per_second = after_first / r.seconds;
        r.frames_expected = r.seconds * c.fps;
        // Rounded down so that a frame still under way is not missed: 2.9 expected and 2 submitted
        // after the first leave none. More submissions than frames give a negative number, which
        // must become 0 before the unsigned cast.
        const double missed = std::floor(r.frames_expected) - after_first;
        r.frames_missed = missed > 0 ? static_cast<uint64_t>(missed) : 0;
        r.missed_fraction =
            r.frames_expected >= 1 ? static_cast<double>(r.frames_missed) / r.frames_expected : 0;
        r.bytes_per_second = after_first * static_cast<double>(c.buffer_size) / r.seconds;
        return r;
    };
    c.total = rate(t.first_submit_us, t.submissions, t.palette_changes);

    // The whole life's render times from the histogram; the maximum is exact.
    c.render.samples = t.render_samples;
    if (t.render_samples > 0) {
        c.render.max_ms = ms(t.render_max_us);
        c.render.mean_ms = t.render_sum_us / static_cast<double>(t.render_samples) / 1000.0;
        // Walks the buckets until their counts reach the rank: of 10 samples the median is the 5th
        // and p95 the 10th. The bucket's middle can lie above every real sample, so it is capped:
        // a maximum of 1030 us falls in bucket 142, whose middle is about 1046 us, and 1030 is
        // returned. max_ms must therefore be set before this is called.
        auto at = [&](double fraction) {
            uint64_t rank =
                static_cast<uint64_t>(std::ceil(fraction * static_cast<double>(t.render_samples)));
            rank = std::max<uint64_t>(rank, 1);
            uint64_t seen = 0;
            for (size_t b = 0; b < kBuckets; ++b) {
                seen += t.histogram[b];
                if (seen >= rank)
                    return std::min(bucket_value_us(b) / 1000.0, c.render.max_ms);
            }
            return c.render.max_ms;
        };
        c.render.median_ms = at(0.5);
        c.render.p95_ms = at(0.95);
    }

    // The window: the ring's samples of its last kCostWindowUs, exactly.
    std::vector<int64_t> renders;
    int64_t first_us = -1;
    uint64_t in_window = 0, palette_in_window = 0;
    const size_t n = t.ring.size();
    // Starts at the oldest sample, slot 0 while the ring is filling and ring_next once it is full.
    // The order matters, because first_us takes the first sample found in the window.
    const size_t oldest = n < kCostSamples ? 0 : t.ring_next;
    for (size_t k = 0; k < n; ++k) {
        const Sample &s = t.ring[(oldest + k) % n];
        // Both ends of the window are included. If more than kCostSamples submissions fall in it,
        // only the newest of them are seen, and the span then starts at the oldest one kept.
        if (s.submitted_us < end_us - kCostWindowUs || s.submitted_us > end_us)
            continue;
        if (first_us < 0)
            first_us = s.submitted_us;
        ++in_window;
        if (s.palette_entries > 0)
            ++palette_in_window;
        if (s.render_us >= 0)
            renders.push_back(s.render_us);
    }
    c.window = rate(first_us, in_window, palette_in_window);
    if (in_window == 0)
        c.window.seconds = 0;
    // nearest_rank() and back() below both need ascending order.
    std::sort(renders.begin(), renders.end());
    c.window_render.samples = renders.size();
    if (!renders.empty()) {
        double sum = 0;
        for (int64_t r : renders)
            sum += static_cast<double>(r);
        c.window_render.median_ms = ms(nearest_rank(renders, 0.5));
        c.window_render.p95_ms = ms(nearest_rank(renders, 0.95));
        c.window_render.max_ms = ms(renders.back());
        c.window_render.mean_ms = sum / static_cast<double>(renders.size()) / 1000.0;
    }
    return c;
}

void Metrics::client_left(const std::string &client_name, int64_t now_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = clients_.find(client_name);
    // Only the first notice of leaving counts, and the end is never put before the client's last
    // call, so its span cannot turn negative.
    if (it != clients_.end() && it->second.left_us < 0)
        it->second.left_us = std::max(now_us, it->second.last_us);
}

// The caller must hold mutex_ and must not use the iterator, or a reference to the tracker,
// afterwards. The figures are taken before the erase; past kRetiredOverlays the oldest record goes
// and only dropped_ still counts it.
void Metrics::retire(std::map<int, Tracker>::iterator it, int64_t now_us) {
    retired_.push_back(figures(it->second, now_us, false));
    live_.erase(it);
    while (retired_.size() > kRetiredOverlays) {
        retired_.pop_front();
        ++dropped_;
    }
}

// Finds or adds a client, with mutex_ held by the caller. The reference is for immediate use, as a
// later call may evict the entry.
Metrics::Client &Metrics::client(const std::string &name, int64_t now_us) {
    auto it = clients_.find(name);
    if (it == clients_.end()) {
        if (clients_.size() >= kClients) {
            // With the table full, a new name pushes out the client that has been silent longest,
            // along with its counts.
            auto idle = std::min_element(clients_.begin(), clients_.end(), [](auto &a, auto &b) {
                return a.second.last_us < b.second.last_us;
            });
            clients_.erase(idle);
        }
        it = clients_.emplace(name, Client()).first;
        it->second.calls.name = name;
        it->second.first_us = now_us;
    }
    it->second.last_us = now_us;
    // A call from a client that had left brings it back. first_us stays as it was, so the time it
    // was away counts in its rates.
    it->second.left_us = -1;
    return it->second;
}

// Live overlays come first, by id and computed for now_us, then the retired ones as they were
// frozen, earliest removal first.
std::vector<OverlayCost> Metrics::overlays(int64_t now_us) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<OverlayCost> out;
    out.reserve(live_.size() + retired_.size());
    for (const auto &[id, t] : live_)
        out.push_back(figures(t, now_us, true));
    out.insert(out.end(), retired_.begin(), retired_.end());
    return out;
}

// For callers that already hold mutex_, as live_json() does; clients() would lock it a second
// time, which std::mutex does not allow.
std::vector<ClientCalls> Metrics::clients_locked(int64_t now_us) const {
    std::vector<ClientCalls> out;
    for (const auto &[name, c] : clients_) {
        ClientCalls calls = c.calls;
        // Over the time since its first call (to when it left), not between its first and
        // last: a client that made six overlays in 20 ms at its start and nothing since
        // recreates none a second.
        const int64_t end_us = c.left_us >= 0 ? c.left_us : std::max(now_us, c.last_us);
        calls.seconds = static_cast<double>(end_us - c.first_us) / 1e6;
        const uint64_t recreations = calls.create_overlay + calls.remove_overlay;
        calls.calls_per_second = call_rate(recreations + calls.set_properties, calls.seconds);
        calls.create_remove_per_second = call_rate(recreations, calls.seconds);
        out.push_back(calls);
    }
    return out;
}

std::vector<ClientCalls> Metrics::clients(int64_t now_us) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_locked(now_us);
}

uint64_t Metrics::dropped_overlays() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

// Must be called without mutex_ held, since the calls below each take it. The JSON is made from
// copies, so events do not wait for it.
std::string Metrics::report_json(int64_t now_us) const {
    const std::vector<OverlayCost> costs = overlays(now_us);
    const std::vector<ClientCalls> calls = clients(now_us);
    JsonPtr root(json_object());
    json_object_set_new(root.get(), "report", json_string("tessra-virtcam overlay costs"));
    json_object_set_new(root.get(), "version", json_integer(1));
    header_json(root.get());
    // The root takes over the reference, but the pointer stays good for appending as long as the
    // root lives.
    json_t *list = json_array();
    json_object_set_new(root.get(), "overlays", list);
    for (const OverlayCost &c : costs)
        json_array_append_new(list, overlay_json(c));
    json_object_set_new(root.get(), "dropped_overlays", count(dropped_overlays()));
    json_t *clients_list = json_array();
    json_object_set_new(root.get(), "clients", clients_list);
    for (const ClientCalls &c : calls)
        json_array_append_new(clients_list, client_json(c));
    return dump(root.get(), JSON_INDENT(2));
}

std::string Metrics::live_json(int64_t now_us) const {
    JsonPtr root(json_object());
    header_json(root.get());
    json_t *map = json_object();
    json_object_set_new(root.get(), "overlays", map);
    // Held to the end, so that the overlays, their charts and the clients all show the same
    // moment.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &[id, t] : live_) {
        json_t *o = overlay_json(figures(t, now_us, true));
        json_t *chart = json_array();
        const size_t n = t.ring.size();
        const size_t oldest = n < kCostSamples ? 0 : t.ring_next;
        for (size_t k = 0; k < n; ++k) {
            const Sample &s = t.ring[(oldest + k) % n];
            // Submissions without a render time have nothing to plot.
            if (s.render_us < 0 || s.submitted_us < now_us - kCostWindowUs)
                continue;
            json_t *point = json_array();
            // Seconds relative to now, then milliseconds: 8000 us of rendering submitted 2.5 s ago
            // becomes [-2.5, 8.0].
            json_array_append_new(point, real(static_cast<double>(s.submitted_us - now_us) / 1e6));
            json_array_append_new(point, real(ms(s.render_us)));
            json_array_append_new(chart, point);
        }
        json_object_set_new(o, "chart", chart);
        json_object_set_new(map, std::to_string(id).c_str(), o);
    }
    // The clients by name, for what recreating its overlays costs each.
    json_t *clients_map = json_object();
    json_object_set_new(root.get(), "clients", clients_map);
    // A name that is not UTF-8 is left out (the value is released with the refusal).
    for (const ClientCalls &c : clients_locked(now_us))
        json_object_set_new(clients_map, c.name.c_str(), client_json(c));
    return dump(root.get(), JSON_COMPACT);
}

} // namespace tessra::virtcam
