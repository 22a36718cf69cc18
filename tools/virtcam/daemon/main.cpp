// SPDX-License-Identifier: MIT
// tessra-virtcam: the virtual camera as a daemon on a D-Bus bus.
#include "control.h"
#include "daemon_config.h"
#include "frame_client.h"
#include "http_view.h"
#include "media.h"
#include "private_bus.h"
#include "glib_ptr.h"
#include "virtcam.h"

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <clocale>
#include <cstring>

using namespace tessra;
using namespace tessra::virtcam;

namespace {

struct Options {
    gchar *config = nullptr;
    gchar **cameras = nullptr;
    gchar **streams = nullptr;
    gchar *versions = nullptr;
    gchar *bus_address = nullptr;
    gboolean private_bus = FALSE;
    gchar *frames_dir = nullptr;
    gboolean write_frames_on_exit = FALSE;
    gboolean print_streams = FALSE;
    gchar *report = nullptr; // the overlays' costs
    gchar *http = nullptr;
    gboolean http_allow_remote = FALSE;
    gchar *compare = nullptr;
    gchar *write_reference = nullptr;
    gint tolerance = G_MININT; // G_MININT, G_MININT64: not given
    gint64 max_differing = G_MININT64;
    gchar *diff_image = nullptr;
    gdouble wait = -1; // -1: not given
    gchar **wait_overlays = nullptr;
    gdouble timeout = -1;
    gchar *address_file = nullptr;
    gchar *pid_file = nullptr;
    // Footage and recordings.
    gchar **sources = nullptr;
    gchar **records = nullptr;

