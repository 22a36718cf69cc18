// SPDX-License-Identifier: MIT
// The live view's files, out of the resource that glib-compile-resources makes of
// tools/virtcam/daemon/page (live_view_resources.c, registered as the program starts). The files
// are stored as they are, uncompressed.
#include "http_costs.h"
#include "http_page.h"

#include <gio/gio.h>
// The generated header is C, without a linkage of its own.
extern "C" {
#include "live_view_resources.h"
}

namespace tessra::virtcam {

const PageFile kLiveViewHtml("index.html");
const PageFile kLiveViewScript("view.js");
const PageFile kLiveViewStyle("style.css");
const PageFile kCostsScript("costs.js");

std::string PageFile::bytes() const {
    const std::string path = std::string("/org/tessra/virtcam/live-view/") + name_;
    GError *error = nullptr;
    GBytes *data = g_resource_lookup_data(tessra_virtcam_live_view_get_resource(), path.c_str(),
                                          G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (!data) { // a name that page/live-view.gresource.xml does not list
        g_critical("The live view has no file %s: %s", path.c_str(), error->message);
        g_error_free(error);
        return {};
    }
    gsize size = 0;
    const auto *text = static_cast<const char *>(g_bytes_get_data(data, &size));
    std::string copy(text, size);
    g_bytes_unref(data);
    return copy;
}

} // namespace tessra::virtcam
