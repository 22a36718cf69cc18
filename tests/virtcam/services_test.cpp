// SPDX-License-Identifier: MIT
// The bus side: source resolutions, the stream list and its signals, the overlay factory and
// its objects, the bus names, the record, frames, and the private bus itself.
#include "client.h"

#include <cairo.h>
#include <glib/gstdio.h>
#include <signal.h>

#include <map>
#include <set>

namespace tessra_test {
namespace {

using ServicesTest = VirtcamTest;

// The text form carries type annotations (the TRUE), and the expected strings of these tests are
// written in that form: an object path prints as objectpath '...', and an empty dictionary as
// @a{sa{sv}} {}, because nothing in it shows its type. A plain int32 or string prints without a
// prefix.
std::string print(GVariant *v) {
    tessra::CharPtr text(g_variant_print(v, TRUE));
    return text.get();
}

TEST_F(ServicesTest, SourceResolutionPerCamera) {
    // Gives the resolution, or an empty string when the call fails. The error name is written
    // after a good call too, so a caller that passes the pointer sees the outcome of this call and
    // not that of an earlier one.
    auto resolution = [](int cam, std::string *error_name = nullptr) {
        ErrorPtr err;
        VariantPtr reply =
            call_graphics("GetSourceResolution", g_variant_new("(i)", cam), out(err));
        if (error_name)
            *error_name = remote_name(err.get());
        if (!reply)
            return std::string();
        const char *text = nullptr;
        // The & borrows the string from the reply, which is released when the lambda returns. It
        // has to be copied into a std::string before that.
        g_variant_get(reply.get(), "(&s)", &text);
        return std::string(text);
    };
    EXPECT_EQ(resolution(1), "1920x1080");
    EXPECT_EQ(resolution(2), "1280x720");
    std::string error_name;
    EXPECT_EQ(resolution(7, &error_name), "");
    EXPECT_EQ(error_name, virtcam::kErrorNoSuchCamera);

    // Camera 7, refused just above, is known from here on. The second form takes free text and
    // sends it as it stands, so a client can be given an answer that is not WIDTHxHEIGHT.
    camera().set_source_resolution(7, 640, 480);
    camera().set_source_resolution(1, "wide");
    EXPECT_EQ(resolution(7), "640x480");
    EXPECT_EQ(resolution(1), "wide");
}

// GetManagedObjects as a{oa{sa{sv}}} of the streams' paths and properties.
std::map<std::string, std::string> managed_objects() {
    ErrorPtr err;
    VariantPtr reply =
        call(virtcam::kGraphicsBusName, virtcam::kStreamManagerPath,
             virtcam::kObjectManagerInterface, "GetManagedObjects", nullptr, out(err));
    // EXPECT and a return of the empty map, since the ASSERT macros need a function that returns
    // void. Callers then fail on their own size checks.
    EXPECT_TRUE(reply) << error_text(err);
    std::map<std::string, std::string> objects;
    if (!reply)
        return objects;
    EXPECT_STREQ(g_variant_get_type_string(reply.get()), "(a{oa{sa{sv}}})");
    VariantPtr dict(g_variant_get_child_value(reply.get(), 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, dict.get());
    const char *path = nullptr;
    GVariant *ifaces = nullptr;
    // In this format &o borrows the path from the dictionary, while @ hands over a new reference
    // to the interfaces. Each round therefore wraps that reference in a VariantPtr, or it would
    // leak.
    while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &ifaces)) {
        VariantPtr owned(ifaces);
        objects[path] = print(ifaces);
    }
    return objects;
}

TEST_F(ServicesTest, ManagedObjectsListEveryStream) {
    const auto objects = managed_objects();
    ASSERT_EQ(objects.size(), 4u);
    EXPECT_EQ(objects.at("/com/vorn/Graphics2/Stream/0"),
              "{'com.vorn.Graphics2.Stream': {'Stream': <0>, 'Camera': <'1'>, "
              "'Resolution': <'1920x1080'>, 'Rotation': <0>, 'Type': <'h264'>, "
              "'MirrorEnabled': <0>, 'Q7ARGBSwap': <false>}}");
    EXPECT_NE(objects.at("/com/vorn/Graphics2/Stream/1").find("'Type': <'jpeg'>"),
              std::string::npos);
    EXPECT_NE(objects.at("/com/vorn/Graphics2/Stream/2").find("'Q7ARGBSwap': <true>"),
              std::string::npos);
    EXPECT_NE(objects.at("/com/vorn/Graphics2/Stream/3").find("'Type': <'ycbcr'>"),
              std::string::npos);
}

// Signals from the stream manager, as the test thread's main context receives them.
class SignalCatcher {
public:
    // The subscription keeps a bare pointer to this object as its user data, so the catcher has to
    // stay at one address for as long as it is subscribed. The member filter is null, which lets
    // both InterfacesAdded and InterfacesRemoved through. Filtering on the camera's unique name
    // leaves out any other sender.
    explicit SignalCatcher(const std::string &sender) {
        id_ = g_dbus_connection_signal_subscribe(
            TestBus::system_bus(), sender.c_str(), virtcam::kObjectManagerInterface, nullptr,
            virtcam::kStreamManagerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this,
            nullptr);
    }
    ~SignalCatcher() { g_dbus_connection_signal_unsubscribe(TestBus::system_bus(), id_); }
    // Waits for the next signal: "Member (parameters)".
    std::string next() {
        // Runs the main context by hand, because GDBus delivers signals only while it is iterated.
        // Each round that finds nothing to do sleeps 10 ms, so an idle wait ends after about 500 x
        // 10 ms = 5 s. Signals that arrive together queue up in seen_ and come out one per call,
        // oldest first.
        for (int i = 0; i < 500 && seen_.empty(); ++i) {
            if (!g_main_context_iteration(nullptr, FALSE))
                g_usleep(10000);
        }
        if (seen_.empty())
            return "<none>";
        std::string s = seen_.front();
        seen_.erase(seen_.begin());
        return s;
    }

private:
    static void on_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                          const gchar *member, GVariant *parameters, gpointer self) {
        // Runs inside next(), on the thread that iterates the main context, so seen_ needs no
        // lock. The parameters are a tuple and print with their own parentheses.
        static_cast<SignalCatcher *>(self)->seen_.push_back(std::string(member) + " " +
                                                            print(parameters));
    }
    guint id_ = 0;
    std::vector<std::string> seen_;
};

