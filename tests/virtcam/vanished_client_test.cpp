// SPDX-License-Identifier: MIT
// Clients that go away without a word: the overlay service watches the unique name of each
// overlay's creator, removes its overlays when the name leaves the bus and closes its command
// sockets, while the overlays of every other client stay.
#include "client.h"
#include "frame_compare.h"

#include <signal.h>
#include <sys/wait.h>

#include <set>

namespace tessra_test {
namespace {

using VanishedClientTest = VirtcamTest;

// A second client on the test bus with a connection of its own, closed when it goes.
class OtherClient {
public:
    OtherClient() {
        ErrorPtr err;
        connection_.reset(g_dbus_connection_new_for_address_sync(
            TestBus::address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, out(err)));
        EXPECT_TRUE(connection_) << error_text(err);
    }
    std::string unique_name() const { return g_dbus_connection_get_unique_name(connection_.get()); }
    std::string create_overlay(int stream) {
        ErrorPtr err;
        VariantPtr reply(g_dbus_connection_call_sync(
            connection_.get(), virtcam::kOverlayBusName, virtcam::kFactoryPath,
            virtcam::kFactoryInterface, "CreateOverlay", overlay_properties(stream, "64x32"),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, out(err)));
        EXPECT_TRUE(reply) << error_text(err);
        const char *path = "";
        if (reply)
            g_variant_get(reply.get(), "(&o)", &path);
        return path;
    }
    CommandSocket open_channel() {
        ErrorPtr err;
        GUnixFDList *fds = nullptr;
        VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
            connection_.get(), virtcam::kGraphicsBusName, virtcam::kGraphicsPath,
            virtcam::kGraphicsInterface, "GetCommandChannel", nullptr, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, out(err)));
        ObjectPtr<GUnixFDList> owned(fds);
        EXPECT_TRUE(reply) << error_text(err);
        return reply ? CommandSocket(take_fd(reply.get(), fds)) : CommandSocket();
    }
    // CreateOverlay without waiting for the reply, then gone.
    void send_create_overlay_and_leave(int stream) {
        ObjectPtr<GDBusMessage> message(
            g_dbus_message_new_method_call(virtcam::kOverlayBusName, virtcam::kFactoryPath,
                                           virtcam::kFactoryInterface, "CreateOverlay"));
        g_dbus_message_set_body(message.get(), overlay_properties(stream, "64x32"));
        g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
        ErrorPtr err;
        EXPECT_TRUE(g_dbus_connection_send_message(
            connection_.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, out(err)))
            << error_text(err);
        EXPECT_TRUE(g_dbus_connection_flush_sync(connection_.get(), nullptr, out(err)))
            << error_text(err);
        leave();
    }
    void leave() { g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr); }

private:
    ObjectPtr<GDBusConnection> connection_;
};

std::set<std::string> overlay_paths(virtcam::VirtualCamera &camera) {
    std::set<std::string> paths;
    for (const auto &o : camera.overlays())
        paths.insert(o.object_path);
    return paths;
}

TEST_F(VanishedClientTest, AClientsOverlaysAndChannelsGoWithIt) {
    // This process stays; two others come, and one of them leaves.
    ErrorPtr err;
    const std::string ours = create_overlay(overlay_properties(0, "16x16"), out(err));
    ASSERT_FALSE(ours.empty()) << error_text(err);
    CommandSocket our_channel = CommandSocket::open();

    OtherClient leaving, staying;
    const std::string gone_0 = leaving.create_overlay(0);
    const std::string gone_2 = leaving.create_overlay(2);
    CommandSocket gone_channel = leaving.open_channel();
    const std::string kept = staying.create_overlay(1);
    CommandSocket kept_channel = staying.open_channel();
    ASSERT_EQ(overlay_paths(camera()), (std::set<std::string>{ours, gone_0, gone_2, kept}));
    ASSERT_EQ(camera().open_channels(), 3u);

    leaving.leave();
    ASSERT_TRUE(camera().wait_until([&] { return camera().overlays().size() == 2; }, 10000));
    EXPECT_EQ(overlay_paths(camera()), (std::set<std::string>{ours, kept}));
    // Its socket is closed from the camera's side; the others still answer.
    EXPECT_TRUE(gone_channel.closed_by_peer());
    EXPECT_EQ(camera().open_channels(), 2u);
    EXPECT_NE(our_channel.exchange(versions_request()).find("apiVersions"), std::string::npos);
    EXPECT_NE(kept_channel.exchange(versions_request()).find("apiVersions"), std::string::npos);
    // Its overlay objects are gone from the bus too.
    EXPECT_EQ(overlay_id(gone_0, out(err)), -1);

    staying.leave();
    ASSERT_TRUE(camera().wait_until([&] { return camera().overlays().size() == 1; }, 10000));
    EXPECT_EQ(overlay_paths(camera()), (std::set<std::string>{ours}));
}

// A client that had left before the service made its overlay (and began to watch it) is
// caught as well: the watch asks the bus about the name when it begins.
TEST_F(VanishedClientTest, AClientGoneBeforeItsOverlayWasMadeIsCaught) {
    OtherClient client;
    client.send_create_overlay_and_leave(3);
    ASSERT_TRUE(camera().wait_until(
        [&] {
            for (const auto &call : camera().property_calls()) {
                if (call.method == "CreateOverlay" && !call.object_path.empty())
                    return camera().overlays().empty();
            }
            return false;
        },
        10000));
}

// A real application, killed: its overlays go, and the frames are the bare pattern again.
TEST_F(VanishedClientTest, AnApplicationKilledLeavesNoOverlays) {
    std::map<int, virtcam::SurfacePtr> bare;
    for (const auto &stream : camera().streams())
        bare[stream.id] = frames().compose(stream.id);

    const char *argv[] = {EXAMPLE_CLOCK, nullptr};
    GPid pid = 0;
    ErrorPtr err;
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char **>(argv), nullptr,
                              G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, out(err)))
        << error_text(err);
    // Drawn: two overlays shown on every stream that takes overlays (a ycbcr stream takes
    // none).
    const bool drawn = camera().wait_until(
        [&] {
            std::map<int, int> shown;
            for (const auto &o : camera().overlays())
                shown[o.stream_id] += o.shown;
            for (const auto &stream : camera().streams()) {
                if (stream.type != "ycbcr" && shown[stream.id] < 2)
                    return false;
            }
            return true;
        },
        20000);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(drawn) << camera().overlays().size() << " overlays";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    ASSERT_TRUE(camera().wait_until(
        [&] { return camera().overlays().empty() && camera().open_channels() == 0; }, 10000));
    for (const auto &[id, surface] : bare) {
        virtcam::SurfacePtr now = frames().compose(id);
        const virtcam::FrameComparison c = virtcam::compare_frames(now.get(), surface.get(), 0);
        EXPECT_TRUE(c.same_size()) << "stream " << id;
        EXPECT_EQ(c.differing, 0u) << "stream " << id;
    }
}

} // namespace
} // namespace tessra_test
