// SPDX-License-Identifier: MIT
// The inside of VirtualCamera, shared by the files that make it up: virtcam.cpp (thread,
// scripting, record), dbus_services.cpp (the bus objects and names) and command_server.cpp
// (the command sockets).
//
// Threads: the D-Bus handlers, the socket handlers and the timers run on the camera's thread
// (the owner of `context`). Everything below `mutex` is guarded by it and may be read or
// changed from any thread; nothing is sent on the bus or a socket while it is held, except
// signal emission (which only queues).
#pragma once

#include "buffers.h"
#include "metrics.h"
#include "glib_ptr.h"
#include "virtcam.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessra::virtcam {

struct StreamState {
    StreamConfig config;
    // The properties of "com.vorn.Graphics2.Stream", in the order they are sent.
    std::vector<std::pair<std::string, VariantPtr>> properties;
    VariantPtr raw_interfaces; // a{sa{sv}} replacing the above when set
};

struct OverlayState {
    int id = 0; // the service's "OverlayId"
    std::string path;
    std::string creator; // the unique bus name that called CreateOverlay ("" without a bus)
    int stream_id = -1;
    int width = 0, height = 0;
    PixelFormat format = PixelFormat::Argb32;
    std::vector<std::pair<std::string, std::string>> properties;
    BufferRing ring;
    // Handles handed out and not yet submitted: handle -> (ring index, device mode).
    std::map<int64_t, std::pair<int, bool>> handed_out;
    std::vector<PaletteEntry> palette;
    bool shown = false;
    // The shown image, null before the first submission: published at each submission and
    // never changed; a new one with the same pixel source when the properties or the
    // stream's layout differ from it (Impl::current_image()). Its pixels stay in the ring's
    // buffer, read there when someone first looks (outside the lock), and copied only
    // before that buffer is handed out again (BufferRing::take_next()).
    std::shared_ptr<const OverlayImage> published;
    // The properties `published` was made from, as they were then.
    std::vector<std::pair<std::string, std::string>> published_properties;
    // Which submission is shown: a number no other image shown on the camera had (0: none).
    uint64_t image = 0;
    uint64_t order = 0;
    guint registration = 0;            // com.vorn.Overlay2.Overlay
    guint properties_registration = 0; // org.freedesktop.DBus.Properties
};

// A piece of what a command channel sends, waiting for its socket (command_server.cpp).
struct OutPiece {
    std::string bytes;   // what is left of it to send
    UniqueFd descriptor; // goes with the piece's first byte; closed here once sent
    bool close = false;  // the channel closes when the queue comes to this
    // A scripted split reply's second part: sent once the client has read everything before
    // it (or after 10 s), `after_read_ms` later; -1 for any other piece.
    int after_read_ms = -1;
};

struct Channel {
    VirtualCamera::Impl *impl = nullptr;
    int id = 0;
    UniqueFd fd; // non-blocking
    SourcePtr source;
    std::string input;  // bytes received after the last NUL
    std::string client; // the unique bus name that called GetCommandChannel
    // What the socket has not taken yet, in order, and its size (bounded: command_server.cpp).
    std::deque<OutPiece> output;
    size_t queued_bytes = 0, queued_descriptors = 0;
    SourcePtr writable;   // while the socket is full
    bool closing = false; // a close is queued: no request is read any more
};

struct HeldCall {
    uint64_t id = 0;
    ObjectPtr<GDBusMethodInvocation> invocation;
    std::string name, message;
    SourcePtr timer;
};

struct VirtualCamera::Impl {
    explicit Impl(Config config);
    VirtualCamera *owner = nullptr;

    // --- thread (set up by start, torn down by stop; touched only by start/stop) ---
    MainContextPtr context;
    MainLoopPtr loop;
    std::thread thread;
    ObjectPtr<GDBusConnection> connection; // the camera's own connection
    NodeInfoPtr graphics_info, stream_info, factory_info, overlay_info;
    guint graphics_reg = 0, stream_reg = 0, factory_reg = 0;
    std::vector<Extension *> extensions;
    size_t attached = 0; // how many of `extensions` attach() took, detached in reverse
    bool names_owned = false;

    // Runs `fn` on the camera's thread and waits for it (at once when called there, or when
    // the thread does not run).
    void run_on_thread(const std::function<void()> &fn);
    // At the end of the camera's thread, with the connection closed: drops it and runs what
    // the bus still hands the context until the connection is gone.
    void let_go_of_connection();
    // The jobs of run_on_thread() waiting for the camera's thread, under a lock of their own
    // made before the thread starts: a hand-over ThreadSanitizer sees, which GLib's own through
    // the main context is not.
    struct Job {
        const std::function<void()> *fn = nullptr;
        bool done = false;
    };
    std::mutex jobs_mutex;
    std::condition_variable jobs_done;
    std::deque<Job *> jobs;
    bool on_camera_thread() const;

    // --- state, guarded by `mutex` ---
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    uint64_t generation = 0; // bumped (with a notify) on every change worth waiting for
    std::string unique_name;

    std::map<int, std::string> cameras; // camera -> the resolution text
    std::map<int, StreamState> streams;
    std::string versions_json;
    std::string palette_json;
    std::vector<PaletteEntry> palette;
    int64_t frame_sec = 1000, frame_usec = 0, frame_step = 33333;
    // camera -> its scene, if not the pattern
    std::map<int, std::shared_ptr<const SceneTimeline>> scenes;

