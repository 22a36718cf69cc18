// SPDX-License-Identifier: MIT
// tessra-virtcam --compare and --write-reference: asks the running camera for a stream's
// composed frame and compares it with a reference PNG, or keeps it as the reference.
#include "frame_client.h"

#include "compose.h"
#include "control.h"
#include "frame_compare.h"
#include "glib_ptr.h"

#include <glib/gstdio.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace tessra::virtcam {

namespace {

// The D-Bus error name of a failed call, "" for a local error.
std::string remote_error(const ErrorPtr &err) {
    // The name survives only until g_dbus_error_strip_remote_error cuts it out of the message, so
    // callers that choose by name ask for it before stripping.
    CharPtr remote(g_dbus_error_get_remote_error(err.get()));
    return remote ? remote.get() : "";
}

// Says so when the error `name` means that nobody serves the camera's name on the bus.
bool said_no_camera(const std::string &name, const std::string &address) {
    // Other names return false with nothing printed, which leaves the message to the caller. On
    // true the message is out and the caller only has to fail.
    if (name != "org.freedesktop.DBus.Error.ServiceUnknown" &&
        name != "org.freedesktop.DBus.Error.NameHasNoOwner")
        return false;
    g_printerr("tessra-virtcam: no virtual camera on the bus at %s (nobody owns %s)\n",
               address.c_str(), kGraphicsBusName);
    return true;
}

// These become the exit status of the process, so scripts depend on the numbers. compare's result
// also steers the --wait loop, where only kExitDiffers asks for another try.
constexpr int kExitSame = 0;
constexpr int kExitDiffers = 1;
constexpr int kExitError = 2;
// The limit of a single D-Bus call. The deadlines of --wait and --wait-overlays are looked at
// between calls and do not cut a running call short.
constexpr int kCallTimeoutMs = 30000;
constexpr gulong kRetryUs = 50000; // between two looks of --wait and --wait-overlays

// A private directory for the frame the camera writes, removed with it.
class FrameDir {
public:
    // A constructor cannot return a failure, so an empty dir_ stands for it. Callers ask made()
    // before frame_path(), which would otherwise name /frame.png in the root folder.
    FrameDir() {
        CharPtr made(g_dir_make_tmp("tessra-frame-XXXXXX", nullptr));
        if (made)
            dir_ = made.get();
    }
    ~FrameDir() {
        if (dir_.empty())
            return;
        // The file goes first because g_rmdir removes only an empty directory. When the camera
        // never wrote a frame the unlink fails harmlessly and the directory is still removed.
        g_unlink(frame_path().c_str());
        g_rmdir(dir_.c_str());
    }
    // A copy would hold the same path, and whichever object died first would delete the frame
    // under the other.
    FrameDir(const FrameDir &) = delete;
    FrameDir &operator=(const FrameDir &) = delete;
    bool made() const { return !dir_.empty(); }
    std::string frame_path() const { return dir_ + "/frame.png"; }

private:
    std::string dir_;
};

// "STREAM_ID:PATH"; the path may hold colons of its own.
bool parse_target(const char *option, const std::string &text, int &stream, std::string &path) {
    // Splitting at the first colon keeps later ones in the path: "12:/tmp/a:b.png" gives stream 12
    // and "/tmp/a:b.png". An empty id as in ":x", an empty path as in "3:", a negative id and one
    // above INT_MAX are all refused, and the outputs are then left untouched.
    const size_t colon = text.find(':');
    gint64 value = 0;
    if (colon == std::string::npos || colon + 1 == text.size() ||
        !g_ascii_string_to_signed(text.substr(0, colon).c_str(), 10, 0, INT_MAX, &value, nullptr)) {
        g_printerr("tessra-virtcam: %s wants STREAM_ID:FILE, not \"%s\"\n", option, text.c_str());
        return false;
    }
    stream = static_cast<int>(value);
    path = text.substr(colon + 1);
    return true;
}

// Opens a connection of its own to `wanted`, or to the system bus when that is empty. `address`
// receives the address really used, so later messages can name the bus. On failure the reason is
// printed and the pointer is empty.
ObjectPtr<GDBusConnection> connect(const std::string &wanted, std::string &address) {
    address = wanted;
    ErrorPtr err;
    if (address.empty()) {
        CharPtr system(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, out(err)));
        if (!system) {
            g_printerr("tessra-virtcam: no system bus: %s\n", error_text(err));
            return ObjectPtr<GDBusConnection>();
        }
        address = system.get();
    }
    // MESSAGE_BUS_CONNECTION makes GLib introduce itself to the bus daemon and get a unique name;
    // without it, calls addressed to a bus name would not work. Unlike the shared connection of
    // g_bus_get, this one does not end the process when the bus goes away, so the calls return
    // errors that can be reported.
    ObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, out(err)));
    if (!connection)
        g_printerr("tessra-virtcam: cannot connect to the bus at %s: %s\n", address.c_str(),
                   error_text(err));
    return connection;
}