TEST_F(ServicesTest, StreamChangesAreSignalled) {
    SignalCatcher signals(camera().unique_name());
    // A match rule reaches the bus before the camera emits: a round trip makes sure of it.
    managed_objects();

    virtcam::StreamConfig added;
    added.id = 7;
    added.camera = "quad";
    added.width = 800;
    added.height = 600;
    added.type = "vout";
    camera().add_stream(added);
    EXPECT_EQ(signals.next(), "InterfacesAdded (objectpath '/com/vorn/Graphics2/Stream/7', "
                              "{'com.vorn.Graphics2.Stream': {'Stream': <7>, 'Camera': <'quad'>, "
                              "'Resolution': <'800x600'>, 'Rotation': <0>, 'Type': <'vout'>, "
                              "'MirrorEnabled': <0>, 'Q7ARGBSwap': <false>}})");
    EXPECT_EQ(managed_objects().size(), 5u);

    // Wrong types, missing and extra keys go out as they are.
    camera().set_stream_property(7, "Resolution", g_variant_new_int32(5), false);
    // A null value takes the key out, as the missing Rotation below shows. The false here and on
    // the call above holds the signal back, so only the third call emits one and it carries all
    // three changes at once.
    camera().set_stream_property(7, "Rotation", nullptr, false);
    camera().set_stream_property(7, "Colour", g_variant_new_string("blue"));
    EXPECT_EQ(signals.next(), "InterfacesAdded (objectpath '/com/vorn/Graphics2/Stream/7', "
                              "{'com.vorn.Graphics2.Stream': {'Stream': <7>, 'Camera': <'quad'>, "
                              "'Resolution': <5>, 'Type': <'vout'>, 'MirrorEnabled': <0>, "
                              "'Q7ARGBSwap': <false>, 'Colour': <'blue'>}})");

    // No interfaces at all.
    ASSERT_TRUE(camera().set_stream_interfaces(
        7, g_variant_new_array(G_VARIANT_TYPE("{sa{sv}}"), nullptr, 0)));
    EXPECT_EQ(signals.next(), "InterfacesAdded (objectpath '/com/vorn/Graphics2/Stream/7', "
                              "@a{sa{sv}} {})");
    EXPECT_EQ(managed_objects().at("/com/vorn/Graphics2/Stream/7"), "@a{sa{sv}} {}");
    // A value that is not a dictionary of interfaces is refused, and no signal goes out for it.
    // The count at the end of the test relies on that.
    EXPECT_FALSE(camera().set_stream_interfaces(7, g_variant_new_int32(1)));

    ASSERT_TRUE(camera().remove_stream(7));
    EXPECT_EQ(signals.next(), "InterfacesRemoved (objectpath '/com/vorn/Graphics2/Stream/7', "
                              "['com.vorn.Graphics2.Stream'])");
    EXPECT_EQ(managed_objects().count("/com/vorn/Graphics2/Stream/7"), 0u);
    EXPECT_FALSE(camera().remove_stream(7));

    // The signals are part of the record.
    const auto events = camera().events();
    size_t signal_count = 0;
    for (const auto &e : events)
        signal_count += e.kind == virtcam::EventKind::Signal;
    // The four are one for the added stream, one for the three property changes together, one for
    // the emptied interfaces and one for the removal. The refused calls add none.
    EXPECT_EQ(signal_count, 4u);
}