    ~Options() {
        g_strfreev(sources);
        g_strfreev(records);
        g_strfreev(wait_overlays);
        g_free(address_file);
        g_free(pid_file);
        g_free(config);
        g_strfreev(cameras);
        g_strfreev(streams);
        g_free(versions);
        g_free(bus_address);
        g_free(frames_dir);
        g_free(report);
        g_free(http);
        g_free(compare);
        g_free(write_reference);
        g_free(diff_image);
    }
};

const char kDescription[] =
    "Plays the camera's graphics service (com.vorn.Graphics2) and overlay service\n"
    "(com.vorn.Overlay2) on a D-Bus bus, with the command channel behind them, and\n"
    "composes what clients submit into each stream's frame.\n"
    "\n"
    "Without options: cameras 1 (1920x1080) and 2 (1280x720); streams 0 (camera 1,\n"
    "1920x1080, h264), 1 (camera 1, 1280x720, jpeg), 2 (camera 2, 640x480, h264,\n"
    "Q7ARGBSwap) and 3 (camera 1, 1920x1080, ycbcr); versions 1.0,1.2; the\n"
    "16-colour default palette.\n"
    "\n"
    "A stream (--stream STREAM): ID:CAMERA:WxH[@FPS]:TYPE[:ROTATION[:MIRROR[:SWAP]]],\n"
    "W and H 1 to 16384, TYPE one of jpeg, h264, h265, ycbcr, vout, other, FPS its\n"
    "frame rate (default 30, at most 240); e.g. 1:2:640x480:h264:0:0:true or\n"
    "0:1:1920x1080@60:h264. SWAP true gives the stream the property Q7ARGBSwap, as\n"
    "on cameras whose hardware reads every 32-bit word of an overlay in the other\n"
    "byte order: the library swaps what the application draws (ARGB32: the four\n"
    "bytes of each pixel reversed; 4-bit: the two halves of each byte; 1-bit: the\n"
    "bits of each byte), and the camera swaps it back when it composes, so the\n"
    "frame shows what was drawn.\n"
    "Versions (--versions): 1.0, 1.1 and 1.2.\n"
    "\n"
    "Configuration file (--config), a key file:\n"
    "  [camera 1]\n"
    "  source=1920x1080\n"
    "  [stream 0]\n"
    "  camera=1\n"
    "  resolution=1920x1080\n"
    "  fps=30\n"
    "  type=h264\n"
    "  rotation=0\n"
    "  mirror=0\n"
    "  swap=false\n"
    "  [service]\n"
    "  versions=1.0;1.2\n"
    "  [palette]\n"
    "  3=255,255,0,0\n"
    "  15=255,0,0,0,pixelate\n"
    "Stream groups replace the default streams. Command-line options apply after\n"
    "the file.\n"
    "\n"
    "Control object: /com/tessra/VirtCam, interface com.tessra.VirtCam.Control,\n"
    "methods WriteFrames(s dir) -> (as paths), ListStreams() -> (s text),\n"
    "ListOverlays() -> (a(ioiib) stream, path, width, height, shown) and\n"
    "WriteFrame(i stream, s path), which writes one stream's frame as a PNG file.\n"
    "WriteFrame and WriteFrames answer once the files are written, off the bus\n"
    "thread; 16 calls may wait, and one more is refused as busy.\n"
    "\n"
    "Footage (--source CAMERA=FILE, repeatable): the camera's streams show the\n"
    "video (a file path, a URI such as file:///..., or testsrc:PATTERN for a\n"
    "GStreamer test pattern such as ball or smpte) instead of the test pattern,\n"
    "scaled to each stream, at its own frame rate, looped at its end. Timestamps\n"
    "handed to synced render callbacks are the shown frame's presentation time\n"
    "(from 1000 s). A source that cannot be decoded, or a path that is not a\n"
    "regular file (a FIFO, a device), is refused at the start.\n"
    "\n"
    "Recordings (--record STREAM=FILE, repeatable): the composed stream, overlays\n"
    "included, encoded at its size and frame rate; .webm (VP8), or .mkv and .mp4\n"
    "(H.264, with gstreamer1.0-plugins-ugly). SIGINT, SIGTERM and SIGHUP finish\n"
    "every file so that it plays to its end. While it runs, a recording is written\n"
    "into a new file beside FILE, FILE.XXXXXX.part (XXXXXX random), and it is moved\n"
    "onto FILE's name when it ends: a file already at FILE is replaced only then\n"
    "(a link there is replaced itself, never written through), and a recording\n"
    "that fails is deleted, leaving FILE as it was. A folder, a FIFO or a device at\n"
    "FILE is refused; when any option is refused, no file is made or replaced. The\n"
    "control object's StartRecording(i stream, s path) and StopRecording(i stream)\n"
    "-> (t frames, t dropped) record a part of a run.\n"
    "\n"
    "Live view (--http 127.0.0.1:PORT): a page at http://127.0.0.1:PORT/ showing\n"
    "every stream's frame as it is composed, pushed at most at the stream's frame\n"
    "rate, with the stream's resolution and its overlays and their properties; a\n"
    "click shows one stream at 1:1. It serves loopback addresses only, unless\n"
    "--http-allow-remote is given: the page and the frames are then open to anyone\n"
    "who can reach the address.\n"
    "\n"
    "Overlay costs: the camera measures what each overlay costs the application\n"
    "(render time from getBuffer to submitBuffer, submissions against the stream's\n"
    "frame rate and frames missed, bytes, palette changes, SetProperties calls).\n"
    "The live view shows them beside each overlay; --report FILE writes them as\n"
    "JSON when the camera ends (SIGINT, SIGTERM, SIGHUP), and GetReport() -> (s json)\n"
    "on the control object returns the same at any time (made off the bus thread;\n"
    "16 calls may wait, and one more is refused as busy). The figures are this\n"
    "machine's, not a camera's, whose cores are several times slower.\n"
    "\n"
    "Comparing frames, for an application's own tests (talks to a running camera on\n"
    "the bus of DBUS_SYSTEM_BUS_ADDRESS or --bus-address):\n"
    "  --compare ID:REFERENCE.png [--tolerance N] [--max-differing N]\n"
    "            [--diff-image FILE] [--wait S]\n"
    "    A pixel differs when any of its channels (red, green, blue, alpha) differs\n"
    "    from the reference's by more than the tolerance. Exit status: 0 when at\n"
    "    most --max-differing pixels differ (default 0), 1 when more do or the\n"
    "    sizes differ, 2 on an error (no camera, no such stream, an unreadable\n"
    "    file). When they differ, the difference image shows the frame dimmed and\n"
    "    every differing pixel in magenta. --wait S asks again until the frame\n"
    "    matches, for at most S seconds.\n"
    "  --write-reference ID:FILE writes the stream's frame as the reference.\n"
    "\n"
    "Scripts: --address-file and --pid-file are written, and the address line\n"
    "printed, only once the camera serves (names owned, command channel, live\n"
    "view); a start that fails exits 1 before any of that.\n"
    "--wait-overlays [ID:]N [--timeout S] (repeatable) returns 0 once N overlays are\n"
    "shown on stream ID (on the whole camera without an ID), 1 when the time is up\n"
    "(default 30 s), 2 on an error (no camera, or no stream ID on it).\n"
    "\n"
    "Exit status of the camera: 0 when it ended on SIGINT, SIGTERM or SIGHUP and\n"
    "everything it was asked for worked; 1 when it could not start, or when\n"
    "something failed on the way (a recording, the frames of\n"
    "--write-frames-on-exit, the --report file: each named on stderr at the end);\n"
    "2 when an option is refused (nothing is then started or written).\n"
    "\n"
    "Example:\n"
    "  tessra-virtcam --private-bus --stream 0:1:1920x1080:h264 \\\n"
    "      --stream 1:2:640x480:h264:0:0:true \\\n"
    "      --frames-dir /tmp/frames --write-frames-on-exit &\n"
    "  export DBUS_SYSTEM_BUS_ADDRESS=...   # the first line it prints\n"
    "  gdbus call --system --dest com.vorn.Graphics2 \\\n"
    "      --object-path /com/vorn/Graphics2 \\\n"
    "      --method com.vorn.Graphics2.Overlay.GetSourceResolution 1\n"
    "  gdbus call --system --dest com.vorn.Graphics2 \\\n"
    "      --object-path /com/tessra/VirtCam \\\n"
    "      --method com.tessra.VirtCam.Control.WriteFrames /tmp/frames\n";

gboolean on_signal(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_CONTINUE;
}

bool build_config(const Options &o, Config &config, GError **error) {
    if (o.config && !load_config_file(o.config, config, error))
        return false;
    for (gchar **c = o.cameras; c && *c; ++c) {
        CameraConfig camera;
        if (!parse_camera_option(*c, camera, error))
            return false;
        set_camera(config, camera);
    }
    if (o.streams && *o.streams) {
        config.streams.clear();
        for (gchar **s = o.streams; *s; ++s) {
            StreamConfig stream;
            if (!parse_stream_option(*s, stream, error))
                return false;
            config.streams.push_back(stream);
        }
    }
    if (o.versions && !parse_versions_option(o.versions, config.versions, error))
        return false;
    if (o.write_frames_on_exit && !o.frames_dir) {
        g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                            "--write-frames-on-exit needs --frames-dir");
        return false;
    }
    return true;
}

