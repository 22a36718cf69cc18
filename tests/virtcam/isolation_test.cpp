// SPDX-License-Identifier: MIT
// Clients apart: a client that never reads its replies delays no other client and is cut off
// at its channel's bound, and another client's overlay is answered as one that does not exist.
#include "client.h"
#include "descriptors.h"

#include <errno.h>
#include <poll.h>

#include <functional>

namespace tessra_test {
namespace {

using IsolationTest = VirtcamTest;

// A second client on the test bus: a connection of its own, with its own unique name.
class SecondClient {
public:
    SecondClient() {
        ErrorPtr err;
        connection_.reset(g_dbus_connection_new_for_address_sync(
            TestBus::address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, out(err)));
        EXPECT_TRUE(connection_) << error_text(err);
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
        ErrorPtr err;
        GUnixFDList *fds = nullptr;
        VariantPtr reply = call_graphics("GetCommandChannel", nullptr, out(err), &fds);
        ObjectPtr<GUnixFDList> owned(fds);
        EXPECT_TRUE(reply) << error_text(err);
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
    ErrorPtr err;
    const std::string path = create_overlay(overlay_properties(0, "16x4"), out(err));
    ASSERT_FALSE(path.empty()) << error_text(err);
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
        other.call_graphics("GetSourceResolution", g_variant_new("(i)", 1), out(err));
    ASSERT_TRUE(resolution) << error_text(err);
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

std::string print(GVariant *v) {
    tessra::CharPtr text(g_variant_print(v, TRUE));
    return text.get();
}

// Every call of a second client on this client's overlay, over the bus and over its own
// command channel, gets the answer it gets once the overlay is gone, and changes nothing.
TEST_F(IsolationTest, AnotherClientsOverlayIsAnsweredAsOneThatDoesNotExist) {
    ErrorPtr err;
    const std::string path = create_overlay(overlay_properties(0, "16x4"), out(err));
    ASSERT_FALSE(path.empty()) << error_text(err);
    const int id = overlay_id(path);
    CommandSocket ours = CommandSocket::open();
    // Buffer 0 handed out to this client, not yet submitted.
    ASSERT_TRUE(ours.send(buffer_request(id)));
    UniqueFd buffer = ours.receive_fd(out(err));
    ASSERT_TRUE(buffer.valid()) << error_text(err);
    ASSERT_EQ(buffer_handle(ours.receive()), 0);
    const auto before = camera().overlays();

    SecondClient other;
    CommandSocket theirs = other.open_channel();
    ASSERT_TRUE(theirs.valid());
    auto bus = [&](const char *object, const char *interface, const char *method,
                   GVariant *parameters) {
        ErrorPtr e;
        VariantPtr reply =
            other.call(virtcam::kOverlayBusName, object, interface, method, parameters, out(e));
        return reply ? "answered " + print(reply.get()) : std::string(error_text(e));
    };
    // The descriptor ahead of the reply (its size), and the reply.
    auto command = [&](const std::string &request, bool descriptor) {
        if (!theirs.send(request))
            return std::string("<send failed>");
        std::string answer;
        if (descriptor) {
            ErrorPtr e;
            UniqueFd fd = theirs.receive_fd(out(e));
            answer = fd.valid() ? "descriptor of " + std::to_string(fd_size(fd.get())) + " bytes, "
                                : std::string("no descriptor: ") + error_text(e) + ", ";
        }
        return answer + theirs.receive();
    };
    const char *properties = "org.freedesktop.DBus.Properties";
    const std::vector<std::pair<const char *, std::function<std::string()>>> calls = {
        {"SetProperties",
         [&] {
             GVariantBuilder b;
             g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
             g_variant_builder_add(&b, "{ss}", "Position", "bottomright");
             return bus(path.c_str(), virtcam::kOverlayInterface, "SetProperties",
                        g_variant_new("(a{ss})", &b));
         }},
        {"Get",
         [&] {
             return bus(path.c_str(), properties, "Get",
                        g_variant_new("(ss)", virtcam::kOverlayInterface, "OverlayId"));
         }},
        {"GetAll",
         [&] {
             return bus(path.c_str(), properties, "GetAll",
                        g_variant_new("(s)", virtcam::kOverlayInterface));
         }},
        {"Set",
         [&] {
             return bus(path.c_str(), properties, "Set",
                        g_variant_new("(ssv)", virtcam::kOverlayInterface, "OverlayId",
                                      g_variant_new_int32(7)));
         }},
        {"getBuffer", [&] { return command(buffer_request(id), true); }},
        {"submitBuffer", [&] { return command(submit_request(id, 0), false); }},
        {"RemoveOverlay",
         [&] {
             return bus(virtcam::kFactoryPath, virtcam::kFactoryInterface, "RemoveOverlay",
                        g_variant_new("(o)", path.c_str()));
         }},
    };
    std::vector<std::string> answers;
    for (const auto &[what, answer] : calls) {
        answers.push_back(answer());
        EXPECT_EQ(answers.back().rfind("answered", 0), std::string::npos) << what;
    }

    // The overlay is as it was, and still this client's to draw.
    const auto after = camera().overlays();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].object_path, path);
    EXPECT_EQ(after[0].properties, before[0].properties);
    EXPECT_EQ(overlay_id(path), id);
    EXPECT_TRUE(camera().submissions().empty());
    EXPECT_EQ(error_code(ours.exchange(submit_request(id, 0))), 0);
    ASSERT_TRUE(ours.send(buffer_request(id)));
    UniqueFd next = ours.receive_fd(out(err));
    EXPECT_EQ(buffer_handle(ours.receive()), 1) << "the ring moved on for another client";

    // Once it is gone, the second client gets the same answers, word for word.
    VariantPtr removed =
        call(virtcam::kOverlayBusName, virtcam::kFactoryPath, virtcam::kFactoryInterface,
             "RemoveOverlay", g_variant_new("(o)", path.c_str()), out(err));
    ASSERT_TRUE(removed) << error_text(err);
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].second(), answers[i]) << calls[i].first;
}

} // namespace
} // namespace tessra_test
