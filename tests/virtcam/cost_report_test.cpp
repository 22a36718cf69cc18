// SPDX-License-Identifier: MIT
// The overlays' cost figures of the tessra-virtcam daemon, measured from an application of
// known cost (render_cost_app, through the client library): its render time and its frames
// missed in GetReport and in the --report file written when the daemon is ended by a signal.
#include "client.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessra_test {
namespace {

std::string read_file(const std::string &path) {
    gchar *text = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(path.c_str(), &text, &size, nullptr))
        return "";
    std::string s(text, size);
    g_free(text);
    return s;
}

// The daemon on a private bus with --report, found through its --address-file.
class ReportingDaemon {
public:
    ReportingDaemon(const std::string &dir, std::vector<std::string> extra) : dir_(dir) {
        std::vector<std::string> args = {VIRTCAM_DAEMON,   "--private-bus", "--address-file",
                                         dir + "/address", "--report",      dir + "/report.json"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<const char *> argv;
        for (const std::string &a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        ErrorPtr err;
        if (!g_spawn_async(
                nullptr, const_cast<char **>(argv.data()), nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                nullptr, nullptr, &pid_, out(err))) {
            ADD_FAILURE() << error_text(err);
            return;
        }
        const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
        while (address_.empty() && g_get_monotonic_time() < deadline) {
            const std::string line = read_file(dir + "/address");
            if (!line.empty() && line.back() == '\n')
                address_ = line.substr(0, line.size() - 1);
            else
                g_usleep(20000);
        }
        EXPECT_FALSE(address_.empty()) << "the daemon did not announce its bus";
    }
    ~ReportingDaemon() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string &address() const { return address_; }

    // The application with the daemon's bus as its system bus; its exit status.
    int run_app(const std::vector<std::string> &args) {
        std::vector<const char *> argv = {RENDER_COST_APP};
        for (const std::string &a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        gchar **env =
            g_environ_setenv(g_get_environ(), "DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), TRUE);
        int status = -1;
        gchar *err_text = nullptr;
        const bool ran =
            g_spawn_sync(nullptr, const_cast<char **>(argv.data()), env, G_SPAWN_STDOUT_TO_DEV_NULL,
                         nullptr, nullptr, nullptr, &err_text, &status, nullptr);
        g_strfreev(env);
        EXPECT_TRUE(ran);
        app_errors_ = err_text ? err_text : "";
        g_free(err_text);
        return status;
    }
    const std::string &app_errors() const { return app_errors_; }

    // GetReport on the control object, parsed; null when it fails.
    JsonPtr get_report() {
        ErrorPtr err;
        ObjectPtr<GDBusConnection> c(g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, out(err)));
        if (!c) {
            ADD_FAILURE() << error_text(err);
            return JsonPtr();
        }
        VariantPtr reply(g_dbus_connection_call_sync(
            c.get(), virtcam::kGraphicsBusName, virtcam::kControlPath, virtcam::kControlInterface,
            "GetReport", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
            out(err)));
        g_dbus_connection_close_sync(c.get(), nullptr, nullptr);
        if (!reply) {
            ADD_FAILURE() << error_text(err);
            return JsonPtr();
        }
        const char *text = nullptr;
        g_variant_get(reply.get(), "(&s)", &text);
        return JsonPtr(json_loads(text, 0, nullptr));
    }

    // Sends `signal`; the exit status.
    int end(int signal) {
        kill(pid_, signal);
        int status = -1;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    std::string dir_;
    GPid pid_ = -1;
    std::string address_;
    std::string app_errors_;
};

const json_t *only_overlay(const json_t *report) {
    const json_t *overlays = json_object_get(report, "overlays");
    return json_array_size(overlays) == 1 ? json_array_get(overlays, 0) : nullptr;
}

double number(const json_t *object, const char *path) {
    const json_t *v = object;
    gchar **parts = g_strsplit(path, ".", -1);
    for (gchar **p = parts; *p && v; ++p)
        v = json_object_get(v, *p);
    g_strfreev(parts);
    EXPECT_TRUE(json_is_number(v)) << path;
    return json_number_value(v);
}

// One application of known cost against a 30 fps stream, and the daemon ended by a signal.
// The bounds are wide on purpose: they hold on two loaded cores, where a render may take
// longer than asked and a redraw may come late, but not when a figure is wrong (render times
// not taken between getBuffer and submitBuffer, frames counted against the wrong rate).
TEST(CostReportTest, AnApplicationsRenderTimeAndMissedFramesReachTheReport) {
    struct Case {
        const char *what;
        int sleep_ms, period_ms, frames;
        double render_min_ms, render_max_ms; // the median
        double missed_min, missed_max;       // the fraction of frames missed
        int signal;
    };
    const std::vector<Case> cases = {
        // Renders of 40 ms, every third frame of the stream: two frames of three missed.
        {"40 ms renders at 10 Hz", 40, 100, 25, 38, 400, 0.50, 0.90, SIGTERM},
        // A quick render every second frame: half the frames missed.
        {"quick renders at 15 Hz", 0, 66, 40, 0, 40, 0.35, 0.75, SIGINT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ReportingDaemon daemon(dir.path, {"--stream", "0:1:640x480:h264"});
        ASSERT_FALSE(daemon.address().empty());
        const int app = daemon.run_app(
            {std::to_string(c.sleep_ms), std::to_string(c.period_ms), std::to_string(c.frames)});
        EXPECT_TRUE(WIFEXITED(app) && WEXITSTATUS(app) == 0) << daemon.app_errors();

        // The application gone, its overlay is reported as removed.
        JsonPtr live;
        const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        do {
            live = daemon.get_report();
            const json_t *o = only_overlay(live.get());
            if (o && json_is_false(json_object_get(o, "alive")))
                break;
            g_usleep(20000);
        } while (g_get_monotonic_time() < deadline);
        ASSERT_TRUE(only_overlay(live.get())) << "GetReport: one overlay";
        ASSERT_TRUE(json_is_false(json_object_get(only_overlay(live.get()), "alive")));

        const int status = daemon.end(c.signal);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        JsonPtr report(json_loads(read_file(dir.path + "/report.json").c_str(), 0, nullptr));
        ASSERT_TRUE(report) << "the report file parses";
        // What GetReport said once the application had gone is what the file says.
        EXPECT_TRUE(json_equal(report.get(), live.get()));
        EXPECT_STREQ(json_string_value(json_object_get(report.get(), "measured_on")),
                     "this machine, not a camera");
        const json_t *o = only_overlay(report.get());
        ASSERT_TRUE(o);
        EXPECT_EQ(number(o, "stream"), 0);
        EXPECT_EQ(number(o, "stream_fps"), 30);
        EXPECT_EQ(number(o, "submissions"), c.frames);
        EXPECT_EQ(number(o, "render_ms.samples"), c.frames);
        // The whole ARGB buffer of the overlay as scaled to the stream, with every submission.
        EXPECT_EQ(number(o, "bytes_per_submission"), number(o, "width") * number(o, "height") * 4);
        const double median = number(o, "render_ms.median");
        EXPECT_GE(median, c.render_min_ms);
        EXPECT_LE(median, c.render_max_ms);
        EXPECT_GE(number(o, "render_ms.max"), number(o, "render_ms.p95"));
        const double missed = number(o, "missed_fraction");
        EXPECT_GE(missed, c.missed_min);
        EXPECT_LE(missed, c.missed_max);
        EXPECT_GT(number(o, "frames_missed"), 0);
        EXPECT_GT(number(o, "frames_expected"), number(o, "frames_missed"));
        EXPECT_TRUE(json_is_string(json_object_get(report.get(), "note")));
    }
}

// A --report that could not be written at the end is refused before the camera starts, not
// found out after a long run.
TEST(CostReportTest, AReportThatCannotBeWrittenIsRefusedAtTheStart) {
    TempDir dir;
    struct Case {
        std::string path, message;
    } cases[] = {
        {"/no/such/dir/report.json", "the folder does not exist"},
        {dir.path, "it is a folder, not a file"},
        {dir.path + "/", "it is a folder, not a file"},
        {"", "no file named"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("--report '" + c.path + "'");
        // A camera that is not refused serves on: ended after a deadline, as a failure.
        const char *argv[] = {"timeout",       "-s",       "KILL",         "60",   VIRTCAM_DAEMON,
                              "--private-bus", "--report", c.path.c_str(), nullptr};
        int status = -1;
        gchar *err_text = nullptr;
        ASSERT_TRUE(
            g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr,
                         static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                         nullptr, nullptr, nullptr, &err_text, &status, nullptr));
        const std::string err = err_text ? err_text : "";
        g_free(err_text);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        EXPECT_NE(err.find("--report " + c.path + ": " + c.message), std::string::npos) << err;
    }
}

} // namespace
} // namespace tessra_test
