// SPDX-License-Identifier: MIT
// A client of the tests' own for the virtual camera: raw GDBus calls on the process-wide system
// bus and raw I/O on the command socket, the way the client library does them.
#pragma once

#include "control.h"
#include "glib_ptr.h"
#include "test_bus.h"

#include <gio/gio.h>
#include <gio/gunixconnection.h>
#include <gio/gunixfdlist.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

namespace tessra_test {

using tessra::error_text;
using tessra::ErrorPtr;
using tessra::JsonPtr;
using tessra::ObjectPtr;
using tessra::out;
using tessra::UniqueFd;
using tessra::VariantPtr;

// The exact request texts the client library sends (with its runs of blanks).
inline std::string versions_request() {
    return R"({       "method": "getSupportedVersions",       "context": "1234"     })";
}
inline std::string palette_request(const std::string &version = "1.2") {
    return R"({       "apiVersion": ")" + version +
           R"(",       "method": "getDefaultPalette",       "context": "1234",       "params":       {       }     })";
}
inline std::string buffer_request(int overlay_id, bool timestamp = false,
                                  const std::string &version = "1.2") {
    return R"({       "apiVersion": ")" + version +
           R"(",       "method": "getBuffer",       "context": "1234",       "params":       {         "overlayId": )" +
           std::to_string(overlay_id) + "         " +
           (timestamp ? ",       \"timestamp\":       {       }" : "") + "       }     }";
}
inline std::string submit_request(int overlay_id, long long buffer, const std::string &extra = "",
                                  const std::string &version = "1.2") {
    return R"({       "apiVersion": ")" + version +
           R"(",       "method": "submitBuffer",       "context": "1234",       "params":       {         "overlayId": )" +
           std::to_string(overlay_id) + ",         \"buffer\": " + std::to_string(buffer) +
           "         " + extra + "       }     }";
}

// A synchronous call on the system bus; null with `error` set on failure.
inline VariantPtr call(const char *dest, const char *path, const char *interface,
                       const char *method, GVariant *parameters, GError **error,
                       GUnixFDList **fds = nullptr, int timeout_ms = 5000) {
    return VariantPtr(g_dbus_connection_call_with_unix_fd_list_sync(
        TestBus::system_bus(), dest, path, interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, fds, nullptr, error));
}

inline VariantPtr call_graphics(const char *method, GVariant *parameters, GError **error,
                                GUnixFDList **fds = nullptr) {
    return call(virtcam::kGraphicsBusName, virtcam::kGraphicsPath, virtcam::kGraphicsInterface,
                method, parameters, error, fds);
}

// The remote D-Bus error name of `error`, or "".
inline std::string remote_name(const GError *error) {
    if (!error)
        return "";
    tessra::CharPtr name(g_dbus_error_get_remote_error(error));
    return name ? name.get() : "";
}

// Takes the one descriptor of a "(h)" reply.
inline UniqueFd take_fd(GVariant *reply, GUnixFDList *fds) {
    gint32 handle = -1;
    g_variant_get(reply, "(h)", &handle);
    return UniqueFd(fds ? g_unix_fd_list_get(fds, handle, nullptr) : -1);
}

inline UniqueFd fd_call(const char *method, GError **error) {
    GUnixFDList *fds = nullptr;
    VariantPtr reply = call_graphics(method, nullptr, error, &fds);
    ObjectPtr<GUnixFDList> owned(fds);
    if (!reply)
        return UniqueFd();
    return take_fd(reply.get(), fds);
}

inline off_t fd_size(int fd) {
    struct stat st = {};
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// The command socket as the library holds it: a GSocket made from the descriptor.
class CommandSocket {
public:
    CommandSocket() = default;
    explicit CommandSocket(UniqueFd fd) {
        const int raw = fd.release();
        socket_.reset(g_socket_new_from_fd(raw, nullptr));
        if (!socket_)
            ::close(raw);
    }
    // A new channel from GetCommandChannel.
    static CommandSocket open() {
        ErrorPtr err;
        UniqueFd fd = fd_call("GetCommandChannel", out(err));
        EXPECT_TRUE(fd.valid()) << error_text(err);
        return CommandSocket(std::move(fd));
    }

    bool valid() const { return socket_ != nullptr; }
    int fd() const { return g_socket_get_fd(socket_.get()); }

    bool send(const std::string &text, bool nul = true) {
        std::string bytes = text;
        if (nul)
            bytes.push_back('\0');
        return ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    bool readable(int timeout_ms = 5000) const {
        pollfd p = {fd(), POLLIN, 0};
        return poll(&p, 1, timeout_ms) == 1;
    }
    // One descriptor, as g_unix_connection_receive_fd takes it; -1 with `error` set if the
    // next message is not one byte with one descriptor.
    UniqueFd receive_fd(GError **error) {
        if (!readable()) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "nothing to read");
            return UniqueFd();
        }
        ObjectPtr<GSocketConnection> connection(
            g_socket_connection_factory_create_connection(socket_.get()));
        return UniqueFd(
            g_unix_connection_receive_fd(G_UNIX_CONNECTION(connection.get()), nullptr, error));
    }
    // One receive of at most `max` bytes, as the library reads a reply; "" on end of input.
    std::string receive(size_t max = 4096) {
        if (!readable())
            return "<timeout>";
        std::string bytes(max, '\0');
        const ssize_t n = recv(fd(), bytes.data(), max, 0);
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return bytes;
    }
    // Reads until `count` NUL-terminated replies have come; the replies without their NULs.
    std::vector<std::string> receive_replies(size_t count) {
        std::vector<std::string> replies;
        std::string pending;
        while (replies.size() < count) {
            const std::string chunk = receive();
            if (chunk.empty() || chunk == "<timeout>")
                break;
            pending += chunk;
            size_t nul;
            while ((nul = pending.find('\0')) != std::string::npos) {
                replies.push_back(pending.substr(0, nul));
                pending.erase(0, nul + 1);
            }
        }
        return replies;
    }
    // Request and reply, without descriptor.
    std::string exchange(const std::string &request) {
        if (!send(request))
            return "<send failed>";
        return receive();
    }
    // True when the peer has closed the socket (end of input with nothing before it).
    bool closed_by_peer() { return receive().empty(); }

private:
    ObjectPtr<GSocket> socket_;
};