// --source: each camera's video opened, scaled to every stream of that camera.
bool open_sources(const Options &o, const Config &config,
                  std::map<int, std::shared_ptr<VideoScene>> &scenes) {
    for (gchar **s = o.sources; s && *s; ++s) {
        ErrorPtr err;
        int camera = 0;
        std::string source;
        if (!parse_source_option(*s, camera, source, out(err))) {
            g_printerr("tessra-virtcam: --source: %s\n", error_text(err));
            return false;
        }
        int width = 0, height = 0;
        if (!camera_size(config, camera, width, height)) {
            g_printerr("tessra-virtcam: --source %s: there is no camera %d\n", *s, camera);
            return false;
        }
        if (scenes.count(camera)) {
            g_printerr("tessra-virtcam: --source %s: camera %d has a source already\n", *s, camera);
            return false;
        }
        std::vector<std::pair<int, int>> sizes;
        for (const StreamConfig &stream : config.streams)
            if (stream.camera == std::to_string(camera))
                sizes.emplace_back(stream.width, stream.height);
        std::shared_ptr<VideoScene> scene =
            VideoScene::open(source, sizes, width, height, out(err));
        if (!scene) {
            g_printerr("tessra-virtcam: --source %s: %s\n", *s, error_text(err));
            return false;
        }
        scenes[camera] = std::move(scene);
    }
    return true;
}

