// SPDX-License-Identifier: MIT
// Clients apart: a client that never reads its replies delays no other client and is cut off
// at its channel's bound.
#include "client.h"
#include "descriptors.h"

#include <errno.h>
#include <poll.h>

namespace tessra_test {
namespace {

using IsolationTest = VirtcamTest;

// A second client on the test bus: a connection of its own, with its own unique name.
class SecondClient {
public:
    SecondClient() {
        ErrorOut err;
        connection_.reset(g_dbus_connection_new_for_address_sync(
            TestBus::address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, err.out()));
        EXPECT_TRUE(connection_) << err.message();
    }
    ~SecondClient() { g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr); }

    // A call as call() makes it (with its 5 s timeout), from this client.
    VariantPtr call(const char *dest, const char *path, const char *interface, const char *method,
                    GVariant *parameters, GError **error, GUnixFDList **fds = nullptr) {
        return VariantPtr(g_dbus_connection_call_with_unix_fd_list_sync(
            connection_.get(), dest, path, interface, method, parameters, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, fds, nullptr, error));
    }
    VariantPtr call_graphics(const char *method, GVariant *parameters, GError **error,
                             GUnixFDList **fds = nullptr) {
        return call(virtcam::kGraphicsBusName, virtcam::kGraphicsPath, virtcam::kGraphicsInterface,
                    method, parameters, error, fds);
    }
    CommandSocket open_channel() {
        ErrorOut err;
        GUnixFDList *fds = nullptr;
        VariantPtr reply = call_graphics("GetCommandChannel", nullptr, err.out(), &fds);
        ObjectPtr<GUnixFDList> owned(fds);
        EXPECT_TRUE(reply) << err.message();
        return reply ? CommandSocket(take_fd(reply.get(), fds)) : CommandSocket();
    }

private:
    ObjectPtr<GDBusConnection> connection_;
};

// Sends all of `bytes` without waiting on a socket the camera does not empty; false when the
// camera has not taken them within `timeout_ms`, or closed the socket (`closed` says which).
bool send_within(int fd, const std::string &bytes, int timeout_ms, bool *closed = nullptr) {
    const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            if (closed)
                *closed = errno == EPIPE || errno == ECONNRESET;
            return false;
        }
        const gint64 left = (deadline - g_get_monotonic_time()) / 1000;
        pollfd p = {fd, POLLOUT, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
            return false;
    }
    return true;
}

size_t memfd_count() {
    size_t n = 0;
    for (const auto &[fd, target] : open_descriptors())
        n += target.rfind("/memfd:", 0) == 0;
    return n;
}

// A client that sends request after request and never reads a reply: the camera goes on
// serving every other client meanwhile, and cuts it off once the replies it left unread pass
// the channel's bound.
TEST_F(IsolationTest, AClientThatNeverReadsDelaysNoOneAndIsCutOff) {
    ErrorOut err;
    const std::string path = create_overlay(overlay_properties(0, "16x4"), err.out());
    ASSERT_FALSE(path.empty()) << err.message();
    const int id = overlay_id(path);
    CommandSocket flood = CommandSocket::open();
    ASSERT_TRUE(flood.valid());

    // Replies far beyond what the socket holds (about 500 kB of them, several thousand
    // messages), and still within the bound.
    constexpr size_t kRequests = 8000;
    std::string requests;
    for (size_t i = 0; i < kRequests; ++i)
        requests += versions_request() + std::string(1, '\0');
    ASSERT_TRUE(send_within(flood.fd(), requests, 20000)) << "the camera stopped taking requests";
    EXPECT_TRUE(camera().wait_for_requests("getSupportedVersions", kRequests, 20000))
        << camera().requests().size() << " requests served";

    // Unread, and still connected: another client is answered, on the bus and on a channel.
    SecondClient other;
    VariantPtr resolution =
        other.call_graphics("GetSourceResolution", g_variant_new("(i)", 1), err.out());
    ASSERT_TRUE(resolution) << err.message();
    const char *text = nullptr;
    g_variant_get(resolution.get(), "(&s)", &text);
    EXPECT_STREQ(text, "1920x1080");
    CommandSocket channel = other.open_channel();
    ASSERT_TRUE(channel.valid());
    EXPECT_NE(channel.exchange(versions_request()).find("apiVersions"), std::string::npos);
    EXPECT_EQ(camera().open_channels(), 2u);

    // Buffers asked for and never taken: their descriptors wait too, until the bound cuts the
    // client off. What the camera held for it is closed then.
    const size_t memfds = memfd_count();
    bool closed = false;
    for (int i = 0; i < 100000 && !closed; ++i) {
        if (!send_within(flood.fd(), buffer_request(id) + std::string(1, '\0'), 20000, &closed))
            break;
    }
    ASSERT_TRUE(closed) << "the flooding client was never cut off";
    ASSERT_TRUE(camera().wait_until([&] { return camera().open_channels() == 1; }));
    EXPECT_EQ(memfd_count(), memfds);
    EXPECT_NE(channel.exchange(versions_request()).find("apiVersions"), std::string::npos);
}

} // namespace
} // namespace tessra_test
