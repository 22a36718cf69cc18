// SPDX-License-Identifier: MIT
#include "daemon_config.h"

#include "glib_ptr.h"

#include <algorithm>
#include <climits>
#include <iterator>

namespace tessra::virtcam {

namespace {

// Turns text from options and from a key file into the daemon's Config. Small helpers split and
// convert fields, the parse_ functions check one camera, stream, version list or palette entry
// each, and read_groups rebuilds the file's camera and stream groups as option text so that both
// sources pass the same checks. The parsers write their result only after the whole text has
// passed, and load_config_file does the same for a whole file by working on a copy. Failures
// return false with a GError set, which this helper does in a single return statement.
bool fail(GError **error, const std::string &message) {
    g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, message.c_str());
    return false;
}

bool to_int(const std::string &text, int &value) {
    long long v = 0;
    // The range is checked on the wider type before narrowing, so 2147483648 is refused instead of
    // wrapping to a negative int.
    if (!parse_int(text, v) || v < INT_MIN || v > INT_MAX)
        return false;
    value = static_cast<int>(v);
    return true;
}

// Only these six lower-case words count; anything else, an empty string included, returns false
// and leaves `value` alone.
bool to_bool(const std::string &text, bool &value) {
    if (text == "true" || text == "1" || text == "yes") {
        value = true;
        return true;
    }
    if (text == "false" || text == "0" || text == "no") {
        value = false;
        return true;
    }
    return false;
}

std::vector<std::string> split(const std::string &text, const char *separators) {
    // Empty fields are kept, so positions stay fixed: "1::x" gives "1", "" and "x". An empty text
    // gives no fields at all.
    StrvPtr parts(g_strsplit_set(text.c_str(), separators, -1));
    std::vector<std::string> out;
    // g_strstrip trims in place and returns the same pointer, so `parts` still owns and frees each
    // string.
    for (gchar **p = parts.get(); *p; ++p)
        out.emplace_back(g_strstrip(*p));
    return out;
}

std::string group_key(GKeyFile *file, const char *group, const char *key) {
    // The lookup error is dropped on purpose: a missing key and an empty value both come back as
    // an empty string, and callers treat them alike.
    CharPtr value(g_key_file_get_value(file, group, key, nullptr));
    return value ? std::string(value.get()) : std::string();
}

} // namespace

// Replaces the whole entry with the same id, in its old position, or appends a new one, so ids
// stay unique as long as cameras are added through here.
void set_camera(Config &config, const CameraConfig &camera) {
    for (CameraConfig &c : config.cameras) {
        if (c.id == camera.id) {
            c = camera;
            return;
        }
    }
    config.cameras.push_back(camera);
}

// The size is kept as text and parsed anew on each call. An unknown camera returns false without
// touching `width` or `height`.
bool camera_size(const Config &config, int camera, int &width, int &height) {
    for (const CameraConfig &c : config.cameras)
        if (c.id == camera)
            return parse_size(c.resolution, width, height);
    return false;
}

// `index` must not be negative, since it is cast to an unsigned size; read_groups allows 0 to 255.
// The palette grows as needed: index 3 on an empty palette makes four entries, with 0 to 2 left at
// their defaults.
void set_palette_entry(Config &config, int index, const PaletteEntry &entry) {
    if (static_cast<size_t>(index) >= config.palette.size())
        config.palette.resize(static_cast<size_t>(index) + 1);
    config.palette[static_cast<size_t>(index)] = entry;
}

bool parse_camera_option(const std::string &text, CameraConfig &camera, GError **error) {
    const size_t eq = text.find('=');
    // The width and height serve only to check the text. "2=1280x720" gives id 2 and the
    // resolution "1280x720", stored as written.
    int id = 0, w = 0, h = 0;
    if (eq == std::string::npos || !to_int(text.substr(0, eq), id) ||
        !parse_size(text.substr(eq + 1), w, h))
        return fail(error, "Bad camera \"" + text + "\": expected N=WIDTHxHEIGHT");
    camera.id = id;
    camera.resolution = text.substr(eq + 1);
    return true;
}