// Has the camera write the stream's frame to `path`; false with the reason printed.
bool fetch_frame(GDBusConnection *connection, const std::string &address, int stream,
                 const std::string &path) {
    ErrorPtr err;
    // The camera process itself opens `path`, so the path has to mean the same file to both sides;
    // the reply carries no pixels. NO_AUTO_START keeps the bus from launching a service just to
    // answer, so an absent camera is reported as absent. A reply of a type other than "()" counts
    // as a failure.
    VariantPtr reply(g_dbus_connection_call_sync(
        connection, kGraphicsBusName, kControlPath, kControlInterface, "WriteFrame",
        g_variant_new("(is)", stream, path.c_str()), G_VARIANT_TYPE("()"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, out(err)));
    if (reply)
        return true;
    // Taken before the strip further down, which removes the name from the error. The cases run
    // from the most specific to the general one, and only the general one shows the remote
    // message.
    const std::string name = remote_error(err);
    if (said_no_camera(name, address))
        return false;
    if (name == kErrorNoSuchStream)
        g_printerr("tessra-virtcam: the camera has no stream %d\n", stream);
    else if (name == "org.freedesktop.DBus.Error.UnknownMethod" ||
             name == "org.freedesktop.DBus.Error.UnknownObject")
        g_printerr("tessra-virtcam: the service on %s does not write frames (not a "
                   "tessra-virtcam, or an older one)\n",
                   kGraphicsBusName);
    else {
        g_dbus_error_strip_remote_error(err.get());
        g_printerr("tessra-virtcam: cannot get the frame of stream %d: %s\n", stream,
                   error_text(err));
    }
    return false;
}

std::string rgba_text(const Rgba &p) {
    return "rgba(" + std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b) +
           "," + std::to_string(p.a) + ")";
}

// With `quiet`, only the status: nothing printed or written unless it is an error.
int compare(const FrameClientOptions &o, int stream, const std::string &reference_path,
            const std::string &frame_path, bool quiet = false) {
    // Both pictures are loaded afresh on each call, so a retry sees the frame just fetched. An
    // unreadable file gives kExitError, which is distinct from a difference and is not retried.
    ErrorPtr err;
    SurfacePtr reference = load_png(reference_path, out(err));
    if (!reference) {
        g_printerr("tessra-virtcam: cannot read the reference %s: %s\n", reference_path.c_str(),
                   error_text(err));
        return kExitError;
    }
    SurfacePtr frame = load_png(frame_path, out(err));
    if (!frame) {
        g_printerr("tessra-virtcam: cannot read the camera's frame: %s\n", error_text(err));
        return kExitError;
    }
    const FrameComparison c = compare_frames(frame.get(), reference.get(), o.tolerance);
    // The size has to be asked as well as the count, because compare_frames leaves `differing` at
    // 0 when the sizes differ. The cast is sound because run_frame_client has refused a negative
    // max_differing. With max_differing 10, 10 differing pixels still match and 11 do not.
    if (quiet)
        return c.same_size() && c.differing <= static_cast<unsigned long long>(o.max_differing)
                   ? kExitSame
                   : kExitDiffers;
    int status = kExitSame;
    if (!c.same_size()) {
        printf("stream %d is %dx%d, but the reference %s is %dx%d: the sizes differ, no pixel "
               "was compared\n",
               stream, c.width, c.height, reference_path.c_str(), c.reference_width,
               c.reference_height);
        status = kExitDiffers;
    } else if (c.differing > static_cast<unsigned long long>(o.max_differing)) {
        printf("stream %d differs from %s: %llu of %llu pixels differ by more than %d in a "
               "channel (at most %lld may); the first at x=%d y=%d: frame %s, reference %s\n",
               stream, reference_path.c_str(), static_cast<unsigned long long>(c.differing),
               static_cast<unsigned long long>(c.pixels()), o.tolerance, o.max_differing, c.first_x,
               c.first_y, rgba_text(c.first_frame).c_str(), rgba_text(c.first_reference).c_str());
        status = kExitDiffers;
    } else {
        printf("stream %d matches %s: %llu of %llu pixels differ by more than %d in a channel "
               "(at most %lld may)\n",
               stream, reference_path.c_str(), static_cast<unsigned long long>(c.differing),
               static_cast<unsigned long long>(c.pixels()), o.tolerance, o.max_differing);
    }
    // Pushes the result out before anything below can write to stderr, which keeps the two in
    // order when stdout is buffered into a file or pipe.
    fflush(stdout);
    // A difference image only of frames of one size that differ: of another size, every
    // pixel would be marked.
    if (!o.diff_image.empty() && status == kExitDiffers && !c.same_size()) {
        printf("no difference image: the sizes differ\n");
    } else if (!o.diff_image.empty() && status == kExitDiffers) {
        SurfacePtr diff = difference_image(frame.get(), reference.get(), o.tolerance);
        // difference_image returns an empty pointer without setting an error, so an empty `err`
        // here means that its surface could not be made.
        if (!diff || !write_png(diff.get(), o.diff_image, out(err))) {
            g_printerr("tessra-virtcam: cannot write the difference image: %s\n",
                       err ? error_text(err) : "out of memory");
            return kExitError;
        }
        printf("wrote the difference image %s\n", o.diff_image.c_str());
    }
    return status;
}