TEST_F(ServicesTest, OverlaysAreCreatedChangedAndRemoved) {
    ErrorPtr err;
    const std::string first = create_overlay(overlay_properties(0, "16x4"), out(err));
    ASSERT_EQ(first, "/com/vorn/Overlay2/Overlay/1") << error_text(err);
    const std::string second = create_overlay(
        overlay_properties(2, "64x32", {{"OverlayFormat", "palette_1_bit"}}), out(err));
    ASSERT_EQ(second, "/com/vorn/Overlay2/Overlay/2") << error_text(err);
    // Paths count from 1 and ids from 100, and both run on across streams: the second overlay is
    // on stream 2 and still gets 2 and 101.
    EXPECT_EQ(overlay_id(first), 100);
    EXPECT_EQ(overlay_id(second), 101);

    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&b, "{ss}", "Position", "0.500000x-0.250000");
    g_variant_builder_add(&b, "{ss}", "AnchorPoint", "center");
    g_variant_builder_add(&b, "{ss}", "Extra", "kept");
    VariantPtr reply = call(virtcam::kOverlayBusName, first.c_str(), virtcam::kOverlayInterface,
                            "SetProperties", g_variant_new("(a{ss})", &b), out(err));
    ASSERT_TRUE(reply) << error_text(err);

    const auto calls = camera().property_calls();
    // Two CreateOverlay calls and one SetProperties, in the order they were made. A creation is
    // recorded with the path it was answered with, though the caller did not know that path when
    // it made the call.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].method, "CreateOverlay");
    EXPECT_EQ(calls[0].object_path, first);
    ASSERT_EQ(calls[0].entries.size(), 9u);
    // The entries are a list of pairs in the order they were sent, so a test can check the order
    // of the keys as well as their values.
    EXPECT_EQ(calls[0].entries.front(), std::make_pair(std::string("Stream"), std::string("0")));
    EXPECT_EQ(calls[0].entries.back().first, "ManualDmaSync");
    EXPECT_EQ(calls[2].method, "SetProperties");
    EXPECT_EQ(calls[2].object_path, first);
    ASSERT_EQ(calls[2].entries.size(), 3u);
    EXPECT_EQ(calls[2].entries[1].second, "center");

    auto on0 = camera().overlays(0);
    ASSERT_EQ(on0.size(), 1u);
    // Copied into a map to look keys up by name. SetProperties merges into what the creation gave:
    // Position has the new value, the unknown key Extra is kept, and Size, which the second call
    // did not name, is still there.
    std::map<std::string, std::string> props(on0[0].properties.begin(), on0[0].properties.end());
    EXPECT_EQ(props["Position"], "0.500000x-0.250000");
    EXPECT_EQ(props["AnchorPoint"], "center");
    EXPECT_EQ(props["Extra"], "kept");
    EXPECT_EQ(props["Size"], "16x4");
    // ARGB32 takes 4 bytes a pixel: 16 x 4 x 4 = 256.
    EXPECT_EQ(on0[0].buffer_size, 256u);
    EXPECT_EQ(on0[0].buffers, 3);
    auto on2 = camera().overlays(2);
    ASSERT_EQ(on2.size(), 1u);
    EXPECT_EQ(on2[0].format, virtcam::PixelFormat::Palette1);
    // One bit a pixel: 64 x 32 / 8 = 256, the same size as the ARGB32 overlay above, though it has
    // 32 times the pixels.
    EXPECT_EQ(on2[0].buffer_size, 256u);

    reply = call(virtcam::kOverlayBusName, virtcam::kFactoryPath, virtcam::kFactoryInterface,
                 "RemoveOverlay", g_variant_new("(o)", first.c_str()), out(err));
    ASSERT_TRUE(reply) << error_text(err);
    EXPECT_TRUE(camera().overlays(0).empty());
    ErrorPtr gone;
    // The path is still well formed, but its object has gone with the overlay, so the call fails
    // and the helper gives -1. A second removal of the same path is an error as well, and the
    // other overlay keeps its id.
    EXPECT_EQ(overlay_id(first, out(gone)), -1);
    EXPECT_TRUE(gone);
    ErrorPtr again;
    EXPECT_FALSE(call(virtcam::kOverlayBusName, virtcam::kFactoryPath, virtcam::kFactoryInterface,
                      "RemoveOverlay", g_variant_new("(o)", first.c_str()), out(again)));
    EXPECT_EQ(remote_name(again.get()), virtcam::kErrorNoSuchOverlay);
    EXPECT_EQ(overlay_id(second), 101);
}

