// SPDX-License-Identifier: MIT
// The tessra-virtcam daemon, spawned as a process, and its configuration file.
#include "client.h"
#include "daemon_process.h"
#include "websocket_client.h"
#include "daemon_config.h"

#include <locale.h>
#include <signal.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessra_test {
namespace {

struct Output {
    bool ran = false;
    int status = -1;
    std::string out, err;
};

Output run(const std::vector<std::string> &args, char **env = nullptr) {
    std::vector<const char *> argv;
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    Output o;
    gchar *out = nullptr, *err = nullptr;
    o.ran = g_spawn_sync(nullptr, const_cast<char **>(argv.data()), env, G_SPAWN_SEARCH_PATH,
                         nullptr, nullptr, &out, &err, &o.status, nullptr);
    o.out = out ? out : "";
    o.err = err ? err : "";
    g_free(out);
    g_free(err);
    return o;
}

TEST(DaemonTest, HelpExplainsEveryOption) {
    const Output o = run({VIRTCAM_DAEMON, "--help"});
    ASSERT_TRUE(o.ran);
    EXPECT_TRUE(g_spawn_check_wait_status(o.status, nullptr)) << o.err;
    for (const char *option :
         {"--config",        "--camera",       "--stream",     "--versions",
          "--bus-address",   "--private-bus",  "--frames-dir", "--write-frames-on-exit",
          "--print-streams", "--address-file", "--pid-file",   "--wait-overlays",
          "--timeout",       "--wait",         "--version",    "Example",
          "WriteFrames",     "ListStreams",    "ListOverlays", "--source",
          "--record",        "StartRecording", "StopRecording"})
        EXPECT_NE(o.out.find(option), std::string::npos) << option;
    // The overlays' costs: the option and the control object's method.
    for (const char *cost : {"--report", "GetReport"})
        EXPECT_NE(o.out.find(cost), std::string::npos) << cost;
    // The options by what they do: those that start a camera, then those that ask one that
    // runs already.
    const size_t start = o.out.find("\nStart a camera");
    const size_t ask = o.out.find("\nAsk a camera that runs already");
    ASSERT_NE(start, std::string::npos) << o.out;
    ASSERT_NE(ask, std::string::npos) << o.out;
    ASSERT_LT(start, ask);
    for (const char *starting : {"--print-streams", "--record", "--private-bus", "--http"})
        EXPECT_LT(o.out.find(starting), ask) << starting;
    for (const char *asking : {"--wait-overlays", "--compare", "--write-reference", "--timeout"}) {
        EXPECT_GT(o.out.find(asking), ask) << asking;
        EXPECT_NE(o.out.find(asking), std::string::npos) << asking;
    }
    // The bound of a stream's size, and the exit statuses.
    for (const char *stated : {"W and H 1 to 16384", "Exit status of the camera"})
        EXPECT_NE(o.out.find(stated), std::string::npos) << stated;

    // Within 80 columns, as a terminal shows it.
    for (const char *help : {"--help", "--help-all"}) {
        const Output h = run({VIRTCAM_DAEMON, help});
        gchar **lines = g_strsplit(h.out.c_str(), "\n", -1);
        for (gchar **line = lines; *line; ++line)
            EXPECT_LE(g_utf8_strlen(*line, -1), 80) << help << ": " << *line;
        g_strfreev(lines);
    }

    const Output version = run({VIRTCAM_DAEMON, "--version"});
    EXPECT_TRUE(g_spawn_check_wait_status(version.status, nullptr));
    EXPECT_EQ(version.out.rfind("tessra-virtcam 1.", 0), 0u) << version.out;

    // A value refused before anything starts, named in the message.
    struct Refused {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Refused> refused = {
        {{"--stream", "zero:1:big:h264"}, "Bad stream \"zero:1:big:h264\""},
        {{"--stream", "0:1:640x480:mpeg4"}, "unknown type \"mpeg4\""},
        {{"--stream", "0:1:640x480@0:h264"}, "the frame rate after @ is 1 to 240"},
        {{"--stream", "0:1:640x480@fast:h264"}, "the frame rate after @ is 1 to 240"},
        {{"--versions", "1.0,1.7"}, "the protocol has no version \"1.7\""},
        {{"--versions", ","}, "Bad versions \",\""},
        {{"--config", "/no/such/camera.conf"},
         "Cannot read the configuration /no/such/camera.conf"},
        // Sizes no frame can be composed at.
        {{"--stream", "0:1:65535x65535:h264"}, "65535x65535 is larger than the camera composes"},
        {{"--stream", "0:1:100000x1:h264"}, "100000x1 is larger than the camera composes"},
        {{"--stream", "0:1:16385x16:h264"}, "(16384 pixels a side at most)"},
        // A word that is no option.
        {{"foo"}, "unexpected argument \"foo\""},
        {{"--stream", "0:1:640x480:h264", "0:2:640x480:h264"},
         "unexpected argument \"0:2:640x480:h264\""},
    };
    for (const Refused &r : refused) {
        std::vector<std::string> args = {VIRTCAM_DAEMON, "--private-bus"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const Output bad = run(args);
        EXPECT_TRUE(WIFEXITED(bad.status) && WEXITSTATUS(bad.status) == 2) << r.args.back();
        EXPECT_EQ(bad.out, "") << r.args.back();
        EXPECT_NE(bad.err.find(r.says), std::string::npos) << r.args.back() << ": " << bad.err;
    }
}

// The daemon on a bus of its own, asked with gdbus as a script would.
class RunningDaemon : public DaemonProcess {
public:
    // `env`: the daemon's environment (null: this process's).
    explicit RunningDaemon(std::vector<std::string> extra, gchar **env = nullptr)
        : DaemonProcess(VIRTCAM_DAEMON, extra, env) {}
    // gdbus with DBUS_SYSTEM_BUS_ADDRESS set from the daemon's first line.
    Output gdbus(const std::vector<std::string> &args) {
        gchar **env = g_get_environ();
        env = g_environ_setenv(env, "DBUS_SYSTEM_BUS_ADDRESS", address().c_str(), TRUE);
        std::vector<std::string> all = {"gdbus", "call", "--system"};
        all.insert(all.end(), args.begin(), args.end());
        Output o = run(all, env);
        g_strfreev(env);
        return o;
    }
    // Everything the daemon wrote to its error output, once it has ended.
    std::string error_output() { return read_errors(); }
    // SIGTERM; the exit status.
    int terminate() { return end(SIGTERM); }
};

// A daemon still running when its runner goes is ended and reaped with it, so that no test
// leaves one behind for the next.
TEST(DaemonTest, ItsRunnerEndsAndReapsADaemonLeftRunning) {
    GPid pid = -1;
    {
        DaemonProcess daemon(VIRTCAM_DAEMON, {});
        ASSERT_EQ(daemon.first_line().rfind("DBUS_SYSTEM_BUS_ADDRESS=unix:", 0), 0u)
            << daemon.first_line();
        EXPECT_EQ(daemon.address().rfind("unix:", 0), 0u) << daemon.address();
        pid = daemon.pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0); // running
    }
    // No child of this process any more: neither running nor left to reap.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(DaemonTest, AnswersGdbusOnItsPrivateBus) {
    TempDir frames;
    RunningDaemon daemon({"--stream", "0:1:320x240:h264", "--stream", "5:2:64x48:jpeg:0:0:true",
                          "--camera", "2=800x600", "--frames-dir", frames.path,
                          "--write-frames-on-exit", "--print-streams"});
    ASSERT_EQ(daemon.first_line().rfind("DBUS_SYSTEM_BUS_ADDRESS=unix:", 0), 0u)
        << daemon.first_line();
    EXPECT_EQ(daemon.read_line(), "/com/vorn/Graphics2/Stream/0");

    Output o = daemon.gdbus({"--dest", "com.vorn.Graphics2", "--object-path", "/com/vorn/Graphics2",
                             "--method", "com.vorn.Graphics2.Overlay.GetSourceResolution", "1"});
    EXPECT_EQ(o.out, "('1920x1080',)\n") << o.err;
    o = daemon.gdbus({"--dest", "com.vorn.Graphics2", "--object-path", "/com/vorn/Graphics2",
                      "--method", "com.vorn.Graphics2.Overlay.GetSourceResolution", "2"});
    EXPECT_EQ(o.out, "('800x600',)\n") << o.err;

    o = daemon.gdbus({"--dest", "com.vorn.Graphics2", "--object-path", "/com/vorn/Graphics2/Stream",
                      "--method", "org.freedesktop.DBus.ObjectManager.GetManagedObjects"});
    EXPECT_NE(o.out.find("'/com/vorn/Graphics2/Stream/0'"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("'/com/vorn/Graphics2/Stream/5'"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("'/com/vorn/Graphics2/Stream/1'"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("'Q7ARGBSwap': <true>"), std::string::npos) << o.out;

    o = daemon.gdbus({"--dest", "com.vorn.Graphics2", "--object-path", "/com/tessra/VirtCam",
                      "--method", "com.tessra.VirtCam.Control.ListStreams"});
    EXPECT_NE(o.out.find("Stream/5"), std::string::npos) << o.err;
    o = daemon.gdbus({"--dest", "com.vorn.Graphics2", "--object-path", "/com/tessra/VirtCam",
                      "--method", "com.tessra.VirtCam.Control.ListOverlays"});
    EXPECT_EQ(o.out, "(@a(ioiib) [],)\n") << o.err;
    // An overlay lives as long as its creator: gdbus leaves at once, so a connection of this
    // test's creates it.
    const std::string address =
        daemon.first_line().substr(std::string("DBUS_SYSTEM_BUS_ADDRESS=").size());
    ErrorPtr err;
    ObjectPtr<GDBusConnection> creator(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, out(err)));
    ASSERT_TRUE(creator) << error_text(err);
    GVariantBuilder entries;
    g_variant_builder_init(&entries, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&entries, "{ss}", "Stream", "5");
    g_variant_builder_add(&entries, "{ss}", "Size", "8x4");
    VariantPtr created(g_dbus_connection_call_sync(
        creator.get(), "com.vorn.Overlay2", "/com/vorn/Overlay2", "com.vorn.Overlay2.Factory",
        "CreateOverlay", g_variant_new("(a{ss})", &entries), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, out(err)));
    ASSERT_TRUE(created) << error_text(err);
    o = daemon.gdbus({"--dest", "com.vorn.Graphics2", "--object-path", "/com/tessra/VirtCam",
                      "--method", "com.tessra.VirtCam.Control.ListOverlays"});
    EXPECT_EQ(o.out, "([(5, objectpath '/com/vorn/Overlay2/Overlay/1', 8, 4, false)],)\n") << o.err;
    // Its creator gone, it goes too.
    g_dbus_connection_close_sync(creator.get(), nullptr, nullptr);
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    do {
        o = daemon.gdbus({"--dest", "com.vorn.Graphics2", "--object-path", "/com/tessra/VirtCam",
                          "--method", "com.tessra.VirtCam.Control.ListOverlays"});
    } while (o.out != "(@a(ioiib) [],)\n" && g_get_monotonic_time() < deadline);
    EXPECT_EQ(o.out, "(@a(ioiib) [],)\n") << o.err;
    o = daemon.gdbus({"--dest", "com.vorn.Graphics2", "--object-path", "/com/tessra/VirtCam",
                      "--method", "com.tessra.VirtCam.Control.WriteFrames",
                      frames.path + "/asked"});
    EXPECT_NE(o.out.find("stream-5.png"), std::string::npos) << o.err;
    EXPECT_TRUE(g_file_test((frames.path + "/asked/stream-0.png").c_str(), G_FILE_TEST_EXISTS));
    g_unlink((frames.path + "/asked/stream-0.png").c_str());
    g_unlink((frames.path + "/asked/stream-5.png").c_str());
    g_rmdir((frames.path + "/asked").c_str());

    const int status = daemon.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const char *name : {"/stream-0.png", "/stream-5.png"}) {
        cairo_surface_t *png = cairo_image_surface_create_from_png((frames.path + name).c_str());
        EXPECT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS) << name;
        cairo_surface_destroy(png);
    }
}

TEST(DaemonConfigTest, KeyFileSetsCamerasStreamsVersionsAndPalette) {
    TempDir dir;
    const std::string path = dir.path + "/camera.conf";
    const char *text = "[camera 3]\nsource=4000x3000\n"
                       "[stream 4]\ncamera=3\nresolution=800x600\nfps=15\ntype=h265\nrotation=90\n"
                       "mirror=1\nswap=true\n"
                       "[stream 6]\ncamera=quad\n"
                       "[service]\nversions=1.0;1.1\n"
                       "[palette]\n3=255,1,2,3\n20=128,0,0,0,pixelate\n";
    ASSERT_TRUE(g_file_set_contents(path.c_str(), text, -1, nullptr));
    virtcam::Config config;
    ErrorPtr err;
    ASSERT_TRUE(virtcam::load_config_file(path, config, out(err))) << error_text(err);
    ASSERT_EQ(config.cameras.size(), 3u);
    EXPECT_EQ(config.cameras[2].id, 3);
    EXPECT_EQ(config.cameras[2].resolution, "4000x3000");
    ASSERT_EQ(config.streams.size(), 2u); // the file's streams replace the default ones
    const virtcam::StreamConfig &s = config.streams[0];
    EXPECT_EQ(s.id, 4);
    EXPECT_EQ(s.camera, "3");
    EXPECT_EQ(s.width, 800);
    EXPECT_EQ(s.fps, 15);
    EXPECT_EQ(s.type, "h265");
    EXPECT_EQ(s.rotation, 90);
    EXPECT_EQ(s.mirror, 1);
    EXPECT_TRUE(s.swap);
    EXPECT_EQ(config.streams[1].camera, "quad");
    EXPECT_EQ(config.streams[1].width, 1920);
    EXPECT_EQ(config.streams[1].fps, 30);
    EXPECT_EQ(config.versions, (std::vector<std::string>{"1.0", "1.1"}));
    ASSERT_EQ(config.palette.size(), 21u);
    EXPECT_EQ(config.palette[3].b, 3);
    EXPECT_TRUE(config.palette[20].pixelate);
    EXPECT_EQ(config.palette[19].a, 0);

    ASSERT_TRUE(g_file_set_contents(path.c_str(), "[stream 1]\nresolution=wide\n", -1, nullptr));
    virtcam::Config untouched;
    EXPECT_FALSE(virtcam::load_config_file(path, untouched, out(err)));
    EXPECT_EQ(std::string(error_text(err)).rfind(path + ": Bad stream", 0), 0u) << error_text(err);
    EXPECT_EQ(untouched.streams.size(), 4u);
}

// The daemon's error output says where it serves and nothing more: not the private bus's
// notice that it could not raise its descriptor limit, which dbus-daemon gives on every start
// as root where the hard limit is below 65536 (the bus starts before the daemon serves).
TEST(DaemonTest, ErrorOutputHasNoDescriptorLimitNotice) {
    RunningDaemon daemon({});
    ASSERT_EQ(daemon.first_line().rfind("DBUS_SYSTEM_BUS_ADDRESS=unix:", 0), 0u)
        << daemon.first_line();
    const std::string serving = daemon.error_line();
    daemon.terminate();
    const std::string errors = serving + "\n" + daemon.error_output();
    EXPECT_EQ(errors.rfind("tessra-virtcam: serving on unix:", 0), 0u) << errors;
    EXPECT_EQ(errors.find("fd limit"), std::string::npos) << errors;
}

std::string file_text(const std::string &path) {
    gchar *text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
        return "<none>";
    std::string s = text;
    g_free(text);
    return s;
}

// What a script starting the camera relies on: the address file, the pid file and the first
// line come once everything serves (here: the live view too), and go at a clean exit.
TEST(DaemonTest, AnnouncesItselfOnlyOnceEverythingServes) {
    TempDir dir;
    const std::string address_file = dir.path + "/address";
    const std::string pid_file = dir.path + "/pid";
    RunningDaemon daemon(
        {"--http", "127.0.0.1:0", "--address-file", address_file, "--pid-file", pid_file});
    ASSERT_EQ(daemon.first_line().rfind("DBUS_SYSTEM_BUS_ADDRESS=unix:", 0), 0u)
        << daemon.first_line();
    EXPECT_EQ(file_text(address_file), daemon.address() + "\n");
    EXPECT_EQ(file_text(pid_file), std::to_string(daemon.pid()) + "\n");
    // The names are owned when the address is out.
    const Output o =
        daemon.gdbus({"--dest", "com.vorn.Graphics2", "--object-path", "/com/tessra/VirtCam",
                      "--method", "com.tessra.VirtCam.Control.ListOverlays"});
    EXPECT_EQ(o.out, "(@a(ioiib) [],)\n") << o.err;
    const int status = daemon.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(g_file_test(address_file.c_str(), G_FILE_TEST_EXISTS));
    EXPECT_FALSE(g_file_test(pid_file.c_str(), G_FILE_TEST_EXISTS));
}

// A start that fails says why, exits non-zero, and announces nothing: no line on stdout, no
// address or pid file.
TEST(DaemonTest, AStartThatFailsNamesItsCauseAndAnnouncesNothing) {
    // A port taken by a listener of this test.
    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof in;
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&in), sizeof in), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr *>(&in), &length), 0);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(in.sin_port));
    // A bus on which another camera owns the names.
    RunningDaemon other({});
    ASSERT_FALSE(other.first_line().empty());

    struct Case {
        const char *title;
        std::vector<std::string> args;
        std::vector<const char *> said;
    };
    const std::vector<Case> cases = {
        {"a taken port", {"--private-bus", "--http", taken}, {taken.c_str(), "port is taken"}},
        {"names owned by another",
         {"--bus-address", other.address()},
         {"owned by another", "a camera serves on this bus already", "--wait-overlays",
          "--private-bus"}},
        // Most likely meant: the running camera's streams.
        {"--print-streams next to a camera",
         {"--bus-address", other.address(), "--print-streams"},
         {"a camera serves on this bus already", "com.tessra.VirtCam.Control.ListStreams"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        TempDir dir;
        std::vector<std::string> args = {VIRTCAM_DAEMON, "--address-file", dir.path + "/address",
                                         "--pid-file", dir.path + "/pid"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Output o = run(args);
        ASSERT_TRUE(o.ran);
        EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 1) << o.status;
        EXPECT_EQ(o.out, "");
        for (const char *text : c.said)
            EXPECT_NE(o.err.find(text), std::string::npos) << text << " in: " << o.err;
        EXPECT_FALSE(g_file_test((dir.path + "/address").c_str(), G_FILE_TEST_EXISTS));
        EXPECT_FALSE(g_file_test((dir.path + "/pid").c_str(), G_FILE_TEST_EXISTS));
    }
}

// A user's CI without a sleep: wait until the application's overlays are drawn, compare, and
// after the application is gone, compare against the bare frame until it matches.
TEST(DaemonTest, WaitsForOverlaysAndForAFrameThatMatches) {
    TempDir dir;
    RunningDaemon daemon({"--stream", "0:1:640x360:h264", "--stream", "1:1:320x180:jpeg"});
    ASSERT_FALSE(daemon.first_line().empty());
    const std::string address = daemon.address();
    auto virtcam = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {VIRTCAM_DAEMON, "--bus-address", address});
        return run(args);
    };
    auto exit_code = [](const Output &o) {
        return WIFEXITED(o.status) ? WEXITSTATUS(o.status) : -1;
    };
    const std::string bare = dir.path + "/bare.png";
    ASSERT_EQ(exit_code(virtcam({"--write-reference", "0:" + bare})), 0);

    Output o = virtcam({"--wait-overlays", "1", "--timeout", "0.2"});
    EXPECT_EQ(exit_code(o), 1) << o.err;
    EXPECT_EQ(o.out, "timed out after 0.2 s: no overlay shown\n");
    // A stream the camera does not have: said at once, not waited out as a timeout.
    o = virtcam({"--wait-overlays", "0:1", "--wait-overlays", "9:1", "--timeout", "60"});
    EXPECT_EQ(exit_code(o), 2) << o.out << o.err;
    EXPECT_EQ(o.err, "tessra-virtcam: the camera has no stream 9\n");
    EXPECT_EQ(o.out, "");

    gchar **env =
        g_environ_setenv(g_get_environ(), "DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
    const char *argv[] = {EXAMPLE_CLOCK, nullptr};
    GPid clock = 0;
    ErrorPtr err;
    const bool spawned =
        g_spawn_async(nullptr, const_cast<char **>(argv), env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                      nullptr, &clock, out(err));
    g_strfreev(env);
    ASSERT_TRUE(spawned) << error_text(err);
    struct Reaper {
        GPid pid;
        ~Reaper() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{clock};
    // The clock draws two overlays on each stream.
    o = virtcam({"--wait-overlays", "0:2", "--wait-overlays", "1:2", "--wait-overlays", "4",
                 "--timeout", "30"});
    EXPECT_EQ(exit_code(o), 0) << o.out << o.err;
    EXPECT_EQ(o.out, "2 on stream 0, 2 on stream 1 shown\n");
    // Drawn, the frame differs from the bare one however long one waits for it.
    o = virtcam({"--compare", "0:" + bare, "--wait", "0.2"});
    EXPECT_EQ(exit_code(o), 1) << o.out << o.err;

    kill(clock, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(clock, &status, 0), clock);
    reaper.pid = -1;
    o = virtcam({"--compare", "0:" + bare, "--wait", "30"});
    EXPECT_EQ(exit_code(o), 0) << o.out << o.err;
    EXPECT_NE(o.out.find("matches"), std::string::npos) << o.out;
}

// Paths are bytes, whatever the locale: a path with letters outside ASCII works in the C
// locale and in a UTF-8 one, and the help speaks the locale's characters. Numbers read the
// same in every locale the machine has (a decimal comma locale among them where installed).
TEST(DaemonTest, NonAsciiPathsAndNumbersWorkInEveryLocale) {
    TempDir dir;
    RunningDaemon daemon({"--stream", "0:1:64x48:h264"});
    ASSERT_FALSE(daemon.first_line().empty());
    std::vector<std::string> locales = {"C", "C.UTF-8"};
    for (const char *comma : {"de_DE.UTF-8", "fr_FR.UTF-8"}) {
        if (locale_t installed = newlocale(LC_ALL_MASK, comma, nullptr)) {
            freelocale(installed);
            locales.push_back(comma);
        }
    }
    for (const std::string &locale : locales) {
        SCOPED_TRACE(locale);
        gchar **env = g_environ_setenv(g_get_environ(), "LC_ALL", locale.c_str(), TRUE);
        env = g_environ_setenv(env, "DBUS_SYSTEM_BUS_ADDRESS", daemon.address().c_str(), TRUE);
        const std::string reference = dir.path + "/référence-" + locale + "-ü.png";
        Output o = run({VIRTCAM_DAEMON, "--write-reference", "0:" + reference}, env);
        EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.err;
        EXPECT_TRUE(g_file_test(reference.c_str(), G_FILE_TEST_EXISTS)) << o.err;
        o = run({VIRTCAM_DAEMON, "--compare", "0:" + reference, "--wait", "0.5"}, env);
        EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.out << o.err;
        o = run({VIRTCAM_DAEMON, "--wait-overlays", "0", "--timeout", "0.5"}, env);
        EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.out << o.err;
        g_strfreev(env);
    }
    gchar **utf8 = g_environ_setenv(g_get_environ(), "LC_ALL", "C.UTF-8", TRUE);
    const Output help = run({VIRTCAM_DAEMON, "--help"}, utf8);
    g_strfreev(utf8);
    EXPECT_NE(help.out.find("[OPTION…]"), std::string::npos) << help.out.substr(0, 80);
}

// The daemon's resident memory in bytes (VmRSS), 0 when it cannot be read.
size_t resident_bytes(GPid pid) {
    gchar *text = nullptr;
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
        return 0;
    const char *line = strstr(text, "VmRSS:");
    const size_t kb = line ? strtoull(line + 6, nullptr, 10) : 0;
    g_free(text);
    return kb * 1024;
}

// "WxH" of the JPEG file in a pushed frame message (after its 4-byte length and header).
std::string jpeg_size(const std::string &message) {
    if (message.size() < 4)
        return "<none>";
    const auto *b = reinterpret_cast<const unsigned char *>(message.data());
    const size_t start = 4 + (b[0] | (b[1] << 8) | (b[2] << 16) | (size_t{b[3]} << 24));
    for (size_t i = start; i + 9 < message.size(); ++i) {
        if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC1)) // start of frame
            return std::to_string((b[i + 7] << 8) | b[i + 8]) + "x" +
                   std::to_string((b[i + 5] << 8) | b[i + 6]);
    }
    return "<no frame header>";
}

