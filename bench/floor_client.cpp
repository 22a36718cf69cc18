// SPDX-License-Identifier: MIT
#include "floor_client.h"

#include "scene.h"

#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tessra::bench {

using tessra::CharPtr;
using tessra::error_text;
using tessra::ErrorPtr;
using tessra::JsonPtr;
using tessra::ObjectPtr;
using tessra::out;
using tessra::UniqueFd;
using tessra::VariantPtr;

namespace {

// A hand-written client that draws one overlay through the camera's D-Bus services and a command
// socket. open() gets the socket and the protocol version, creates the overlay, and prepares the
// getBuffer request and the image surface that redraw() reuses. Each redraw() asks for a buffer,
// receives its descriptor and handle, draws the scene on the surface, copies the pixels into the
// mapped buffer and submits the handle. open() has to succeed before redraw() is called. Mappings
// are kept by handle until the destructor, which also removes the overlay if one was created.
constexpr const char *kOverlayService = "com.vorn.Overlay2";
constexpr size_t kReplySize = 2048;

// Returns a reference the caller owns. Both callers put it in an ObjectPtr, which drops it on
// every return path.
GDBusConnection *system_bus(std::string *error) {
    ErrorPtr err;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, out(err));
    if (bus == nullptr)
        *error = std::string("system bus: ") + error_text(err);
    return bus;
}

// `length` leaves out the terminating NUL, but the NUL is sent too, so a 10-character request puts
// 11 bytes on the socket. MSG_NOSIGNAL makes a closed peer show up as an error from send() instead
// of a SIGPIPE that would end the process.
bool send_text(int fd, const char *text, size_t length, std::string *error) {
    const ssize_t sent = send(fd, text, length + 1, MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(length + 1)) {
        *error = std::string("send: ") + (sent < 0 ? g_strerror(errno) : "short");
        return false;
    }
    return true;
}

// One reply into `reply` (kReplySize bytes), NUL-terminated; false when it carries an error
// object or nothing came.
bool receive_reply(int fd, char *reply, std::string *error) {
    // One byte of the buffer is held back, so that the terminator written at reply[n] stays inside
    // it even when the reply fills all kReplySize - 1 bytes.
    const ssize_t n = recv(fd, reply, kReplySize - 1, 0);
    if (n <= 0) {
        *error = std::string("recv: ") + (n < 0 ? g_strerror(errno) : "closed");
        return false;
    }
    reply[n] = '\0';
    // A plain text search, not a parse: a quoted "error" anywhere in the reply counts as a
    // failure, and the whole reply becomes the error text.
    if (std::strstr(reply, "\"error\"") != nullptr) {
        *error = reply;
        return false;
    }
    return true;
}

// Takes one data byte and the descriptor that travels with it as SCM_RIGHTS ancillary data. The
// byte itself is not looked at; it is there because the control data comes with ordinary data. The
// caller owns the descriptor returned, and an invalid UniqueFd means failure.
UniqueFd receive_descriptor(int fd, std::string *error) {
    char byte = 0;
    iovec iov = {&byte, 1};
    // The union gives the byte array the alignment of a cmsghdr, which the CMSG macros rely on
    // when they read the control buffer as headers.
    union {
        cmsghdr header;
        char space[CMSG_SPACE(sizeof(int))];
    } control;
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.space;
    msg.msg_controllen = sizeof control.space;
    // MSG_CMSG_CLOEXEC sets close-on-exec as the descriptor arrives, leaving no moment in which a
    // child process could inherit it.
    if (recvmsg(fd, &msg, MSG_CMSG_CLOEXEC) != 1) {
        *error = std::string("recvmsg: ") + g_strerror(errno);
        return UniqueFd();
    }
    cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    if (cmsg == nullptr || cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) {
        *error = "recvmsg: no descriptor";
        return UniqueFd();
    }
    int received = -1;
    // Copied bytewise because CMSG_DATA is not guaranteed to be aligned for an int.
    std::memcpy(&received, CMSG_DATA(cmsg), sizeof received);
    return UniqueFd(received);
}

} // namespace