TEST_F(ServicesTest, CreateOverlayChecksItsDictionary) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> entries;
        const char *error;
        size_t buffer_size;
    };
    // A null error marks a dictionary that has to be accepted, and only then is buffer_size
    // compared. The accepted cases all name stream 1, because the loop below looks for the new
    // overlay there. Their sizes are chosen so that each format comes to 256 bytes: 16 x 4 x 4 for
    // ARGB32, 32 x 16 / 2 for 4 bits a pixel, 64 x 32 / 8 for 1 bit.
    const std::vector<Case> cases = {
        {"no stream", {{"Size", "4x4"}}, virtcam::kErrorNoSuchStream, 0},
        {"unknown stream", {{"Stream", "9"}, {"Size", "4x4"}}, virtcam::kErrorNoSuchStream, 0},
        {"stream not a number",
         {{"Stream", "0x"}, {"Size", "4x4"}},
         virtcam::kErrorNoSuchStream,
         0},
        {"no size", {{"Stream", "0"}}, virtcam::kErrorInvalidArgument, 0},
        {"zero width", {{"Stream", "0"}, {"Size", "0x4"}}, virtcam::kErrorInvalidArgument, 0},
        {"size without x", {{"Stream", "0"}, {"Size", "44"}}, virtcam::kErrorInvalidArgument, 0},
        {"negative height", {{"Stream", "0"}, {"Size", "4x-4"}}, virtcam::kErrorInvalidArgument, 0},
        {"no buffers",
         {{"Stream", "0"}, {"Size", "4x4"}, {"NbrOfBuffers", "0"}},
         virtcam::kErrorInvalidArgument,
         0},
        {"buffers not a number",
         {{"Stream", "0"}, {"Size", "4x4"}, {"NbrOfBuffers", "three"}},
         virtcam::kErrorInvalidArgument,
         0},
        {"unknown format",
         {{"Stream", "0"}, {"Size", "4x4"}, {"OverlayFormat", "yuv"}},
         virtcam::kErrorInvalidArgument,
         0},
        {"argb32", {{"Stream", "1"}, {"Size", "16x4"}}, nullptr, 256},
        {"4-bit palette",
         {{"Stream", "1"}, {"Size", "32x16"}, {"OverlayFormat", "palette"}},
         nullptr,
         256},
        {"1-bit palette",
         {{"Stream", "1"}, {"Size", "64x32"}, {"OverlayFormat", "palette_1_bit"}},
         nullptr,
         256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GVariantBuilder b;
        // Built by hand instead of with overlay_properties, which takes a stream and a size as
        // arguments, so that a case can leave either of them out.
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
        for (const auto &[k, v] : c.entries)
            g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
        ErrorPtr err;
        const std::string path = create_overlay(g_variant_new("(a{ss})", &b), out(err));
        if (c.error) {
            EXPECT_EQ(path, "");
            EXPECT_EQ(remote_name(err.get()), c.error);
            continue;
        }
        ASSERT_NE(path, "") << error_text(err);
        bool found = false;
        for (const auto &o : camera().overlays(1)) {
            // Overlays of earlier accepted cases are still on stream 1, so the new one is picked
            // out by its path and not by its position.
            if (o.object_path == path) {
                found = true;
                EXPECT_EQ(o.buffer_size, c.buffer_size);
            }
        }
        EXPECT_TRUE(found);
    }
    // Refused dictionaries are recorded too, without a path.
    const auto calls = camera().property_calls();
    ASSERT_EQ(calls.size(), cases.size());
    EXPECT_EQ(calls[0].object_path, "");
}