// --record: the streams named exist, and every file can take its recording (checked before
// anything is made, so that a refused start leaves every file as it was).
bool check_records(const Options &o, const Config &config,
                   std::vector<std::pair<int, std::string>> &records) {
    for (gchar **r = o.records; r && *r; ++r) {
        ErrorPtr err;
        int stream = 0;
        std::string path;
        if (!parse_record_option(*r, stream, path, out(err))) {
            g_printerr("tessra-virtcam: --record: %s\n", error_text(err));
            return false;
        }
        bool found = false;
        for (const StreamConfig &s : config.streams)
            found = found || s.id == stream;
        // Two recordings into one file would write over each other.
        CharPtr file(g_canonicalize_filename(path.c_str(), nullptr));
        for (const auto &other : records) {
            if (other.first == stream) {
                g_printerr("tessra-virtcam: --record %s: stream %d is recorded already\n", *r,
                           stream);
                return false;
            }
            if (g_str_equal(CharPtr(g_canonicalize_filename(other.second.c_str(), nullptr)).get(),
                            file.get())) {
                g_printerr("tessra-virtcam: --record %s: stream %d is recorded into %s already\n",
                           *r, other.first, other.second.c_str());
                return false;
            }
        }
        if (!found) {
            g_printerr("tessra-virtcam: --record %s: there is no stream %d\n", *r, stream);
            return false;
        }
        if (!check_recording_target(path, out(err))) {
            g_printerr("tessra-virtcam: --record %s: %s\n", *r, error_text(err));
            return false;
        }
        records.emplace_back(stream, path);
    }
    return true;
}

bool given_compare_only(const Options &o) {
    return o.tolerance != G_MININT || o.max_differing != G_MININT64 || o.diff_image || o.wait >= 0;
}

// --compare and --write-reference: a client of a camera already running.
int run_client(const Options &o) {
    if (o.compare && o.write_reference) {
        g_printerr("tessra-virtcam: --compare and --write-reference go one at a time\n");
        return 2;
    }
    if (o.private_bus || o.http) {
        g_printerr("tessra-virtcam: --compare and --write-reference ask a camera that runs "
                   "already: no --private-bus or --http with them\n");
        return 2;
    }
    if (o.write_reference && given_compare_only(o)) {
        g_printerr("tessra-virtcam: --tolerance, --max-differing, --diff-image and --wait go "
                   "with --compare\n");
        return 2;
    }
    FrameClientOptions client;
    client.bus_address = o.bus_address ? o.bus_address : "";
    client.compare = o.compare ? o.compare : "";
    client.write_reference = o.write_reference ? o.write_reference : "";
    client.tolerance = o.tolerance != G_MININT ? o.tolerance : 0;
    client.max_differing = o.max_differing != G_MININT64 ? o.max_differing : 0;
    client.diff_image = o.diff_image ? o.diff_image : "";
    client.wait_s = o.wait >= 0 ? o.wait : 0;
    return run_frame_client(client);
}

// --wait-overlays: a client of a camera already running.
int run_wait(const Options &o) {
    if (o.compare || o.write_reference || given_compare_only(o) || o.private_bus || o.http ||
        o.address_file || o.pid_file) {
        g_printerr("tessra-virtcam: --wait-overlays asks a camera that runs already, on its "
                   "own: only --timeout and --bus-address go with it\n");
        return 2;
    }
    FrameClientOptions client;
    client.bus_address = o.bus_address ? o.bus_address : "";
    for (gchar **w = o.wait_overlays; *w; ++w)
        client.wait_overlays.emplace_back(*w);
    if (o.timeout >= 0)
        client.timeout_s = o.timeout;
    return run_overlay_wait(client);
}

// Writes `text` to `path` whole or not at all (a temporary file beside it, renamed), so that
// a script that sees the file reads all of it.
bool write_file_atomically(const char *option, const char *path, const std::string &text) {
    ErrorPtr err;
    if (!g_file_set_contents(path, text.data(), static_cast<gssize>(text.size()), out(err))) {
        g_printerr("tessra-virtcam: %s %s: %s\n", option, path, error_text(err));
        return false;
    }
    return true;
}

// Why FILE cannot take the report written at the end ("" when it can), so that a report is not
// lost after a long run: its folder is not there, or FILE is a folder itself.
std::string report_path_problem(const char *path) {
    const size_t length = strlen(path);
    if (length == 0)
        return "no file named";
    if (path[length - 1] == '/' || g_file_test(path, G_FILE_TEST_IS_DIR))
        return "it is a folder, not a file";
    CharPtr dir(g_path_get_dirname(path));
    if (!g_file_test(dir.get(), G_FILE_TEST_IS_DIR))
        return "the folder does not exist";
    return "";
}