// Copies the camera's PNG byte for byte, without decoding it, so the reference is exactly what
// WriteFrame produced.
int write_reference(int stream, const std::string &path, const std::string &frame_path) {
    ErrorPtr err;
    gchar *bytes = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(frame_path.c_str(), &bytes, &size, out(err))) {
        g_printerr("tessra-virtcam: cannot read the camera's frame: %s\n", error_text(err));
        return kExitError;
    }
    // Takes ownership at once, so each return below frees the buffer; `bytes` stays usable until
    // then.
    CharPtr owned(bytes);
    // g_file_set_contents names its temporary file in its error: say it with the file asked.
    CharPtr folder(g_path_get_dirname(path.c_str()));
    // For a bare file name such as "ref.png" the folder is ".", so the test holds for the current
    // directory too.
    if (!g_file_test(folder.get(), G_FILE_TEST_IS_DIR)) {
        g_printerr("tessra-virtcam: cannot write the reference %s: there is no folder %s\n",
                   path.c_str(), folder.get());
        return kExitError;
    }
    // GLib writes a temporary file and renames it over the target, so a write that fails partway
    // leaves an earlier reference intact.
    if (!g_file_set_contents(path.c_str(), bytes, static_cast<gssize>(size), out(err))) {
        g_printerr("tessra-virtcam: cannot write the reference %s: %s\n", path.c_str(),
                   error_text(err));
        return kExitError;
    }
    printf("wrote stream %d to %s\n", stream, path.c_str());
    return kExitSame;
}

} // namespace

int run_frame_client(const FrameClientOptions &o) {
    // Equal emptiness means that both options were given or neither was, and both cases are
    // refused. From here on exactly one is set, so `comparing` alone decides the path.
    if (o.compare.empty() == o.write_reference.empty()) {
        g_printerr("tessra-virtcam: give either --compare or --write-reference\n");
        return kExitError;
    }
    // compare relies on these ranges: a channel difference is at most 255, and max_differing is
    // cast to unsigned.
    if (o.tolerance < 0 || o.tolerance > 255 || o.max_differing < 0) {
        g_printerr("tessra-virtcam: --tolerance is 0 to 255, --max-differing 0 or more\n");
        return kExitError;
    }
    const bool comparing = !o.compare.empty();
    int stream = 0;
    std::string path;
    if (!parse_target(comparing ? "--compare" : "--write-reference",
                      comparing ? o.compare : o.write_reference, stream, path))
        return kExitError;

    std::string address;
    ObjectPtr<GDBusConnection> connection = connect(o.bus_address, address);
    if (!connection)
        return kExitError;
    // Lives until this function returns, so the frame file is there for each comparison and is
    // removed on every return path after it.
    FrameDir dir;
    if (!dir.made()) {
        g_printerr("tessra-virtcam: cannot make a temporary directory\n");
        return kExitError;
    }
    if (!fetch_frame(connection.get(), address, stream, dir.frame_path()))
        return kExitError;
    if (!comparing)
        return write_reference(stream, path, dir.frame_path());
    // With --wait, a differing frame is asked for again until it matches or the time is up;
    // only the last comparison is reported.
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(o.wait_s * 1e6);
    while (compare(o, stream, path, dir.frame_path(), true) == kExitDiffers &&
           g_get_monotonic_time() < deadline) {
        g_usleep(kRetryUs);
        if (!fetch_frame(connection.get(), address, stream, dir.frame_path()))
            return kExitError;
    }
    // The loop compares quietly, so this call does the reporting and writes the difference image.
    // It reads the file the loop looked at last and fetches no new frame.
    return compare(o, stream, path, dir.frame_path());
}

