/* SPDX-License-Identifier: MIT */
/*
 * virtcam_write_frames_probe: how long another client waits for the camera's bus while PNG
 * frames are written. On a running camera at ADDRESS, one client (a connection of its own)
 * calls WriteFrames(DIR) over and over, each call once the last is answered; meanwhile
 * another client (another connection) calls GetSourceResolution(1) every 10 ms and times
 * each round trip, for SECONDS. Then one line on stdout:
 * "samples=N median_ms=M p95_ms=P max_ms=X writes=W", W the WriteFrames answered meanwhile.
 *
 *   virtcam_write_frames_probe ADDRESS DIR SECONDS
 *
 * Built by scripts/virtcam-write-frames-latency.sh, which runs it.
 */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>

static GDBusConnection *connect_to(const char *address) {
    GError *error = NULL;
    GDBusConnection *c =
        g_dbus_connection_new_for_address_sync(address,
                                               G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
                                               NULL, NULL, &error);
    if (!c) {
        fprintf(stderr, "virtcam_write_frames_probe: cannot connect to %s: %s\n", address,
                error->message);
        exit(1);
    }
    return c;
}

struct writer {
    GDBusConnection *connection;
    const char *dir;
    gint stop;
    long writes;
    long failures;
};

static gpointer write_frames(gpointer data) {
    struct writer *w = data;
    while (!g_atomic_int_get(&w->stop)) {
        GError *error = NULL;
        GVariant *reply = g_dbus_connection_call_sync(
            w->connection, "com.vorn.Graphics2", "/com/tessra/VirtCam",
            "com.tessra.VirtCam.Control", "WriteFrames", g_variant_new("(s)", w->dir), NULL,
            G_DBUS_CALL_FLAGS_NONE, 60000, NULL, &error);
        if (reply) {
            g_variant_unref(reply);
            ++w->writes;
        } else {
            if (w->failures++ == 0)
                fprintf(stderr, "virtcam_write_frames_probe: WriteFrames: %s\n", error->message);
            g_error_free(error);
            g_usleep(10000);
        }
    }
    return NULL;
}

static int compare(const void *a, const void *b) {
    const gint64 x = *(const gint64 *)a, y = *(const gint64 *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: virtcam_write_frames_probe ADDRESS DIR SECONDS\n");
        return 2;
    }
    const double seconds = atof(argv[3]);
    struct writer w = {connect_to(argv[1]), argv[2], 0, 0, 0};
    GDBusConnection *prober = connect_to(argv[1]);
    GThread *thread = g_thread_new("writer", write_frames, &w);
    g_usleep(200000); /* the first WriteFrames under way */

    size_t n = 0, capacity = 1024;
    gint64 *samples = g_new(gint64, capacity);
    const gint64 end = g_get_monotonic_time() + (gint64)(seconds * G_USEC_PER_SEC);
    while (g_get_monotonic_time() < end) {
        GError *error = NULL;
        const gint64 t0 = g_get_monotonic_time();
        GVariant *reply = g_dbus_connection_call_sync(
            prober, "com.vorn.Graphics2", "/com/vorn/Graphics2", "com.vorn.Graphics2.Overlay",
            "GetSourceResolution", g_variant_new("(i)", 1), G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NONE, 60000, NULL, &error);
        const gint64 t1 = g_get_monotonic_time();
        if (!reply) {
            fprintf(stderr, "virtcam_write_frames_probe: GetSourceResolution: %s\n",
                    error->message);
            return 1;
        }
        g_variant_unref(reply);
        if (n == capacity)
            samples = g_renew(gint64, samples, capacity *= 2);
        samples[n++] = t1 - t0;
        g_usleep(10000);
    }
    g_atomic_int_set(&w.stop, 1);
    g_thread_join(thread);
    if (n == 0) {
        fprintf(stderr, "virtcam_write_frames_probe: no round trip in %s s\n", argv[3]);
        return 1;
    }
    qsort(samples, n, sizeof *samples, compare);
    printf("samples=%zu median_ms=%.3f p95_ms=%.3f max_ms=%.3f writes=%ld\n", n,
           samples[n / 2] / 1000.0, samples[n * 95 / 100] / 1000.0, samples[n - 1] / 1000.0,
           w.writes);
    g_free(samples);
    g_object_unref(prober);
    g_object_unref(w.connection);
    return w.failures == 0 ? 0 : 1;
}
