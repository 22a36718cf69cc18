// SPDX-License-Identifier: MIT
#include "services.h"

#include "lifetime.h"

#include <gio/gunixfdlist.h>

#include <cstring>

namespace tessra {
namespace {

// Reaches the graphics and overlay services over the system bus. The graphics proxy is created on
// first use and shared by later calls until it is dropped, while each request for a factory proxy
// makes a new one that is not kept here. call_for_descriptor uses the shared proxy, checks the
// reply's type and takes a file descriptor from the list sent with it.
ObjectPtr<GDBusProxy> &graphics_proxy = lives_until_exit<ObjectPtr<GDBusProxy>>();

} // namespace

GDBusProxy *get_graphics_proxy(GError **error) {
    if (!graphics_proxy)
        graphics_proxy.reset(g_dbus_proxy_new_for_bus_sync(
            G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, nullptr, services::graphics_name,
            services::graphics_path, services::graphics_interface, nullptr, error));
    return graphics_proxy.get();
}

void drop_graphics_proxy() {
    graphics_proxy.reset();
}

GDBusProxy *make_factory_proxy(GError **error) {
    return g_dbus_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, nullptr,
                                         services::overlay_name, services::factory_path,
                                         services::factory_interface, nullptr, error);
}

void expect_reply_type(VariantPtr &reply, const char *type, const char *method, GError **error) {
    // A missing reply is left alone, so the error set by the call itself stays the one reported.
    if (!reply || g_variant_is_of_type(reply.get(), G_VARIANT_TYPE(type)))
        return;
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "Unexpected reply type %s to %s",
                g_variant_get_type_string(reply.get()), method);
    reply.reset();
}

int call_for_descriptor(const char *method, int32_t *handle, int32_t *count, GError **error) {
    GDBusProxy *proxy = get_graphics_proxy(error);
    if (proxy == nullptr)
        return -1;
    ErrorPtr local;
    GUnixFDList *received = nullptr;
    VariantPtr reply(g_dbus_proxy_call_with_unix_fd_list_sync(proxy, method, nullptr,
                                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                              &received, nullptr, out(local)));
    ObjectPtr<GUnixFDList> fd_list(received);
    if (!local)
        expect_reply_type(reply, "(h)", method, out(local));
    if (local) {
        // The next call then builds a new proxy instead of reusing one whose call failed.
        drop_graphics_proxy();
        g_propagate_error(error, local.release());
        return -1;
    }
    g_variant_get(reply.get(), "(h)", handle);
    // g_unix_fd_list_get() does not check the handle against the list itself.
    *count = fd_list ? g_unix_fd_list_get_length(fd_list.get()) : 0;
    // With one descriptor in the list, only handle 0 passes. A rejected handle gives -1 with error
    // unset, so the return value must be tested.
    if (*handle < 0 || *handle >= *count)
        return -1;
    // The list hands out a duplicate, which outlives fd_list and is the caller's to close.
    return g_unix_fd_list_get(fd_list.get(), *handle, error);
}

bool is_remote_error(const GError *error, const char *name) {
    if (error == nullptr)
        return false;
    // Null for an error that did not come over D-Bus, so local failures never match a name.
    CharPtr remote(g_dbus_error_get_remote_error(error));
    return remote && std::strcmp(remote.get(), name) == 0;
}

} // namespace tessra