bool parse_stream_option(const std::string &text, StreamConfig &stream, GError **error) {
    const std::vector<std::string> f = split(text, ":");
    // Filled separately and copied to `stream` at the end, so a refused text leaves the caller's
    // value as it was.
    StreamConfig s;
    const std::string usage =
        "Bad stream \"" + text +
        "\": expected ID:CAMERA:WIDTHxHEIGHT[@FPS]:TYPE[:ROTATION[:MIRROR[:SWAP]]]";
    // Four fields are required and three optional. "3:1:1280x720@30:h264:90" gives five: id 3,
    // camera "1", the size with its rate, the type and rotation 90.
    if (f.size() < 4 || f.size() > 7 || !to_int(f[0], s.id) || f[1].empty() || f[3].empty())
        return fail(error, usage);
    // In "1280x720@30" the @ is at 8, so the size is the first eight characters and the rate is
    // what follows. Without an @, substr takes the whole field and `fps` keeps its default.
    const size_t at = f[2].find('@');
    if (!parse_size(f[2].substr(0, at), s.width, s.height))
        return fail(error, usage);
    if (s.width > kMaxStreamSide || s.height > kMaxStreamSide)
        return fail(error, "Bad stream \"" + text + "\": " + std::to_string(s.width) + "x" +
                               std::to_string(s.height) + " is larger than the camera composes (" +
                               std::to_string(kMaxStreamSide) + " pixels a side at most)");
    if (at != std::string::npos &&
        (!to_int(f[2].substr(at + 1), s.fps) || s.fps < 1 || s.fps > kMaxStreamFps))
        return fail(error, "Bad stream \"" + text + "\": the frame rate after @ is 1 to " +
                               std::to_string(kMaxStreamFps) + " frames a second");
    s.camera = f[1];
    s.type = f[3];
    static const char *const kTypes[] = {"jpeg", "h264", "h265", "ycbcr", "vout", "other"};
    if (std::find(std::begin(kTypes), std::end(kTypes), s.type) == std::end(kTypes))
        return fail(error, "Bad stream \"" + text + "\": unknown type \"" + s.type +
                               "\" (jpeg, h264, h265, ycbcr, vout or other)");
    // Each optional field is read only if the count shows it is there; those left out keep the
    // StreamConfig defaults.
    if ((f.size() > 4 && !to_int(f[4], s.rotation)) || (f.size() > 5 && !to_int(f[5], s.mirror)) ||
        (f.size() > 6 && !to_bool(f[6], s.swap)))
        return fail(error, usage);
    stream = s;
    return true;
}

std::vector<std::string> parse_versions_list(const std::string &text) {
    std::vector<std::string> out;
    // Empty items are dropped, so "1.0, ;1.2" gives just "1.0" and "1.2". The names themselves are
    // not checked here; parse_versions_option does that.
    for (const std::string &v : split(text, ",;")) {
        if (!v.empty())
            out.push_back(v);
    }
    return out;
}

bool parse_versions_option(const std::string &text, std::vector<std::string> &versions,
                           GError **error) {
    std::vector<std::string> out = parse_versions_list(text);
    if (out.empty())
        return fail(error, "Bad versions \"" + text + "\": expected a list such as 1.0,1.2");
    // One unknown version refuses the whole list, and `versions` then keeps its earlier content.
    for (const std::string &v : out) {
        if (v != "1.0" && v != "1.1" && v != "1.2")
            return fail(error, "Bad versions \"" + text + "\": the protocol has no version \"" + v +
                                   "\" (1.0, 1.1 and 1.2)");
    }
    versions = std::move(out);
    return true;
}

bool parse_palette_text(const std::string &text, PaletteEntry &entry, GError **error) {
    const std::vector<std::string> f = split(text, ",");
    int v[4] = {0, 0, 0, 0};
    // A fifth field may only be the word "pixelate", so its presence alone sets the flag further
    // down.
    bool ok = f.size() == 4 || (f.size() == 5 && f[4] == "pixelate");
    // `ok` is tested first, so fields are indexed only when there are at least four, and the loop
    // ends at the first one outside 0 to 255.
    for (size_t i = 0; ok && i < 4; ++i)
        ok = to_int(f[i], v[i]) && v[i] >= 0 && v[i] <= 255;
    if (!ok)
        return fail(error, "Bad palette entry \"" + text + "\": expected a,r,g,b[,pixelate]");
    entry.a = static_cast<uint8_t>(v[0]);
    entry.r = static_cast<uint8_t>(v[1]);
    entry.g = static_cast<uint8_t>(v[2]);
    entry.b = static_cast<uint8_t>(v[3]);
    entry.pixelate = f.size() == 5;
    return true;
}