// Also cleans up after an open() that stopped halfway, since each step checks whether its resource
// exists. The socket is a member, so it closes only after this body, and with it the RemoveOverlay
// call, has finished.
FloorClient::~FloorClient() {
    for (void *&map : maps_) {
        if (map != nullptr)
            munmap(map, buffer_size_);
        map = nullptr;
    }
    if (surface_ != nullptr)
        cairo_surface_destroy(surface_);
    // The path is set only once CreateOverlay has succeeded, so an empty one means there is
    // nothing to remove. Removal is best effort: errors from the bus or the call are dropped.
    if (!object_path_.empty()) {
        std::string ignored;
        ObjectPtr<GDBusConnection> bus(system_bus(&ignored));
        if (bus) {
            VariantPtr reply(g_dbus_connection_call_sync(
                bus.get(), kOverlayService, "/com/vorn/Overlay2", "com.vorn.Overlay2.Factory",
                "RemoveOverlay", g_variant_new("(o)", object_path_.c_str()), nullptr,
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
        }
    }
}

bool FloorClient::open(int stream_id, int width, int height, tessra_color_space color_space,
                       std::string *error) {
    // Rounds the local copies in place, so the "Size" property, the surface and the buffer size
    // below all follow the rounded size and not the one passed in.
    rounded_size(color_space, &width, &height);
    width_ = width;
    height_ = height;
    color_space_ = color_space;
    buffer_size_ = buffer_bytes(color_space, width, height);
    ObjectPtr<GDBusConnection> bus(system_bus(error));
    if (!bus)
        return false;

    ErrorPtr err;
    GUnixFDList *fds = nullptr;
    VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
        bus.get(), "com.vorn.Graphics2", "/com/vorn/Graphics2", "com.vorn.Graphics2.Overlay",
        "GetCommandChannel", nullptr, G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        &fds, nullptr, out(err)));
    // Takes ownership before the check, so the list is released on the failure path as well.
    ObjectPtr<GUnixFDList> fd_list(fds);
    if (!reply || !fd_list) {
        *error = std::string("GetCommandChannel: ") + error_text(err);
        return false;
    }
    // The "h" value in the reply is an index into the descriptor list, not a descriptor.
    // g_unix_fd_list_get returns a duplicate, so socket_ stays open after the list is freed.
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    socket_.reset(g_unix_fd_list_get(fd_list.get(), index, out(err)));
    if (!socket_.valid()) {
        *error = std::string("GetCommandChannel: ") + error_text(err);
        return false;
    }

    static const char versions[] =
        "{       \"method\": \"getSupportedVersions\",       \"context\": \"1234\"     }";
    char text[kReplySize];
    if (!send_text(socket_.get(), versions, sizeof versions - 1, error) ||
        !receive_reply(socket_.get(), text, error))
        return false;
    JsonPtr root(json_loads(text, 0, nullptr));
    const json_t *list = json_object_get(json_object_get(root.get(), "data"), "apiVersions");
    // With an empty or missing list the index wraps to the largest size_t, json_array_get returns
    // null and the string check below fails. A reply that is not JSON ends the same way, because
    // jansson's getters accept null.
    const json_t *last = json_array_get(list, json_array_size(list) - 1);
    if (!json_is_string(last)) {
        *error = std::string("getSupportedVersions: ") + text;
        return false;
    }
    // Keeps the first three characters of the last version listed: "1.2.3" would become "1.2". The
    // later requests send this short form.
    version_.assign(json_string_value(last), 0, 3);
    if (version_ == "1.1") {
        *error = "the floor needs a service that passes buffers as descriptors";
        return false;
    }

    // The property map is string to string, so numbers and booleans go as text too. g_variant_new
    // consumes the builder in the call below.
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{ss}"));
    const std::string stream = std::to_string(stream_id);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    g_variant_builder_add(&props, "{ss}", "Stream", stream.c_str());
    g_variant_builder_add(&props, "{ss}", "ZIndex", "0");
    g_variant_builder_add(&props, "{ss}", "Position", "topleft");
    g_variant_builder_add(&props, "{ss}", "Size", size.c_str());
    g_variant_builder_add(&props, "{ss}", "NbrOfBuffers", "3");
    g_variant_builder_add(&props, "{ss}", "SwapMethod", "last");
    g_variant_builder_add(&props, "{ss}", "Reference", "channel");
    g_variant_builder_add(&props, "{ss}", "AnchorPoint", "topleft");
    // Only the two palette colour spaces name a format; for the others the property is left out.
    if (color_space == TESSRA_CS_PALETTE_4BIT)
        g_variant_builder_add(&props, "{ss}", "OverlayFormat", "palette");
    else if (color_space == TESSRA_CS_PALETTE_1BIT)
        g_variant_builder_add(&props, "{ss}", "OverlayFormat", "palette_1_bit");
    g_variant_builder_add(&props, "{ss}", "ManualDmaSync", "false");
    reply.reset(g_dbus_connection_call_sync(bus.get(), kOverlayService, "/com/vorn/Overlay2",
                                            "com.vorn.Overlay2.Factory", "CreateOverlay",
                                            g_variant_new("(a{ss})", &props), G_VARIANT_TYPE("(o)"),
                                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, out(err)));
    if (!reply) {
        *error = std::string("CreateOverlay: ") + error_text(err);
        return false;
    }
    // "&o" borrows the string from `reply`, so it must be copied before the next reset() frees
    // that reply. Storing it at once also lets the destructor remove the overlay if a later step
    // fails.
    const char *path = nullptr;
    g_variant_get(reply.get(), "(&o)", &path);
    object_path_ = path;

    reply.reset(g_dbus_connection_call_sync(
        bus.get(), kOverlayService, object_path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "com.vorn.Overlay2.Overlay", "OverlayId"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, out(err)));
    if (!reply) {
        *error = std::string("OverlayId: ") + error_text(err);
        return false;
    }
    // "(v)" hands out a new reference to the inner value, which VariantPtr releases.
    GVariant *inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    VariantPtr value(inner);
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32)) {
        *error = "OverlayId: not an int32";
        return false;
    }
    service_id_ = g_variant_get_int32(value.get());

    // Built once here, because the request is the same for every redraw.
    CharPtr request(g_strdup_printf(
        "{       \"apiVersion\": \"%s\",       \"method\": \"getBuffer\",       \"context\": "
        "\"1234\",       \"params\":       {         \"overlayId\": %d                }     }",
        version_.c_str(), service_id_));
    get_buffer_request_ = request.get();

    surface_ = cairo_image_surface_create(surface_format(color_space),
                                          surface_width(color_space, width), height);
    // cairo returns a surface object even on failure, so the status has to be checked, not the
    // pointer.
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
        *error = cairo_status_to_string(cairo_surface_status(surface_));
        return false;
    }
    return true;
}