// Why the camera could not start, with a hint where one helps.
std::string start_failure_hint(const GError *error, const Options &o) {
    if (o.private_bus || !error)
        return "";
    CharPtr remote(g_dbus_error_get_remote_error(error));
    const std::string name = remote ? remote.get() : "";
    // Most likely a camera serves there already, and the user meant to ask it.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_EXISTS))
        return std::string(" (a camera serves on this bus already: these options start a second "
                           "one") +
               (o.print_streams
                    ? "; to list the running camera's streams, ask it: gdbus call --system "
                      "--dest com.vorn.Graphics2 --object-path /com/tessra/VirtCam --method "
                      "com.tessra.VirtCam.Control.ListStreams"
                    : "; --wait-overlays, --compare and --write-reference ask the running "
                      "camera") +
               "; --private-bus starts a camera on a bus of its own)";
    if (name == "org.freedesktop.DBus.Error.AccessDenied")
        return " (the bus does not let this user own the camera's names; --private-bus starts a "
               "bus of the camera's own)";
    return "";
}

// The command line into `o`. False when the program is to end at once, with its exit
// status in `status`: 0 after --help and --version, 2 for a refused command line.
bool parse_command_line(int &argc, char **&argv, Options &o, int &status) {
    gboolean version = FALSE, help = FALSE;
    // Each line of --help within 80 columns: the option and its argument take 31, the text 48.
    const GOptionEntry camera_entries[] = {
        {"config", 'c', 0, G_OPTION_ARG_FILENAME, &o.config,
         "Read the configuration FILE (see below)", "FILE"},
        {"camera", 0, 0, G_OPTION_ARG_STRING_ARRAY, &o.cameras,
         "Camera N's source resolution (repeatable)", "N=WxH"},
        {"stream", 0, 0, G_OPTION_ARG_STRING_ARRAY, &o.streams,
         "Add a stream (repeatable; see below)", "STREAM"},
        {"versions", 0, 0, G_OPTION_ARG_STRING, &o.versions,
         "Protocol versions reported (e.g. 1.0,1.2)", "LIST"},
        {"bus-address", 0, 0, G_OPTION_ARG_STRING, &o.bus_address,
         "Use the bus at ADDR, not the system bus", "ADDR"},
        {"private-bus", 0, 0, G_OPTION_ARG_NONE, &o.private_bus,
         "Start a bus of its own; print its address", nullptr},
        {"address-file", 0, 0, G_OPTION_ARG_FILENAME, &o.address_file,
         "Write the bus address to FILE once serving", "FILE"},
        {"pid-file", 0, 0, G_OPTION_ARG_FILENAME, &o.pid_file,
         "Write the process id to FILE once serving", "FILE"},
        {"print-streams", 0, 0, G_OPTION_ARG_NONE, &o.print_streams,
         "Print this camera's streams once serving", nullptr},
        {"frames-dir", 0, 0, G_OPTION_ARG_FILENAME, &o.frames_dir,
         "Folder for the stream-<id>.png frames", "DIR"},
        {"write-frames-on-exit", 0, 0, G_OPTION_ARG_NONE, &o.write_frames_on_exit,
         "Write every frame into DIR at the end", nullptr},
        {"report", 0, 0, G_OPTION_ARG_FILENAME, &o.report,
         "Write the overlays' costs to FILE at the end", "FILE"},
        {"http", 0, 0, G_OPTION_ARG_STRING, &o.http, "Serve the live view on ADDR (127.0.0.1:8080)",
         "ADDR"},
        {"http-allow-remote", 0, 0, G_OPTION_ARG_NONE, &o.http_allow_remote,
         "Allow --http on a non-loopback address", nullptr},
        // Footage and recordings: paths as the system gives them, in any character set.
        {"source", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &o.sources,
         "Camera N shows the video SRC (repeatable)", "N=SRC"},
        {"record", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &o.records,
         "Record stream ID into FILE (repeatable)", "ID=FILE"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    const GOptionEntry client_entries[] = {
        {"wait-overlays", 0, 0, G_OPTION_ARG_STRING_ARRAY, &o.wait_overlays,
         "Wait until N overlays are shown (repeatable)", "[ID:]N"},
        {"timeout", 0, 0, G_OPTION_ARG_DOUBLE, &o.timeout,
         "With --wait-overlays: seconds (default 30)", "S"},
        {"compare", 0, 0, G_OPTION_ARG_FILENAME, &o.compare, "Compare stream ID's frame with a PNG",
         "ID:FILE"},
        {"tolerance", 0, 0, G_OPTION_ARG_INT, &o.tolerance,
         "With --compare: channel tolerance (0 to 255)", "N"},
        {"max-differing", 0, 0, G_OPTION_ARG_INT64, &o.max_differing,
         "With --compare: pixels that may differ", "N"},
        {"diff-image", 0, 0, G_OPTION_ARG_FILENAME, &o.diff_image,
         "With --compare: the differing pixels to FILE", "FILE"},
        {"wait", 0, 0, G_OPTION_ARG_DOUBLE, &o.wait, "With --compare: retry for S seconds", "S"},
        {"write-reference", 0, 0, G_OPTION_ARG_FILENAME, &o.write_reference,
         "Write stream ID's frame to FILE", "ID:FILE"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    const GOptionEntry help_entries[] = {
        {"help", 'h', 0, G_OPTION_ARG_NONE, &help, "Show this help and exit", nullptr},
        {"help-all", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, &help, "Show this help and exit",
         nullptr},
        {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    OptionContextPtr context(g_option_context_new("- the Tessra virtual camera"));
    // The options in groups by what they do, every group in --help (GOption's own help would
    // show only the main group there).
    g_option_context_set_help_enabled(context.get(), FALSE);
    struct Group {
        const char *name, *heading;
        const GOptionEntry *entries;
    };
    for (const Group &g : {
             Group{"camera",
                   "Start a camera (it serves until SIGINT, SIGTERM or SIGHUP):", camera_entries},
             Group{"client", "Ask a camera that runs already, and exit:", client_entries},
             Group{"help", "Help:", help_entries},
         }) {
        GOptionGroup *group = g_option_group_new(g.name, g.heading, g.heading, nullptr, nullptr);
        g_option_group_add_entries(group, g.entries);
        g_option_context_add_group(context.get(), group);
    }
    g_option_context_set_description(context.get(), kDescription);
    ErrorPtr err;
    status = 2;
    if (!g_option_context_parse(context.get(), &argc, &argv, out(err))) {
        g_printerr("tessra-virtcam: %s\n", error_text(err));
        return false;
    }
    if (help || version) {
        CharPtr text(help ? g_option_context_get_help(context.get(), FALSE, nullptr)
                          : g_strdup_printf("tessra-virtcam %s\n", TESSRA_VERSION));
        printf("%s", text.get());
        status = 0;
        return false;
    }
    // Everything is an option: a word left over is a mistake (a missing "--", a value of an
    // option that takes none), not something to ignore.
    if (argc > 1) {
        g_printerr("tessra-virtcam: unexpected argument \"%s\" (every setting is an option; "
                   "see --help)\n",
                   argv[1]);
        return false;
    }
    return true;
}

// What the command line asks: a camera, or a question to one that runs already.
enum class Mode { kCamera, kWaitOverlays, kFrames };

// The mode, with the options that go with another mode refused; false with the reason
// printed.
bool choose_mode(const Options &o, Mode &mode) {
    const bool waiting = o.wait_overlays && *o.wait_overlays;
    const bool frames = o.compare || o.write_reference;
    if (o.report && (waiting || frames)) {
        g_printerr("tessra-virtcam: --report goes with the camera itself, not with "
                   "--wait-overlays, --compare or --write-reference\n");
        return false;
    }
    if ((waiting || frames) && ((o.sources && *o.sources) || (o.records && *o.records))) {
        g_printerr("tessra-virtcam: --source and --record go with a camera that serves, not "
                   "with --compare, --write-reference or --wait-overlays\n");
        return false;
    }
    if (!waiting && o.timeout >= 0) {
        g_printerr("tessra-virtcam: --timeout goes with --wait-overlays\n");
        return false;
    }
    if (!waiting && !frames && given_compare_only(o)) {
        g_printerr("tessra-virtcam: --tolerance, --max-differing, --diff-image and --wait go "
                   "with --compare\n");
        return false;
    }
    mode = waiting ? Mode::kWaitOverlays : frames ? Mode::kFrames : Mode::kCamera;
    return true;
}

// Everything a camera is made of, read and checked before anything starts or is written.
struct CameraPlan {
    Config config;
    std::string http_host;
    int http_port = 0;
    std::map<int, std::shared_ptr<VideoScene>> scenes; // footage by camera
    std::vector<std::pair<int, std::string>> records;  // stream and file
};

// The camera's options into `plan`; false with the reason printed (exit 2).
bool plan_camera(const Options &o, CameraPlan &plan) {
    ErrorPtr err;
    if (o.http && !parse_http_address(o.http, plan.http_host, plan.http_port, out(err))) {
        g_printerr("tessra-virtcam: --http: %s\n", error_text(err));
        return false;
    }
    if (o.http && !check_listen_address(plan.http_host, o.http_allow_remote, out(err))) {
        g_printerr("tessra-virtcam: --http %s\n", error_text(err));
        return false;
    }
    if (o.report) {
        const std::string problem = report_path_problem(o.report);
        if (!problem.empty()) {
            g_printerr("tessra-virtcam: --report %s: %s\n", o.report, problem.c_str());
            return false;
        }
    }
    // A daemon runs for hours: its record keeps the newest calls only (a few hundred kB; at
    // most 3 MiB of text whatever clients send, see Config::record_text_limit), and no copy
    // of any submitted pixel.
    plan.config.record_limit = 256;
    plan.config.keep_submitted_pixels = false;
    if (!build_config(o, plan.config, out(err))) {
        g_printerr("tessra-virtcam: %s\n", error_text(err));
        return false;
    }
    // Footage: every source opened (its first frame decoded) before anything starts.
    return open_sources(o, plan.config, plan.scenes) && check_records(o, plan.config, plan.records);
}

// The bus to serve on: a private one started here, the one named, or the system bus; false
// with the reason printed (exit 1).
bool serving_address(const Options &o, PrivateBus &bus, std::string &address) {
    ErrorPtr err;
    if (o.private_bus) {
        if (!bus.start(out(err))) {
            g_printerr("tessra-virtcam: cannot start a private bus: %s\n", error_text(err));
            return false;
        }
        address = bus.address();
    } else if (o.bus_address) {
        address = o.bus_address;
    } else {
        CharPtr system(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, out(err)));
        if (!system) {
            g_printerr("tessra-virtcam: no system bus: %s\n", error_text(err));
            return false;
        }
        address = system.get();
    }
    return true;
}

// Tells scripts that the camera serves: the pid and address files, the address line, the
// streams; false when a file cannot be written (none is then left).
bool announce(const Options &o, const std::string &address, const VirtualCamera &camera,
              const HttpView &view) {
    if (o.pid_file &&
        !write_file_atomically("--pid-file", o.pid_file, std::to_string(getpid()) + "\n"))
        return false;
    if (o.address_file &&
        !write_file_atomically("--address-file", o.address_file, address + "\n")) {
        if (o.pid_file)
            g_unlink(o.pid_file);
        return false;
    }
    if (o.private_bus) {
        printf("DBUS_SYSTEM_BUS_ADDRESS=%s\n", address.c_str());
        fflush(stdout);
    }
    if (o.print_streams) {
        printf("%s", camera.describe_streams().c_str());
        fflush(stdout);
    }
    g_printerr("tessra-virtcam: serving on %s as %s\n", address.c_str(),
               camera.unique_name().c_str());
    if (o.http)
        g_printerr("tessra-virtcam: live view on %s\n", view.url().c_str());
    return true;
}

// The end of a run, while the camera still serves: every recording finished, the frames and
// the report written; the exit status (1 when any of it failed, each named on stderr).
int finish(const Options &o, Recordings &recordings, const FrameSource &frames) {
    const VirtualCamera &camera = frames.camera();
    int status = 0;
    // Every recording finished first (its end of stream written).
    for (const RecordingResult &r : recordings.stop_all()) {
        g_printerr("tessra-virtcam: recorded stream %d into %s: %llu frames, %llu dropped%s\n",
                   r.stream_id, r.path.c_str(), static_cast<unsigned long long>(r.frames),
                   static_cast<unsigned long long>(r.dropped),
                   r.finished ? "" : " (FAILED: the file there is left as it was)");
    }
    // Every recording that failed in this run, those stopped over the control object and
    // those that ended on their own included: a script sees it in the status.
    const std::vector<RecordingResult> failed = recordings.failures();
    if (!failed.empty()) {
        std::string names;
        for (const RecordingResult &r : failed)
            names += (names.empty() ? "" : ", ") + std::string("stream ") +
                     std::to_string(r.stream_id) + " into " + r.path;
        g_printerr("tessra-virtcam: %zu recording%s failed (%s): exit status 1\n", failed.size(),
                   failed.size() == 1 ? "" : "s", names.c_str());
        status = 1;
    }
    if (o.write_frames_on_exit) {
        ErrorPtr frames_error;
        for (const std::string &path : frames.write_frames(o.frames_dir, out(frames_error)))
            g_printerr("tessra-virtcam: wrote %s\n", path.c_str());
        if (frames_error) {
            g_printerr("tessra-virtcam: cannot write frames: %s\n", error_text(frames_error));
            status = 1;
        }
    }
    if (o.report) {
        if (write_file_atomically("--report", o.report, camera.cost_report()))
            g_printerr("tessra-virtcam: wrote %s\n", o.report);
        else
            status = 1;
    }
    if (o.address_file)
        g_unlink(o.address_file);
    if (o.pid_file)
        g_unlink(o.pid_file);
    return status;
}

// The camera itself, until SIGINT, SIGTERM or SIGHUP; the exit status.
int run_camera(const Options &o) {
    CameraPlan plan;
    if (!plan_camera(o, plan))
        return 2;
    // The signals that end the camera are caught from here on, so that one during the start
    // also ends it cleanly (its private bus and the bus's folder gone) once it serves. A
    // closed terminal or a stopped session (SIGHUP) ends it as SIGTERM does.
    MainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
    struct SignalSources {
        guint ids[3];
        ~SignalSources() {
            for (guint id : ids)
                g_source_remove(id);
        }
    } signals{{g_unix_signal_add(SIGINT, on_signal, loop.get()),
               g_unix_signal_add(SIGTERM, on_signal, loop.get()),
               g_unix_signal_add(SIGHUP, on_signal, loop.get())}};
    PrivateBus bus;
    std::string address;
    if (!serving_address(o, bus, address))
        return 1;

    // Everything comes up before anything is announced: a script that sees the address (on
    // stdout or in --address-file) or the pid file finds the names owned, the command channel
    // served and the live view listening. A failure before that exits 1 with nothing printed.
    VirtualCamera camera(plan.config);
    FrameSource frames(camera);
    for (const auto &[id, scene] : plan.scenes)
        frames.set_scene(id, scene);
    Recordings recordings(frames);
    Control control(frames, &recordings);
    // Whatever way this run ends, the camera stops (and with it the control object, which
    // answers for the recordings) before anything it uses goes.
    struct Unhook {
        VirtualCamera &camera;
        ~Unhook() { camera.stop(); }
    } unhook{camera};
    ErrorPtr err;
    if (!camera.start(address, out(err))) {
        g_printerr("tessra-virtcam: cannot serve on %s: %s%s\n", address.c_str(), error_text(err),
                   start_failure_hint(err.get(), o).c_str());
        return 1;
    }
    HttpView view(frames);
    if (o.http && !view.start(plan.http_host, plan.http_port, o.http_allow_remote, out(err))) {
        g_printerr("tessra-virtcam: cannot serve the live view on %s: %s%s\n", o.http,
                   error_text(err),
                   g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE)
                       ? " (the port is taken: choose another, or 0 for any free one)"
                       : "");
        return 1;
    }
    // A recording that cannot start after all: the others are dropped with `recordings`, and
    // every target stays as it was.
    for (const auto &[stream, path] : plan.records) {
        if (!recordings.start_recording(stream, path, out(err))) {
            g_printerr("tessra-virtcam: --record %d=%s: %s\n", stream, path.c_str(),
                       error_text(err));
            return 2;
        }
    }
    if (!announce(o, address, camera, view))
        return 1;
    g_main_loop_run(loop.get());
    const int status = finish(o, recordings, frames);
    view.stop();
    return status;
}

} // namespace

int main(int argc, char **argv) {
    // Paths and messages in the user's character set; numbers read and written the same in
    // every locale (the reports are JSON, the options C numbers).
    setlocale(LC_ALL, "");
    setlocale(LC_NUMERIC, "C");
    Options o;
    int status = 0;
    Mode mode = Mode::kCamera;
    if (!parse_command_line(argc, argv, o, status))
        return status;
    if (!choose_mode(o, mode))
        return 2;
    switch (mode) {
    case Mode::kWaitOverlays:
        return run_wait(o);
    case Mode::kFrames:
        return run_client(o);
    case Mode::kCamera:
        break;
    }
    return run_camera(o);
}