    std::map<int, std::unique_ptr<OverlayState>> overlays; // by service id
    int next_overlay = 1;
    uint64_t next_order = 1;
    uint64_t next_image = 1;    // OverlayState::image
    uint64_t next_revision = 1; // OverlayImage::revision
    CameraDevice device;
    bool dmabuf = false; // Config::dmabuf

    std::map<int, std::unique_ptr<Channel>> channels;
    int next_channel = 1;

    // The unique names of the clients that created an overlay or opened a channel, each
    // watched on the bus (camera thread only, not under `mutex`): when one goes away, its
    // overlays are removed and its channels closed, as a service on a camera does.
    std::map<std::string, guint> client_watches;

    std::map<std::string, std::deque<DbusFailure>> dbus_failures;
    std::map<std::string, std::deque<CommandFailure>> command_failures;
    std::map<uint64_t, std::unique_ptr<HeldCall>> held_calls;
    uint64_t next_held = 1;

    // What each overlay costs: observed by the command and bus handlers, locked on its own.
    Metrics metrics;

    std::vector<Event> events;
    uint64_t next_seq = 1;
    std::vector<Submission> submissions;
    std::vector<PropertiesCall> property_calls;
    size_t record_limit = 0;      // Config::record_limit
    size_t record_text_limit = 0; // Config::record_text_limit; 0 without a record_limit
    size_t record_byte_limit = 0; // Config::record_byte_limit; 0 without a record_limit
    // The bytes of text each list holds (see record_size() in virtcam.cpp).
    size_t event_bytes = 0, submission_bytes = 0, property_bytes = 0;
    bool read_submissions = true;      // Config::read_submissions
    bool keep_submitted_pixels = true; // Config::keep_submitted_pixels
    // Publishes a new image of `overlay` with the pixels of `pixels`: its metadata as it is
    // now, with the stream's layout. With `mutex` held.
    void publish(OverlayState &overlay, std::shared_ptr<const PixelSource> pixels);
    // The shown image of `overlay`, published again (same pixels) if its properties or the
    // stream's layout differ from it now; null when nothing is shown. With `mutex` held.
    std::shared_ptr<const OverlayImage> current_image(OverlayState &overlay);

    // --- what frames are made of (virtcam.cpp), with `mutex` held ---
    FrameInputs frame_inputs(const StreamState &stream);
    // Everything the stream's composed frame depends on, as bytes to compare; with `mutex`
    // held. Cheap: each image enters by its revision, which every change of it renews.
    std::string frame_key(const StreamState &stream,
                          const std::vector<std::shared_ptr<const OverlayImage>> &images) const;
    // The scene's frame number for the stream: the background the overlays are drawn on
    // (the test pattern, which never changes: 0).
    uint64_t scene_frame(const StreamState &stream) const;

    void bump(); // with `mutex` held
    // The record, with `mutex` held: each adds an entry with its texts cut to
    // record_text_limit and trims the lists to their limits. Every D-Bus call and command
    // request passes record_event() before its handler adds to the other lists.
    void record_event(Event event);
    void record_submission(Submission submission);
    // Returns the call's index in `property_calls`, valid until the next entry is recorded.
    size_t record_properties(PropertiesCall call);
    // Sets the object path of a recorded CreateOverlay once the overlay is made.
    void record_created_path(size_t index, const std::string &path);

    // --- streams (virtcam.cpp) ---
    static StreamState make_stream(const StreamConfig &config);
    // The stream's "a{sa{sv}}" value (new reference); with `mutex` held.
    GVariant *stream_interfaces(const StreamState &stream) const;
    static std::string stream_path(int stream_id);
    StreamGeometry stream_geometry(const StreamState &stream) const;
    int stream_camera(const StreamState &stream) const; // 0 for "quad"
    std::shared_ptr<const SceneTimeline> stream_scene(const StreamState &stream) const; // or null
    bool stream_swapped(const StreamState &stream) const;
    bool device_mode_locked() const;

    // --- the bus (dbus_services.cpp) ---
    bool register_objects(GError **error);
    void unregister_objects();
    bool request_names(GError **error);
    bool release_bus_names(GError **error);
    bool request_name(const char *name, GError **error);
    bool release_bus_name(const char *name, GError **error);
    void emit_signal(const char *path, const char *interface, const char *member,
                     GVariant *parameters);
    void emit_stream_added(int stream_id);
    void emit_stream_removed(int stream_id);
    // Records the call and applies a scripted failure; false when the call is answered.
    bool begin_call(GDBusMethodInvocation *invocation);
    void answer_held_calls();
    void drop_overlays(); // unregisters and forgets every overlay; camera thread
    // Watches `name` (a unique name; "" is ignored) unless it is watched already; camera thread.
    void watch_client(const std::string &name);
    // What a client's going away does: its overlays removed, its channels closed; camera thread.
    void client_vanished(std::string name); // a copy: the watch that reports it goes
    void unwatch_clients();                 // camera thread

    // --- command sockets (command_server.cpp) ---
    // A new channel served here; its other end for the caller. Camera thread.
    UniqueFd open_channel(const std::string &client, GError **error);
    void close_channel(int id);
    void close_channels();
};

} // namespace tessra::virtcam