// The order of the reads matters: the service's answer is a byte carrying the descriptor, then the
// JSON text with the handle.
bool FloorClient::exchange_get_buffer(int *handle, UniqueFd *fd, std::string *error) {
    if (!send_text(socket_.get(), get_buffer_request_.c_str(), get_buffer_request_.size(), error))
        return false;
    *fd = receive_descriptor(socket_.get(), error);
    if (!fd->valid())
        return false;
    char reply[kReplySize];
    if (!receive_reply(socket_.get(), reply, error))
        return false;
    // The key with its quotes and colon is 9 characters, so parsing starts right after the colon
    // and strtol skips spaces: `"buffer": 2` gives 2.
    const char *number = std::strstr(reply, "\"buffer\":");
    if (number == nullptr) {
        *error = std::string("getBuffer: ") + reply;
        return false;
    }
    *handle = static_cast<int>(std::strtol(number + 9, nullptr, 10));
    // The handle indexes maps_, which has 8 entries, so 0 to 7 are accepted.
    if (*handle < 0 || static_cast<size_t>(*handle) >= maps_.size()) {
        *error = std::string("getBuffer: handle out of range: ") + reply;
        return false;
    }
    return true;
}

bool FloorClient::exchange_submit(int handle, std::string *error) {
    char request[512];
    const int length =
        std::snprintf(request, sizeof request,
                      "{       \"apiVersion\": \"%s\",       \"method\": \"submitBuffer\",       "
                      "\"context\": \"1234\",       \"params\":       {         \"overlayId\": "
                      "%d,         \"buffer\": %d                         }     }",
                      version_.c_str(), service_id_, handle);
    // snprintf returns the length the full text needs, so a value of 512 or more means the request
    // was cut off.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof request) {
        *error = "submitBuffer: request too long";
        return false;
    }
    char reply[kReplySize];
    return send_text(socket_.get(), request, static_cast<size_t>(length), error) &&
           receive_reply(socket_.get(), reply, error);
}

bool FloorClient::redraw(std::string *error) {
    int handle = -1;
    UniqueFd fd;
    if (!exchange_get_buffer(&handle, &fd, error))
        return false;
    void *&map = maps_[static_cast<size_t>(handle)];
    // Each buffer is mapped the first time its handle appears; later redraws reuse the mapping.
    if (map == nullptr) {
        void *address =
            mmap(nullptr, buffer_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (address == MAP_FAILED) {
            *error = std::string("mmap: ") + g_strerror(errno);
            return false;
        }
        map = address;
    }
    // A mapping outlives its descriptor, so this can be closed whether or not it was just mapped.
    fd.reset();

    cairo_surface_flush(surface_);
    unsigned char *pixels = cairo_image_surface_get_data(surface_);
    const size_t bytes = static_cast<size_t>(cairo_image_surface_get_stride(surface_)) *
                         static_cast<size_t>(cairo_image_surface_get_height(surface_));
    const size_t copied = bytes < buffer_size_ ? bytes : buffer_size_;
    // The surface still holds the previous scene. Writing behind cairo's back needs the flush
    // before it and the mark_dirty after it.
    std::memset(pixels, 0, copied);
    cairo_surface_mark_dirty(surface_);
    cairo_t *cr = cairo_create(surface_);
    prepare_context(cr, color_space_);
    draw_scene(cr, width_, height_);
    cairo_destroy(cr);
    // Finishes pending drawing, so that the copy sees the complete scene.
    cairo_surface_flush(surface_);
    std::memcpy(map, pixels, copied);

    return exchange_submit(handle, error);
}

} // namespace tessra::bench