TEST_F(ServicesTest, NamesAreReleasedAndOwnedAgain) {
    // The unique name belongs to the connection and not to the services. It stays the same while
    // the well-known names are given up and taken back, which is why it can be compared again at
    // the end.
    const std::string me = camera().unique_name();
    EXPECT_EQ(name_owner(virtcam::kGraphicsBusName), me);
    EXPECT_EQ(name_owner(virtcam::kOverlayBusName), me);
    ErrorPtr err;
    ASSERT_NE(create_overlay(overlay_properties(0, "4x4"), out(err)), "");
    CommandSocket socket = CommandSocket::open();

    // The true asks for a restart: beyond giving up both names, the camera drops its overlays and
    // closes its command sockets, as checked below.
    ASSERT_TRUE(camera().release_names(true, out(err))) << error_text(err);
    EXPECT_EQ(name_owner(virtcam::kGraphicsBusName), "");
    EXPECT_EQ(name_owner(virtcam::kOverlayBusName), "");
    ErrorPtr unowned;
    EXPECT_FALSE(call_graphics("GetSourceResolution", g_variant_new("(i)", 1), out(unowned)));
    // A restart forgets the overlays and closes the sockets.
    EXPECT_TRUE(camera().overlays().empty());
    EXPECT_TRUE(socket.closed_by_peer());

    // A second camera may take the names meanwhile; the first cannot have them back then.
    {
        // A new camera takes both names as it starts. While it holds them the first one's
        // own_names fails, and its destruction at the end of this block is what frees them.
        auto other = make_camera();
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(name_owner(virtcam::kGraphicsBusName), other->unique_name());
        ErrorPtr taken;
        EXPECT_FALSE(camera().own_names(out(taken)));
    }
    // The second camera has left the bus; the bus lets go of its names once it has seen it go.
    ASSERT_TRUE(wait_name_owner(virtcam::kGraphicsBusName, ""))
        << name_owner(virtcam::kGraphicsBusName);
    ASSERT_TRUE(wait_name_owner(virtcam::kOverlayBusName, ""))
        << name_owner(virtcam::kOverlayBusName);
    ASSERT_TRUE(camera().own_names(out(err))) << error_text(err);
    EXPECT_EQ(name_owner(virtcam::kGraphicsBusName), me);
    EXPECT_EQ(name_owner(virtcam::kOverlayBusName), me);
    EXPECT_TRUE(call_graphics("GetSourceResolution", g_variant_new("(i)", 1), out(err)));
}

// One service restarting while the other stays: only its name goes, and only what it holds.
TEST_F(ServicesTest, OneNameIsReleasedAndOwnedAlone) {
    const std::string me = camera().unique_name();
    ErrorPtr err;
    ASSERT_NE(create_overlay(overlay_properties(0, "4x4"), out(err)), "");
    CommandSocket socket = CommandSocket::open();

    // A restart of the overlay service alone. It forgets the overlays, while the graphics name and
    // the open command socket are left as they were.
    ASSERT_TRUE(camera().release_name(virtcam::kOverlayBusName, true, out(err))) << error_text(err);
    EXPECT_EQ(name_owner(virtcam::kOverlayBusName), "");
    EXPECT_EQ(name_owner(virtcam::kGraphicsBusName), me);
    ErrorPtr unowned;
    EXPECT_EQ(create_overlay(overlay_properties(0, "4x4"), out(unowned)), "");
    // This error comes from the bus itself, which finds no owner for the name. The camera never
    // sees the call.
    EXPECT_EQ(remote_name(unowned.get()), "org.freedesktop.DBus.Error.ServiceUnknown");
    EXPECT_TRUE(camera().overlays().empty());
    // The command channel is the graphics service's: it stays open and answers.
    const std::string versions = socket.exchange(versions_request());
    EXPECT_NE(versions.find("apiVersions"), std::string::npos) << versions;
    EXPECT_TRUE(call_graphics("GetSourceResolution", g_variant_new("(i)", 1), out(err)));

    ASSERT_TRUE(camera().own_name(virtcam::kOverlayBusName, out(err))) << error_text(err);
    EXPECT_EQ(name_owner(virtcam::kOverlayBusName), me);
    EXPECT_NE(create_overlay(overlay_properties(0, "4x4"), out(err)), "") << error_text(err);

    // The graphics service alone: its sockets close, the overlays stay.
    ASSERT_TRUE(camera().release_name(virtcam::kGraphicsBusName, true, out(err)))
        << error_text(err);
    EXPECT_EQ(name_owner(virtcam::kGraphicsBusName), "");
    EXPECT_EQ(name_owner(virtcam::kOverlayBusName), me);
    EXPECT_TRUE(socket.closed_by_peer());
    // The one overlay is the one created after the overlay service came back. The first was
    // forgotten in that restart, and releasing the graphics name does not touch this one.
    EXPECT_EQ(camera().overlays().size(), 1u);
    ASSERT_TRUE(camera().own_name(virtcam::kGraphicsBusName, out(err))) << error_text(err);
    EXPECT_EQ(name_owner(virtcam::kGraphicsBusName), me);

    ErrorPtr wrong;
    // Only the camera's own two names can be released here; another name fails and sets the error.
    EXPECT_FALSE(camera().release_name("com.example.Other", false, out(wrong)));
    EXPECT_TRUE(wrong);
}