// A temporary directory, removed with what is in it.
struct TempDir {
    TempDir() {
        tessra::CharPtr made(g_dir_make_tmp("virtcam-test-XXXXXX", nullptr));
        path = made ? made.get() : "";
    }
    ~TempDir() {
        if (GDir *d = g_dir_open(path.c_str(), 0, nullptr)) {
            while (const char *name = g_dir_read_name(d))
                g_unlink((path + "/" + name).c_str());
            g_dir_close(d);
        }
        g_rmdir(path.c_str());
    }
    std::string path;
};

// The reply as JSON (a trailing NUL is allowed); null when it does not parse.
inline JsonPtr parse_reply(const std::string &reply) {
    std::string text = reply;
    if (!text.empty() && text.back() == '\0')
        text.pop_back();
    return JsonPtr(json_loadb(text.data(), text.size(), 0, nullptr));
}

// The "code" of the reply's error object, or 0 when there is none.
inline long long error_code(const std::string &reply) {
    JsonPtr json = parse_reply(reply);
    const json_t *code = json_object_get(json_object_get(json.get(), "error"), "code");
    return json_is_integer(code) ? json_integer_value(code) : 0;
}

// "data"."buffer" of a getBuffer reply, or -1.
inline long long buffer_handle(const std::string &reply) {
    JsonPtr json = parse_reply(reply);
    const json_t *b = json_object_get(json_object_get(json.get(), "data"), "buffer");
    return json_is_integer(b) ? json_integer_value(b) : -1;
}

// The library's CreateOverlay dictionary for an ARGB32 overlay of `size` on `stream`.
inline GVariant *
overlay_properties(int stream, const std::string &size,
                   const std::vector<std::pair<std::string, std::string>> &extra = {}) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    std::vector<std::pair<std::string, std::string>> entries = {{"Stream", std::to_string(stream)},
                                                                {"ZIndex", "0"},
                                                                {"Position", "topleft"},
                                                                {"Size", size},
                                                                {"NbrOfBuffers", "3"},
                                                                {"SwapMethod", "last"},
                                                                {"Reference", "channel"},
                                                                {"AnchorPoint", "topleft"}};
    for (const auto &e : extra)
        entries.push_back(e);
    entries.emplace_back("ManualDmaSync", "false");
    for (const auto &[k, v] : entries)
        g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
    return g_variant_new("(a{ss})", &b);
}

// CreateOverlay; the object path, or "" with `error` set.
inline std::string create_overlay(GVariant *properties, GError **error) {
    VariantPtr reply = call(virtcam::kOverlayBusName, virtcam::kFactoryPath,
                            virtcam::kFactoryInterface, "CreateOverlay", properties, error);
    if (!reply)
        return "";
    const char *path = nullptr;
    g_variant_get(reply.get(), "(&o)", &path);
    return path;
}

// "OverlayId" through org.freedesktop.DBus.Properties; -1 on failure.
inline int overlay_id(const std::string &path, GError **error = nullptr) {
    VariantPtr reply =
        call(virtcam::kOverlayBusName, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", virtcam::kOverlayInterface, "OverlayId"), error);
    if (!reply)
        return -1;
    GVariant *inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    VariantPtr owned(inner);
    return g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(inner) : -1;
}

// A camera with the daemon's control object on it (WriteFrame, GetReport, ...), as
// tessra-virtcam serves it.
class ControlledCameraTest : public VirtcamTest {
protected:
    void SetUp() override {
        camera_ = make_camera(camera_config(), false);
        ASSERT_NE(camera_, nullptr);
        frames_ = std::make_unique<virtcam::FrameSource>(*camera_);
        control_ = std::make_unique<virtcam::Control>(*frames_);
        ErrorPtr err;
        ASSERT_TRUE(camera_->start(TestBus::address(), out(err))) << error_text(err);
    }
    void TearDown() override {
        if (camera_)
            camera_->stop();
        control_.reset();
        VirtcamTest::TearDown();
    }

    std::unique_ptr<virtcam::Control> control_;
};

} // namespace tessra_test