// Live-view clients that stop reading are sent nothing more than a window of frames: the
// daemon's memory stays as it was while a client that reads gets frame after frame.
TEST(DaemonTest, LiveViewClientsThatStopReadingDoNotGrowTheDaemon) {
    // Under AddressSanitizer, memory freed is held back for a while (its quarantine), which
    // would count here as growth: not for this daemon.
    const char *asan = g_getenv("ASAN_OPTIONS");
    const std::string options =
        std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=0";
    gchar **daemon_env = g_environ_setenv(g_get_environ(), "ASAN_OPTIONS", options.c_str(), TRUE);
    RunningDaemon daemon({"--http", "127.0.0.1:0", "--stream", "0:1:1920x1080:h264"}, daemon_env);
    g_strfreev(daemon_env);
    ASSERT_EQ(daemon.first_line().rfind("DBUS_SYSTEM_BUS_ADDRESS=unix:", 0), 0u)
        << daemon.first_line();
    daemon.error_line(); // serving on ...
    const std::string view = daemon.error_line();
    const std::string prefix = "tessra-virtcam: live view on http://127.0.0.1:";
    ASSERT_EQ(view.rfind(prefix, 0), 0u) << view;
    const int port = atoi(view.c_str() + prefix.size());

    // The clock redrawing 30 times a second: a new frame every 33 ms.
    gchar **env = g_environ_setenv(g_get_environ(), "DBUS_SYSTEM_BUS_ADDRESS",
                                   daemon.address().c_str(), TRUE);
    const char *argv[] = {EXAMPLE_CLOCK, "0", "30", nullptr};
    GPid clock = 0;
    ErrorPtr err;
    const bool spawned =
        g_spawn_async(nullptr, const_cast<char **>(argv), env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                      nullptr, &clock, out(err));
    g_strfreev(env);
    ASSERT_TRUE(spawned) << error_text(err);
    struct Reaper {
        GPid pid;
        ~Reaper() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{clock};

    WebSocketClient reader(port);
    ASSERT_TRUE(reader.upgraded()) << reader.status_line();
    size_t largest = 0;
    std::string last;
    // Reads (and acknowledges) until `frames` frames have come; false when they stop coming.
    auto read_frames = [&](int frames) {
        while (frames > 0) {
            const WebSocketClient::Message m = reader.next();
            if (m.opcode != 1 && m.opcode != 2)
                return false;
            if (!reader.send_text(R"({"ack": true})"))
                return false;
            if (m.opcode == 2) {
                --frames;
                largest = std::max(largest, m.payload.size());
                last = m.payload;
            }
        }
        return true;
    };
    // Showing every stream, a client gets previews: at most 960 pixels a side.
    std::string payload;
    for (WebSocketClient::Message m = reader.next(); m.opcode == 1 || m.opcode == 2;
         m = reader.next()) {
        ASSERT_TRUE(reader.send_text(R"({"ack": true})"));
        if (m.opcode == 2) {
            payload = m.payload;
            break;
        }
    }
    EXPECT_EQ(jpeg_size(payload), "960x540");
    // Zoomed in on the stream, it gets the frames in full; so do the clients below.
    ASSERT_TRUE(reader.send_text(R"({"only": 0})"));
    ASSERT_TRUE(read_frames(10));
    const size_t before = resident_bytes(daemon.pid());
    ASSERT_GT(before, 0u);

    std::vector<std::unique_ptr<WebSocketClient>> stalled;
    for (int i = 0; i < 4; ++i) {
        stalled.push_back(std::make_unique<WebSocketClient>(port, "/live", "", 4096));
        ASSERT_TRUE(stalled.back()->upgraded()) << stalled.back()->status_line();
        ASSERT_TRUE(stalled.back()->send_text(R"({"only": 0})"));
    }
    // Every frame the reader gets was there for the stalled clients too: queued for them, 100
    // frames of this size would take 4 x 150 x `largest` bytes.
    constexpr int kFrames = 100;
    ASSERT_TRUE(read_frames(kFrames));
    const size_t after = resident_bytes(daemon.pid());
    const size_t bound = 16u << 20;
    EXPECT_LT(after, before + bound)
        << "RSS " << before << " -> " << after << " bytes; frames of " << largest << " bytes";
    ASSERT_GT(4 * kFrames * largest, 2 * bound) << "the frames too small to tell";
    EXPECT_EQ(jpeg_size(last), "1920x1080");

    // They go, and the reader still gets frames.
    stalled.clear();
    EXPECT_TRUE(read_frames(5));
    const int status = daemon.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// SIGTERM ends the daemon while a client that sends requests and reads no reply stays
// connected: the camera waits on no client.
TEST(DaemonTest, EndsOnSigtermWhileAClientLeavesItsRepliesUnread) {
    RunningDaemon daemon({});
    ASSERT_EQ(daemon.first_line().rfind("DBUS_SYSTEM_BUS_ADDRESS=unix:", 0), 0u)
        << daemon.first_line();
    ErrorPtr err;
    ObjectPtr<GDBusConnection> client(g_dbus_connection_new_for_address_sync(
        daemon.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, out(err)));
    ASSERT_TRUE(client) << error_text(err);
    GUnixFDList *fds = nullptr;
    VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
        client.get(), virtcam::kGraphicsBusName, virtcam::kGraphicsPath,
        virtcam::kGraphicsInterface, "GetCommandChannel", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &fds, nullptr, out(err)));
    ObjectPtr<GUnixFDList> owned(fds);
    ASSERT_TRUE(reply) << error_text(err);
    UniqueFd channel = take_fd(reply.get(), fds);
    ASSERT_TRUE(channel.valid());

    // Replies far beyond what the socket holds, within the channel's bound; sent as far as
    // the daemon takes them in 10 s.
    std::string requests;
    for (int i = 0; i < 8000; ++i)
        requests += versions_request() + std::string(1, '\0');
    const gint64 give_up = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    for (size_t sent = 0; sent < requests.size() && g_get_monotonic_time() < give_up;) {
        pollfd p = {channel.get(), POLLOUT, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        const ssize_t n = send(channel.get(), requests.data() + sent, requests.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        ASSERT_TRUE(n > 0 || errno == EAGAIN || errno == EINTR) << g_strerror(errno);
        sent += n > 0 ? static_cast<size_t>(n) : 0;
    }

    // Ended within 10 s, the client still there (seen without reaping, which terminate() does).
    kill(daemon.pid(), SIGTERM);
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    siginfo_t info = {};
    while (waitid(P_PID, static_cast<id_t>(daemon.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
               0 &&
           info.si_pid == 0 && g_get_monotonic_time() < deadline)
        g_usleep(10000);
    ASSERT_NE(info.si_pid, 0) << "the daemon did not end on SIGTERM";
    const int status = daemon.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
} // namespace tessra_test