namespace {

// One "[STREAM_ID:]N" of --wait-overlays; stream -1 for the whole camera.
struct OverlayTarget {
    int stream = -1;
    long long count = 0;
};

// "2:3" gives stream 2 and count 3; "3" keeps stream -1 and count 3. A negative id is refused, so
// a user cannot type the -1 that means the whole camera. `target` is written only when both
// numbers are good.
bool parse_overlay_target(const std::string &text, OverlayTarget &target) {
    const size_t colon = text.find(':');
    gint64 stream = -1, count = 0;
    if (colon != std::string::npos &&
        !g_ascii_string_to_signed(text.substr(0, colon).c_str(), 10, 0, INT_MAX, &stream, nullptr))
        return false;
    const std::string n = colon == std::string::npos ? text : text.substr(colon + 1);
    if (!g_ascii_string_to_signed(n.c_str(), 10, 0, INT_MAX, &count, nullptr))
        return false;
    target.stream = static_cast<int>(stream);
    target.count = count;
    return true;
}

// The shown overlays per stream from ListOverlays; false with the reason printed.
bool shown_overlays(GDBusConnection *connection, const std::string &address,
                    std::map<int, long long> &shown) {
    ErrorPtr err;
    // The expected type is checked by GLib, so the unpacking below can rely on the tuple's layout.
    // The fields used here are the stream id first and the shown flag last.
    VariantPtr reply(g_dbus_connection_call_sync(
        connection, kGraphicsBusName, kControlPath, kControlInterface, "ListOverlays", nullptr,
        G_VARIANT_TYPE("(a(ioiib))"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
        out(err)));
    if (!reply) {
        if (!said_no_camera(remote_error(err), address))
            g_printerr("tessra-virtcam: cannot list the overlays: %s\n", error_text(err));
        return false;
    }
    // The polling loop passes the same map each time; without this the counts of successive looks
    // would add up.
    shown.clear();
    GVariantIter *iter = nullptr;
    g_variant_get(reply.get(), "(a(ioiib))", &iter);
    gint32 stream = 0, width = 0, height = 0;
    const gchar *path = nullptr;
    gboolean is_shown = FALSE;
    // The "&" borrows the path from the reply instead of copying it, so there is nothing to free
    // per entry and `path` is valid only while `reply` lives.
    while (g_variant_iter_next(iter, "(i&oiib)", &stream, &path, &width, &height, &is_shown)) {
        // Streams with no shown overlay get no entry, so readers of the map have to take a missing
        // id as 0.
        if (is_shown)
            ++shown[stream];
    }
    g_variant_iter_free(iter);
    return true;
}

// The camera's stream ids, from the first lines of ListStreams' blocks (each ends in its id);
// false with the reason printed.
bool stream_ids(GDBusConnection *connection, std::set<int> &ids) {
    ErrorPtr err;
    VariantPtr reply(g_dbus_connection_call_sync(
        connection, kGraphicsBusName, kControlPath, kControlInterface, "ListStreams", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, out(err)));
    if (!reply) {
        g_printerr("tessra-virtcam: cannot list the streams: %s\n", error_text(err));
        return false;
    }
    const gchar *text = nullptr;
    g_variant_get(reply.get(), "(&s)", &text);
    // `text` belongs to the reply, while the split makes copies of the lines, which StrvPtr frees.
    StrvPtr lines(g_strsplit(text, "\n", -1));
    for (gchar **line = lines.get(); *line; ++line) {
        const char *slash = strrchr(*line, '/');
        gint64 id = 0;
        // A block's other lines are skipped unless they too start with a slash and end in a
        // number. "/a/b/12" gives 12; "/a/b/x" and a lone "/" fail the number parse, which wants
        // the whole rest of the line to be a number.
        if (**line == '/' && slash &&
            g_ascii_string_to_signed(slash + 1, 10, G_MININT32, G_MAXINT32, &id, nullptr))
            ids.insert(static_cast<int>(id));
    }
    return true;
}

// True when every target is met by this one listing. Counts are minimums: with 2 shown on stream 0
// and 1 on stream 3, the target "3" is met by the total of 3, while "3:2" is not, as stream 3 has
// only 1. An empty target list is met at once.
bool reached(const std::vector<OverlayTarget> &targets, const std::map<int, long long> &shown) {
    long long total = 0;
    for (const auto &[stream, n] : shown)
        total += n;
    for (const OverlayTarget &t : targets) {
        const auto it = shown.find(t.stream);
        // The sign is tested first because -1 is no real stream. An id missing from the map counts
        // as 0, so "5:0" is met while stream 5 shows nothing.
        const long long have = t.stream < 0 ? total : it != shown.end() ? it->second : 0;
        if (have < t.count)
            return false;
    }
    return true;
}

std::string shown_text(const std::map<int, long long> &shown) {
    if (shown.empty())
        return "no overlay shown";
    std::string text;
    // The map is sorted by id, so the text is stable: 2 on stream 0 and 1 on stream 3 give "2 on
    // stream 0, 1 on stream 3 shown".
    for (const auto &[stream, n] : shown)
        text +=
            (text.empty() ? "" : ", ") + std::to_string(n) + " on stream " + std::to_string(stream);
    return text + " shown";
}

} // namespace

int run_overlay_wait(const FrameClientOptions &o) {
    // All options are parsed before the bus is touched, so a typing mistake is reported even when
    // no camera runs.
    std::vector<OverlayTarget> targets;
    for (const std::string &text : o.wait_overlays) {
        OverlayTarget t;
        if (!parse_overlay_target(text, t)) {
            g_printerr("tessra-virtcam: --wait-overlays wants N or STREAM_ID:N, not \"%s\"\n",
                       text.c_str());
            return kExitError;
        }
        targets.push_back(t);
    }
    // Written as a negation so that NaN, for which every comparison is false, is refused as well.
    if (!(o.timeout_s >= 0)) {
        g_printerr("tessra-virtcam: --timeout is a number of seconds, 0 or more\n");
        return kExitError;
    }
    std::string address;
    ObjectPtr<GDBusConnection> connection = connect(o.bus_address, address);
    if (!connection)
        return kExitError;
    // Set before the first calls, so the time they take counts towards the timeout.
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(o.timeout_s * 1e6);
    std::map<int, long long> shown;
    // The camera answers first (the overlays' list says when nobody serves), then a stream it
    // does not have is refused at once: no overlay can ever be shown there.
    if (!shown_overlays(connection.get(), address, shown))
        return kExitError;
    std::set<int> streams;
    if (!stream_ids(connection.get(), streams))
        return kExitError;
    for (const OverlayTarget &t : targets) {
        // Targets for the whole camera carry -1 and name no stream to look up. The ids are read
        // once, so a stream that goes away later is noticed only through its count.
        if (t.stream >= 0 && !streams.count(t.stream)) {
            g_printerr("tessra-virtcam: the camera has no stream %d\n", t.stream);
            return kExitError;
        }
    }
    // Each round lists, tests and only then looks at the clock, so a timeout of 0 still gets one
    // full look, and overlays found in the last listing count even if the time ran out during the
    // call.
    for (;;) {
        if (!shown_overlays(connection.get(), address, shown))
            return kExitError;
        if (reached(targets, shown)) {
            printf("%s\n", shown_text(shown).c_str());
            return kExitSame;
        }
        if (g_get_monotonic_time() >= deadline)
            break;
        g_usleep(kRetryUs);
    }
    // `shown` still holds the last listing, so the message tells how far the overlays got.
    printf("timed out after %g s: %s\n", o.timeout_s, shown_text(shown).c_str());
    return kExitDiffers;
}

} // namespace tessra::virtcam