// One list in arrival order across D-Bus calls and command requests.
TEST_F(ServicesTest, RecordKeepsTheOrderAcrossBusAndSocket) {
    ErrorPtr err;
    ASSERT_TRUE(call_graphics("GetSourceResolution", g_variant_new("(i)", 1), out(err)));
    CommandSocket socket = CommandSocket::open();
    socket.exchange(versions_request());
    socket.exchange(palette_request());
    managed_objects();

    const auto events = camera().events();
    // Five events from four steps and a listing: opening the command socket makes a
    // GetCommandChannel call on the bus, which is recorded ahead of the two requests sent through
    // it.
    ASSERT_EQ(events.size(), 5u);
    const char *expected[] = {"GetSourceResolution", "GetCommandChannel", "getSupportedVersions",
                              "getDefaultPalette", "GetManagedObjects"};
    for (size_t i = 0; i < events.size(); ++i) {
        const auto &e = events[i];
        // A D-Bus call has its name in member and a command request has it in method, so the kind
        // decides which field to compare.
        EXPECT_EQ(e.kind == virtcam::EventKind::DbusCall ? e.member : e.method, expected[i]);
        if (i > 0) {
            EXPECT_GT(e.seq, events[i - 1].seq);
        }
    }
    // A tuple of one value prints with a trailing comma in GVariant's text form.
    EXPECT_EQ(events[0].parameters, "(1,)");
    EXPECT_EQ(events[0].object_path, virtcam::kGraphicsPath);
    EXPECT_EQ(events[0].interface, virtcam::kGraphicsInterface);
    EXPECT_EQ(events[0].sender, g_dbus_connection_get_unique_name(TestBus::system_bus()));
    EXPECT_EQ(events[2].kind, virtcam::EventKind::CommandRequest);
    EXPECT_EQ(events[2].text, versions_request());
    EXPECT_EQ(events[4].interface, virtcam::kObjectManagerInterface);

    camera().clear_record();
    EXPECT_TRUE(camera().events().empty());
}

TEST_F(ServicesTest, WritePngHasTheStreamsSize) {
    TempDir dir;
    for (const auto &[stream, w, h] : {std::tuple{0, 1920, 1080}, std::tuple{2, 640, 480}}) {
        const std::string path = dir.path + "/s" + std::to_string(stream) + ".png";
        ErrorPtr err;
        ASSERT_TRUE(frames().write_png(stream, path, out(err))) << error_text(err);
        // Cairo never returns null here. A file that cannot be read gives a surface in an error
        // state, so the status is checked, and the surface may be destroyed in either case.
        cairo_surface_t *png = cairo_image_surface_create_from_png(path.c_str());
        EXPECT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
        EXPECT_EQ(cairo_image_surface_get_width(png), w);
        EXPECT_EQ(cairo_image_surface_get_height(png), h);
        cairo_surface_destroy(png);
    }
    ErrorPtr err;
    EXPECT_FALSE(frames().write_png(9, dir.path + "/none.png", out(err)));
}

