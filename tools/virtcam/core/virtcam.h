// SPDX-License-Identifier: MIT
// The virtual camera: the graphics service ("com.vorn.Graphics2") and the overlay service
// ("com.vorn.Overlay2") played on a real D-Bus, with the command channel behind them, for
// developing and testing the client library without a camera.
//
// A VirtualCamera runs on a thread of its own with its own GMainContext and its own bus
// connection. Every public function may be called from any thread while it runs; the
// functions that change what the bus sees return once the change is done. start() and stop()
// are the exception: call them from one thread, with no other call running meanwhile.
#pragma once

#include "glib_ptr.h"
#include "image.h"
#include "services.h"

#include <cairo.h>
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessra::virtcam {

// The services' names as the library meets them (services.h), and the camera's own beside them.
inline constexpr const char *kGraphicsBusName = services::graphics_name;
inline constexpr const char *kOverlayBusName = services::overlay_name;
inline constexpr const char *kGraphicsPath = services::graphics_path;
inline constexpr const char *kGraphicsInterface = services::graphics_interface;
inline constexpr const char *kStreamManagerPath = services::stream_path;
inline constexpr const char *kStreamInterface = "com.vorn.Graphics2.Stream";
inline constexpr const char *kObjectManagerInterface = services::object_manager_interface;
inline constexpr const char *kFactoryPath = services::factory_path;
inline constexpr const char *kFactoryInterface = services::factory_interface;
inline constexpr const char *kOverlayPathPrefix = "/com/vorn/Overlay2/Overlay/";
inline constexpr const char *kOverlayInterface = services::overlay_interface;

// D-Bus error names the services answer with.
inline constexpr const char *kErrorNoSuchStream = services::error_no_such_stream;
inline constexpr const char *kErrorInvalidArgument = "com.vorn.Overlay2.Error.InvalidArgument";
inline constexpr const char *kErrorNoSuchOverlay = "com.vorn.Overlay2.Error.NoSuchOverlay";
inline constexpr const char *kErrorNoSuchCamera = "com.vorn.Graphics2.Error.NoSuchCamera";
inline constexpr const char *kErrorInjected = "org.freedesktop.DBus.Error.Failed";

// The "code" of an error reply on the command channel.
enum CommandErrorCode : int {
    kCodeMalformed = services::code_malformed,
    kCodeUnknownMethod = services::code_unknown_method,
    kCodeBadParams = services::code_bad_params,
    kCodeNoSuchOverlay = services::code_no_such_overlay,
    kCodeUnknownBuffer = services::code_unknown_buffer,
    kCodeNoBufferNow = services::code_no_buffer_now, // only when a test scripts it
    kCodeNoBufferYet = services::code_no_buffer_yet,
};

struct CameraConfig {
    int id = 1;
    std::string resolution = "1920x1080"; // the text "GetSourceResolution" answers
};

struct StreamConfig {
    int id = 0;
    std::string camera = "1"; // "1", "2", ... or "quad"
    int width = 1920;
    int height = 1080;
    int rotation = 0;
    std::string type = "h264"; // jpeg, h264, h265, ycbcr, vout, other
    int mirror = 0;
    bool swap = false; // "Q7ARGBSwap"
    int fps = 30;      // frames a second: the live view's and a recording's rate at most, and
                       // what an overlay's updates count against
};

struct Config {
    Config(); // the default camera, see default_*() below
    std::vector<CameraConfig> cameras;
    std::vector<StreamConfig> streams;
    std::vector<std::string> versions;
    std::vector<PaletteEntry> palette;
    // For long runs (benchmarks, soak tests): the record keeps at least the newest
    // `record_limit` events, submissions and property calls (as many of them as fit in
    // record_byte_limit, below), and never more than twice as many of each; 0 keeps
    // everything. Event::seq still counts every event.
    size_t record_limit = 0;
    // With a record_limit, the record is bounded in bytes too, by what clients sent. Each text
    // it keeps of a call or request (Event::parameters, text and method, Submission::request)
    // longer than `record_text_limit` bytes is kept as its first bytes and " … (N bytes in
    // all)"; a PropertiesCall keeps its entries in order while their keys and values fit in
    // that many bytes, and one last entry {"…", "N entries, M bytes in all"} for the rest.
    // Each of the three lists keeps at most `record_byte_limit` bytes of those texts
    // (record_bytes(): every text of an entry, the names and paths too), dropping its oldest
    // entries first; 0 for either leaves that bound out. The daemon's record thus holds at
    // most 3 MiB of text, about 4 kB a text, whatever its clients send. Without a
    // record_limit every text is kept whole. Submission::bytes do not count: they are bounded
    // by the overlay's size, and not kept at all without keep_submitted_pixels.
    size_t record_text_limit = 4096;
    size_t record_byte_limit = 1 << 20;
    // Whether a submission reads the buffer: without, its Submission carries no bytes and
    // the overlay keeps the image it showed before (compose() draws nothing new), so that a
    // submission costs the camera no more than its reply.
    bool read_submissions = true;
    // Whether each Submission of the record carries a copy of the submitted bytes, which the
    // overlay then shows (what the client writes into the buffer after submitting it is not
    // seen). Without (the daemon's way), a submission copies nothing: the overlay shows the
    // submitted buffer in place, read when a frame is composed, and copied only before the
    // client is handed that buffer again.
    bool keep_submitted_pixels = true;
    // Outside the "1.1" mode, hand out every buffer as a dma-buf of its memfd (made by the
    // kernel's udmabuf exporter), for a client that imports buffers into a GPU. The memfds
    // then grow to whole pages, and CreateOverlay fails where /dev/udmabuf cannot be opened.
    bool dmabuf = false;
};

// Camera 1 at 1920x1080 and camera 2 at 1280x720.
std::vector<CameraConfig> default_cameras();
// Stream 0: camera 1, 1920x1080 h264; 1: camera 1, 1280x720 jpeg; 2: camera 2, 640x480 h264
// with "Q7ARGBSwap"; 3: camera 1, 1920x1080 ycbcr.
std::vector<StreamConfig> default_streams();
// "1.0", "1.2".
std::vector<std::string> default_versions();
// 16 colours: 0 transparent, 1 black, 2 white, 3 red, 4 green, 5 blue, 6 yellow, 7 cyan,
// 8 magenta, 9 grey, 10 dark grey, 11 orange, 12 dark red, 13 dark green, 14 dark blue,
// 15 pixelate.
std::vector<PaletteEntry> default_palette();

// "WxH" with two positive decimal numbers and nothing else, as the services read sizes.
bool parse_size(const std::string &text, int &width, int &height);
// A decimal integer and nothing else.
bool parse_int(const std::string &text, long long &value);

// A failure for the next calls of one D-Bus method.
struct DbusFailure {
    enum class Kind {
        Error, // answered at once with `name` and `message`
        Hang,  // held, and answered with `name` and `message` after `hang_ms`
        Reply, // answered at once with the body `reply` and `fds` descriptors, whatever type the
               // method declares (a handle need not index the fd list)
    };
    Kind kind = Kind::Error;
    std::string name = kErrorInjected;
    std::string message = "Injected failure";
    int hang_ms = 120000;
    // Reply: the body as GVariant text, a tuple ("(handle 3,)", "('1920x1080',)", "(42,)", or
    // "()"), and the number of descriptors (empty memfds) in its fd list; 0 sends no list.
    std::string reply;
    int fds = 0;

    static DbusFailure replying(std::string body, int fds = 0);
};

// A replacement for the next replies to one command method.
struct CommandFailure {
    enum class Kind {
        ErrorObject,           // {"error":{"code":code,"message":message},"context":...}
        RawText,               // `raw` sent as it stands (plus a NUL when `raw_nul`)
        CloseBeforeDescriptor, // the socket is closed instead of answering
        CloseAfterDescriptor,  // the descriptor (if the request has one) is sent, then closed
        NoDescriptor,          // the normal reply without the descriptor ahead of it
        PipeDescriptor,        // a pipe's read end instead of the buffer's memfd
        ShortMemfd,            // a memfd of `short_size` bytes instead of the buffer's
        SplitReply,            // the normal reply in two writes, `split_at` bytes first; the
                               // second once the client has read the first, and
                               // `split_delay_ms` later
    };
    Kind kind = Kind::ErrorObject;
    int code = kCodeNoBufferNow;
    std::string message = "No buffer available";
    std::string raw;
    bool raw_nul = true;
    // ErrorObject and RawText for getBuffer in descriptor mode: whether a placeholder
    // descriptor still goes ahead of the reply, as it does for every getBuffer answer there.
    bool descriptor_first = true;
    size_t short_size = 0; // ShortMemfd: 0 means half the buffer
    size_t split_at = 0;   // SplitReply: 0 means half the reply
    int split_delay_ms = 20;

    static CommandFailure error(int code, std::string message);
    static CommandFailure raw_text(std::string bytes, bool nul = true);
    static CommandFailure of(Kind kind);
};

enum class EventKind { DbusCall, CommandRequest, Signal };

struct Event {
    EventKind kind = EventKind::DbusCall;
    uint64_t seq = 0;
    // DbusCall and Signal
    std::string sender; // the caller; for a signal, the camera's own unique name
    std::string object_path;
    std::string interface;
    std::string member;
    std::string parameters; // g_variant_print (with types)
    // CommandRequest
    int channel = -1;   // which served socket, counting from 1 in order of GetCommandChannel
    std::string text;   // the request exactly as received, without its NUL
    std::string method; // its "method" member, "" when it has none
};

struct Submission {
    int overlay_id = 0; // the service's id
    std::string object_path;
    int stream_id = -1;
    int64_t buffer = -1; // the handle as submitted (a number, or an offset under "1.1")
    std::vector<uint8_t> bytes;
    bool has_timestamp = false;
    int64_t sec = 0, usec = 0;
    std::map<int, PaletteEntry> palette; // the entries sent with it
    std::string request;                 // the request text
};

// One CreateOverlay or SetProperties dictionary, in the order received.
struct PropertiesCall {
    std::string method;      // "CreateOverlay" or "SetProperties"
    std::string object_path; // the overlay (for CreateOverlay: "" when it was refused)
    std::vector<std::pair<std::string, std::string>> entries;
};

struct OverlayInfo {
    int overlay_id = 0;
    std::string object_path;
    int stream_id = -1;
    int width = 0, height = 0;
    PixelFormat format = PixelFormat::Argb32;
    int buffers = 0;
    size_t buffer_size = 0;
    std::vector<std::pair<std::string, std::string>> properties; // creation order, merged
    bool shown = false;
    std::vector<uint8_t> pixels; // the shown image
    uint64_t image = 0;          // which submission is shown (0: none); new with every one
    std::vector<PaletteEntry> palette;
    uint64_t order = 0;
};

// What a stream's frame is made of as the camera shows it now (VirtualCamera::frame_inputs()):
// the images of its shown overlays, each the same object until its overlay changes.
struct FrameInputs {
    // The same text for every look at the same picture: the stream's layout, its scene and the
    // scene's frame number, and the revision of every image.
    std::string key;
    StreamGeometry geometry;
    int camera = 0;                             // the stream's camera, 0 for "quad"
    std::shared_ptr<const SceneTimeline> scene; // the camera's scene, null for the test pattern
    std::vector<std::shared_ptr<const OverlayImage>> images;
};

// More objects on the camera's connection, for a daemon's own interfaces (its control
// object). The camera calls attach() on its thread once its own objects are registered, before
// it owns the names, and detach() there when it stops, before it leaves the bus; calls to
// what attach() registered are then served on the camera's thread.
class Extension {
public:
    virtual ~Extension() = default;
    virtual bool attach(GDBusConnection *connection, GError **error) = 0;
    virtual void detach(GDBusConnection *connection) = 0;
};

class VirtualCamera {
public:
    explicit VirtualCamera(Config config = Config());
    ~VirtualCamera(); // stops
    VirtualCamera(const VirtualCamera &) = delete;
    VirtualCamera &operator=(const VirtualCamera &) = delete;

    // Connects to the bus at `bus_address`, registers the objects and owns both names.
    bool start(const std::string &bus_address, GError **error);
    // Answers held calls, closes every command socket, leaves the bus. Idempotent.
    void stop();
    bool running() const;
    std::string unique_name() const;

    // Streams. Adding a stream with an existing id replaces it. Each change emits
    // "InterfacesAdded" (or "InterfacesRemoved") unless `emit` is false.
    void add_stream(const StreamConfig &stream, bool emit = true);
    bool remove_stream(int stream_id, bool emit = true);
    // Puts any value under a property key of the stream (a null value removes the key;
    // a key not there is appended).
    bool set_stream_property(int stream_id, const std::string &key, GVariant *value,
                             bool emit = true);
    // Replaces the stream's whole "a{sa{sv}}" interfaces value (null: back to the stream's
    // own properties). Any variant is accepted and sent as it is, whatever its type.
    bool set_stream_interfaces(int stream_id, GVariant *interfaces, bool emit = true);
    // Emits any signal on the stream manager's object with any parameters.
    void emit_stream_signal(const std::string &member, GVariant *parameters);
    std::vector<StreamConfig> streams() const;

    // Cameras: the text "GetSourceResolution" answers for each.
    void set_source_resolution(int camera, int width, int height);
    void set_source_resolution(int camera, const std::string &text);
    void remove_camera(int camera);

    // The "apiVersions" list: strings, or any JSON array as text (e.g. `["1.0", 2]`).
    void set_versions(const std::vector<std::string> &versions);
    void set_versions_json(const std::string &json_array);
    // Whether the service currently hands out offsets in the device ("1.1").
    bool device_mode() const;

    // The default palette: entries 0..n-1, or any JSON value as text for "palette".
    void set_palette(const std::vector<PaletteEntry> &palette);
    void set_palette_json(const std::string &json_value);

    // The virtual frame time handed out with getBuffer: starts at sec/usec and advances
    // by `step_usec` with every timestamp handed out. Default: 1000 s, 0 us, 33333 us.
    void set_frame_time(int64_t sec, int64_t usec, int64_t step_usec = 33333);

    // Gives up "com.vorn.Graphics2", then "com.vorn.Overlay2" and returns once the bus has
    // confirmed. With `reset`, also does what a restarting service does: closes every
    // command socket and drops every overlay with its buffers.
    bool release_names(bool reset, GError **error);
    // Owns "com.vorn.Overlay2", then "com.vorn.Graphics2", and returns once confirmed.
    bool own_names(GError **error);
    // The same for one of the two names (kGraphicsBusName or kOverlayBusName), the other
    // staying as it is. With `reset`, also does what that one service does when it restarts:
    // the graphics service closes every command socket, the overlay service drops every
    // overlay with its buffers.
    bool release_name(const std::string &name, bool reset, GError **error);
    bool own_name(const std::string &name, GError **error);

    // Failures for the next `count` calls of a D-Bus method ("GetCommandChannel",
    // "GetSourceResolution", "OpenCameraDevice", "GetManagedObjects", "CreateOverlay",
    // "RemoveOverlay", "SetProperties", "Get", "GetAll"), or of a command method
    // ("getSupportedVersions", "getDefaultPalette", "getBuffer", "submitBuffer"; "*" for any).
    void fail_dbus(const std::string &member, int count, const DbusFailure &failure);
    void fail_command(const std::string &method, int count, const CommandFailure &failure);
    void clear_failures();

    // The record.
    std::vector<Event> events() const;
    std::vector<Event> dbus_calls(const std::string &member = "") const;
    std::vector<Event> requests(const std::string &method = "") const;
    std::vector<Submission> submissions() const;
    std::vector<PropertiesCall> property_calls() const;
    // The bytes of text the record keeps, its three lists together (see
    // Config::record_byte_limit).
    size_t record_bytes() const;
    // Every stream for -1; without `pixels`, OverlayInfo::pixels stays empty (and nothing of
    // the shown images is read).
    std::vector<OverlayInfo> overlays(int stream_id = -1, bool pixels = true) const;
    size_t open_channels() const;
    void clear_record();

    // Waiting, for a test whose library calls return before the camera has seen everything.
    bool wait_for_submissions(size_t count, int timeout_ms = 5000) const;
    bool wait_for_requests(const std::string &method, size_t count, int timeout_ms = 5000) const;
    bool wait_for_calls(const std::string &member, size_t count, int timeout_ms = 5000) const;
    // Runs `predicate` (which may call this object's getters) until it holds.
    bool wait_until(const std::function<bool()> &predicate, int timeout_ms = 5000) const;

    // What stream `stream_id`'s frame is made of now; false for an unknown stream. Under the
    // camera's lock, `will_read` (if given) says whether the caller will read the images'
    // pixels (it does not when it has the picture already); they are then kept for it even
    // if their buffers are handed out again before it reads them. It must not call the camera.
    bool frame_inputs(int stream_id, FrameInputs &inputs,
                      const std::function<bool(const FrameInputs &)> &will_read = nullptr) const;
    // Camera `camera`'s scene (null: the test pattern again): getBuffer's timestamps for
    // overlays on that camera's streams follow its clock, and frame_inputs() names it.
    void set_scene(int camera, std::shared_ptr<const SceneTimeline> scene);
    // The number of the scene frame a stream shows now; 0 for the test pattern.
    uint64_t scene_frame(int stream_id) const;
    // Before start(); `extension` must outlive the camera's run.
    void add_extension(Extension *extension);

    // The streams with their properties as text, one block per stream.
    std::string describe_streams() const;

    // What each overlay costs (see metrics.h), live and newly removed: as the report's JSON
    // (--report, GetReport), and as the live view's figures.
    std::string cost_report() const;
    std::string cost_figures_json() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tessra::virtcam
