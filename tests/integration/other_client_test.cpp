// SPDX-License-Identifier: MIT
// Another client on the same camera, through the public interface: its calls on the
// application's overlays are answered as for overlays that do not exist, so the application
// goes on drawing the overlays it has, unmade and unmoved.
#include "tessra.h"
#include "tessra_test.h"
#include "test_bus.h"

#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cairo.h>

#include <map>
#include <string>
#include <vector>

namespace {

namespace vc = tessra::virtcam;
using tessra_test::ErrorHolder;

void paint_red(void *context, int, const tessra_stream_info *, tessra_pos_type, float, float, int,
               int, void *) {
    cairo_t *cr = static_cast<cairo_t *>(context);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_paint(cr);
}

// Stream 0 (camera 1, 1920x1080, h264) only.
int first_stream_only(int camera, int width, int, int, int, int type) {
    return camera == 1 && width == 1920 && type == TESSRA_STREAM_H264;
}

// A client of the camera that is not the application: a bus connection of its own and a
// command channel of its own, used as raw calls.
class Intruder {
public:
    Intruder() {
        GError *error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            tessra_test::TestBus::address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        EXPECT_NE(connection_, nullptr) << (error ? error->message : "");
        g_clear_error(&error);
        GUnixFDList *fds = nullptr;
        GVariant *reply = g_dbus_connection_call_with_unix_fd_list_sync(
            connection_, vc::kGraphicsBusName, vc::kGraphicsPath, vc::kGraphicsInterface,
            "GetCommandChannel", nullptr, G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, &fds, nullptr, &error);
        EXPECT_NE(reply, nullptr) << (error ? error->message : "");
        g_clear_error(&error);
        if (reply && fds)
            channel_ = g_unix_fd_list_get(fds, 0, nullptr);
        if (reply)
            g_variant_unref(reply);
        if (fds)
            g_object_unref(fds);
    }
    ~Intruder() {
        if (channel_ >= 0)
            close(channel_);
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }

    // The D-Bus error name of the call, or "" when it was accepted.
    std::string call(const char *path, const char *interface, const char *method,
                     GVariant *parameters) {
        GError *error = nullptr;
        GVariant *reply = g_dbus_connection_call_sync(
            connection_, vc::kOverlayBusName, path, interface, method, parameters, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply) {
            g_variant_unref(reply);
            return "";
        }
        char *name = g_dbus_error_get_remote_error(error);
        std::string result = name ? name : error->message;
        g_free(name);
        g_error_free(error);
        return result;
    }
    // One request and its reply on the command channel (a descriptor ahead of it dropped).
    std::string exchange(const std::string &request) {
        if (send(channel_, request.c_str(), request.size() + 1, MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size() + 1))
            return "<send failed>";
        std::string reply;
        char buffer[4096];
        pollfd p = {channel_, POLLIN, 0};
        while (poll(&p, 1, 5000) == 1) {
            const ssize_t n = recv(channel_, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            reply.append(buffer, static_cast<size_t>(n));
            const size_t start = reply.find_first_not_of('\0');
            if (start != std::string::npos && reply.find('\0', start) != std::string::npos)
                return reply.substr(start, reply.find('\0', start) - start);
        }
        return "<no reply>";
    }

private:
    GDBusConnection *connection_ = nullptr;
    int channel_ = -1;
};

class OtherClient : public tessra_test::VirtcamTest {
protected:
    void TearDown() override {
        tessra_cleanup();
        VirtcamTest::TearDown();
    }
    // The CreateOverlay calls the camera had.
    size_t creations() {
        size_t n = 0;
        for (const vc::PropertiesCall &call : camera().property_calls())
            n += call.method == "CreateOverlay";
        return n;
    }
};

std::string request(const char *method, int overlay_id, const std::string &extra = "") {
    return std::string("{\"apiVersion\": \"1.2\", \"method\": \"") + method +
           "\", \"context\": \"1234\", \"params\": {\"overlayId\": " + std::to_string(overlay_id) +
           extra + "}}";
}

// Another client removes, moves and writes into the application's overlay: refused every time
// as for an overlay that does not exist, and the application's next redraw draws it where it
// was, without an error and without making it anew.
TEST_F(OtherClient, CannotRemoveMoveOrWriteTheApplicationsOverlay) {
    tessra_settings s;
    tessra_init_tessra_settings(&s);
    s.render_cb = paint_red;
    s.stream_select_cb = first_stream_only;
    ErrorHolder e;
    tessra_init(&s, e.out());
    ASSERT_EQ(e.error, nullptr) << e.message();
    tessra_overlay_data d = tessra_test::overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 16);
    ASSERT_GE(tessra_create_overlay(&d, nullptr, e.out()), 1) << e.message();
    tessra_redraw(e.out());
    ASSERT_EQ(e.error, nullptr) << e.message();
    const std::vector<vc::OverlayInfo> drawn = camera().overlays();
    ASSERT_EQ(drawn.size(), 1u);
    const vc::OverlayInfo &overlay = drawn[0];
    const size_t made = creations();

    Intruder other;
    GVariantBuilder moved;
    g_variant_builder_init(&moved, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&moved, "{ss}", "Position", "bottomright");
    EXPECT_EQ(other.call(overlay.object_path.c_str(), vc::kOverlayInterface, "SetProperties",
                         g_variant_new("(a{ss})", &moved)),
              "org.freedesktop.DBus.Error.UnknownMethod");
    EXPECT_EQ(other.call(vc::kFactoryPath, vc::kFactoryInterface, "RemoveOverlay",
                         g_variant_new("(o)", overlay.object_path.c_str())),
              vc::kErrorNoSuchOverlay);
    const std::string no_such = "\"code\":" + std::to_string(vc::kCodeNoSuchOverlay);
    for (const std::string &r : {request("getBuffer", overlay.overlay_id),
                                 request("submitBuffer", overlay.overlay_id, ", \"buffer\": 0")})
        EXPECT_NE(other.exchange(r).find(no_such), std::string::npos) << r;

    tessra_redraw(e.out());
    EXPECT_EQ(e.error, nullptr) << e.message();
    EXPECT_EQ(creations(), made) << "the overlay was made anew";
    const std::vector<vc::OverlayInfo> now = camera().overlays();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].object_path, overlay.object_path);
    const std::map<std::string, std::string> properties(now[0].properties.begin(),
                                                        now[0].properties.end());
    EXPECT_EQ(properties.at("Position"), "topleft");
    ASSERT_TRUE(now[0].shown);
    ASSERT_EQ(now[0].pixels.size(), 16u * 16u * 4u);
    // Premultiplied ARGB32 in memory order: opaque red.
    EXPECT_EQ(std::vector<uint8_t>(now[0].pixels.begin(), now[0].pixels.begin() + 4),
              (std::vector<uint8_t>{0, 0, 255, 255}));
}

} // namespace