namespace {

// The groups of a loaded configuration into `out`.
bool read_groups(GKeyFile *file_ptr, Config &out, GError **error) {
    // Set at the first stream group, so that the streams already in `out` are cleared once and not
    // again for each group.
    bool streams_seen = false;
    gsize count = 0;
    StrvPtr groups(g_key_file_get_groups(file_ptr, &count));
    for (gsize i = 0; i < count; ++i) {
        const std::string group = groups.get()[i];
        const char *g = group.c_str();
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The prefix is seven characters long, hence substr(7).
        if (group.rfind("camera ", 0) == 0) {
            CameraConfig camera;
            // A group "camera 2" with source=1280x720 becomes "2=1280x720", the form the option
            // parser reads.
            if (!parse_camera_option(group.substr(7) + "=" + group_key(file_ptr, g, "source"),
                                     camera, error))
                return false;
            set_camera(out, camera);
        } else if (group.rfind("stream ", 0) == 0) {
            // Streams in the file replace the ones configured before, while cameras are merged by
            // id. A file without stream groups leaves the earlier streams in place.
            if (!streams_seen)
                out.streams.clear();
            streams_seen = true;
            std::string option = group.substr(7);
            // An empty value takes the fallback just as a missing key does.
            auto value = [&](const char *key, const char *fallback) {
                std::string v = group_key(file_ptr, g, key);
                return v.empty() ? std::string(fallback) : v;
            };
            const std::string fps = group_key(file_ptr, g, "fps");
            // Always builds all seven fields: "stream 2" with only type=jpeg becomes
            // "2:1:1920x1080:jpeg:0:0:false". A colon inside a value would add an eighth field and
            // be refused.
            option += ":" + value("camera", "1") + ":" + value("resolution", "1920x1080") +
                      (fps.empty() ? "" : "@" + fps) + ":" + value("type", "h264") + ":" +
                      value("rotation", "0") + ":" + value("mirror", "0") + ":" +
                      value("swap", "false");
            StreamConfig stream;
            if (!parse_stream_option(option, stream, error))
                return false;
            out.streams.push_back(stream);
        } else if (group == "service") {
            const std::string versions = group_key(file_ptr, g, "versions");
            // Missing or empty versions keep the list already in `out`.
            if (!versions.empty() && !parse_versions_option(versions, out.versions, error))
                return false;
        } else if (group == "palette") {
            gsize nkeys = 0;
            StrvPtr keys(g_key_file_get_keys(file_ptr, g, &nkeys, nullptr));
            for (gsize k = 0; k < nkeys; ++k) {
                int index = 0;
                PaletteEntry entry;
                // The key is the palette index, and this range check also keeps
                // set_palette_entry's precondition.
                if (!to_int(keys.get()[k], index) || index < 0 || index > 255)
                    return fail(error, std::string("Bad palette index ") + keys.get()[k]);
                if (!parse_palette_text(group_key(file_ptr, g, keys.get()[k]), entry, error))
                    return false;
                set_palette_entry(out, index, entry);
            }
        } else {
            // Unknown groups are errors, so a misspelt group name stops the load instead of being
            // ignored.
            return fail(error, "Unknown group [" + group + "]");
        }
    }
    return true;
}

} // namespace

bool load_config_file(const std::string &path, Config &config, GError **error) {
    KeyFilePtr file(g_key_file_new());
    GError *load_error = nullptr;
    // The error is collected locally so that it can be passed on with the path in front; this also
    // works when the caller gave no `error`.
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, &load_error)) {
        g_propagate_prefixed_error(error, load_error,
                                   "Cannot read the configuration %s: ", path.c_str());
        return false;
    }
    // read_groups may fail after changing some entries, so it works on a copy that starts from the
    // current settings, and `config` changes only once every group has been accepted.
    Config out = config;
    GError *group_error = nullptr;
    if (!read_groups(file.get(), out, &group_error)) {
        g_propagate_prefixed_error(error, group_error, "%s: ", path.c_str());
        return false;
    }
    config = std::move(out);
    return true;
}

} // namespace tessra::virtcam