// The targets of the process's open descriptors.
std::vector<std::string> open_descriptors() {
    std::vector<std::string> targets;
    // Opening this directory takes a descriptor of its own, which then shows up in the listing.
    if (GDir *d = g_dir_open("/proc/self/fd", 0, nullptr)) {
        while (const char *name = g_dir_read_name(d)) {
            const std::string link = std::string("/proc/self/fd/") + name;
            tessra::CharPtr target(g_file_read_link(link.c_str(), nullptr));
            // A descriptor whose link cannot be read is listed by its /proc path instead, so it
            // still counts as an entry.
            targets.push_back(target ? target.get() : link);
        }
        g_dir_close(d);
    }
    return targets;
}

// A camera that served sockets, buffers and the device closes every descriptor when it stops.
TEST(VirtualCameraTest, StopLeavesNoDescriptorOpen) {
    ErrorPtr err;
    // The bus connection is up and its worker has let go of everything before the count.
    ASSERT_TRUE(settle_dbus_worker());
    const std::vector<std::string> before = open_descriptors();
    {
        auto camera = VirtcamTest::make_camera();
        ASSERT_NE(camera, nullptr);
        const int id = overlay_id(create_overlay(overlay_properties(0, "8x8"), out(err)));
        {
            // Client and camera share one process, so the client's own ends would be counted too.
            // This block closes the socket, the buffer and the device before stop(), while
            // left_open outlives it and shows that the camera closes its end.
            CommandSocket socket = CommandSocket::open();
            ASSERT_TRUE(socket.send(buffer_request(id)));
            UniqueFd fd = socket.receive_fd(out(err));
            EXPECT_TRUE(fd.valid()) << error_text(err);
            EXPECT_GE(buffer_handle(socket.receive()), 0);
            UniqueFd device = fd_call("OpenCameraDevice", out(err));
            EXPECT_TRUE(device.valid());
        }
        CommandSocket left_open = CommandSocket::open(); // closed by stop()
        camera->stop();
        EXPECT_TRUE(left_open.closed_by_peer());
    }
    // GDBus's worker thread lets go of a closed connection's socket (and the connection of
    // the camera's context) a moment later: many seconds under an emulator on a busy machine.
    std::vector<std::string> added;
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    for (;;) {
        EXPECT_TRUE(settle_dbus_worker());
        // Every pass starts afresh, since a descriptor found in one pass may be closed by the
        // next. Only the last pass is judged.
        added.clear();
        // A multiset, because several descriptors can have the same target. Each entry from before
        // excuses one entry now: two of a target before and three now leave one added.
        std::multiset<std::string> was(before.begin(), before.end());
        for (const std::string &t : open_descriptors()) {
            // Erasing by iterator takes out one entry. Erasing by value would drop all equal ones,
            // and the remaining descriptors with that target would be reported as new.
            auto it = was.find(t);
            if (it != was.end())
                was.erase(it);
            else if (t.rfind("/proc/", 0) != 0) // the listing's own descriptor
                added.push_back(t);
        }
        // Past the deadline the loop ends with added still filled, so the check below fails and
        // names what was left open.
        if (added.empty() || g_get_monotonic_time() > deadline)
            break;
        g_usleep(10000);
    }
    EXPECT_TRUE(added.empty()) << [&] {
        std::string all;
        for (const std::string &t : added)
            all += t + " ";
        return all;
    }();
}

TEST(PrivateBusTest, StartsAndEndsItsDaemon) {
    virtcam::PrivateBus bus;
    ErrorPtr err;
    ASSERT_TRUE(bus.start(out(err))) << error_text(err);
    EXPECT_EQ(bus.address().rfind("unix:", 0), 0u) << bus.address();
    // Read while the daemon runs, for use after stop().
    const pid_t pid = bus.pid();
    // The message bus flag makes GDBus say Hello to the daemon, so a good connection shows that a
    // working bus answers at this address and not just a listening socket.
    ObjectPtr<GDBusConnection> c(g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, out(err)));
    ASSERT_TRUE(c) << error_text(err);
    g_dbus_connection_close_sync(c.get(), nullptr, nullptr);
    bus.stop();
    EXPECT_FALSE(bus.running());
    // Signal 0 is not delivered and only asks whether the process exists. One that has ended but
    // was not waited for still exists as a zombie and would give 0.
    EXPECT_EQ(kill(pid, 0), -1); // ended and reaped
}

} // namespace
} // namespace tessra_test
