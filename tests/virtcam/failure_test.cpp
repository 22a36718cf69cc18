// SPDX-License-Identifier: MIT
// Scripted failures: replaced command replies and failing or hanging D-Bus calls.
#include "client.h"

#include <sys/stat.h>

#include <functional>

namespace tessra_test {
namespace {

using Failure = virtcam::CommandFailure;
using Kind = virtcam::CommandFailure::Kind;

// Every test starts with one 16x4 overlay on stream 0, so a regular buffer has 256 bytes, the size
// kind_of looks for. The base SetUp runs first because creating the overlay is already a bus call.
class FailureTest : public VirtcamTest {
protected:
    void SetUp() override {
        VirtcamTest::SetUp();
        ErrorPtr err;
        const std::string path = create_overlay(overlay_properties(0, "16x4"), out(err));
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
        // with id_ still -1.
        ASSERT_NE(path, "") << error_text(err);
        id_ = overlay_id(path);
    }
    int id_ = -1;
};

// What a received descriptor turns out to be, judged by fstat alone. In the table of cases below,
// None means that no descriptor is to be read before the reply.
enum class Descriptor { None, Placeholder, Buffer, Pipe, Short };

// The pipe check has to come before the size check: a pipe has size 0 on Linux and would pass for
// a Placeholder. Of the rest, 256 bytes is a Buffer and any other size that isn't 0 is Short.
Descriptor kind_of(int fd) {
    struct stat st = {};
    if (fstat(fd, &st) != 0)
        return Descriptor::None;
    if (S_ISFIFO(st.st_mode))
        return Descriptor::Pipe;
    if (st.st_size == 0)
        return Descriptor::Placeholder;
    return st.st_size == 256 ? Descriptor::Buffer : Descriptor::Short;
}

// Each case scripts one getBuffer failure, reads what arrives in order (descriptor, then reply or
// end of connection), and then asks again on the same socket if it is still open.
TEST_F(FailureTest, GetBufferRepliesAreReplaced) {
    // Takes the failure by value, so the change is made to a copy that can be returned straight
    // into the table.
    auto with = [](Failure f, auto change) {
        change(f);
        return f;
    };
    // Sent below without the `false` argument, so a zero byte follows the text and the client
    // reads 3,001 bytes; the cases that pass `false` get their text with nothing added.
    const std::string big(3000, 'x');
    // The length is given because the third byte is zero: without it the string would end after
    // two bytes instead of five.
    const std::string binary("\x01\xff\x00zz", 5);
    struct Case {
        const char *what;
        Failure failure;
        Descriptor descriptor; // what comes ahead of the reply
        bool closed;           // the socket is closed where the reply would be
        // Null for the cases that close the socket. The loop moves on before calling it there, as
        // calling an empty std::function throws.
        std::function<void(const std::string &)> check;
    };
    const std::vector<Case> cases = {
        {"error object", Failure::error(1006, "No buffer now"), Descriptor::Placeholder, false,
         [](const std::string &r) {
             EXPECT_EQ(error_code(r), 1006);
             EXPECT_NE(r.find("No buffer now"), std::string::npos);
         }},
        {"error object alone",
         with(Failure::error(1007, "Later"), [](Failure &f) { f.descriptor_first = false; }),
         Descriptor::None, false, [](const std::string &r) { EXPECT_EQ(error_code(r), 1007); }},
        {"malformed text", Failure::raw_text("garbage", false), Descriptor::Placeholder, false,
         [](const std::string &r) { EXPECT_EQ(r, "garbage"); }},
        {"oversized text", Failure::raw_text(big), Descriptor::Placeholder, false,
         [&](const std::string &r) { EXPECT_EQ(r, big + std::string(1, '\0')); }},
        {"binary garbage", Failure::raw_text(binary, false), Descriptor::Placeholder, false,
         [&](const std::string &r) { EXPECT_EQ(r, binary); }},
        {"closed before the descriptor", Failure::of(Kind::CloseBeforeDescriptor), Descriptor::None,
         true, nullptr},
        {"closed after the descriptor", Failure::of(Kind::CloseAfterDescriptor), Descriptor::Buffer,
         true, nullptr},
        {"no descriptor", Failure::of(Kind::NoDescriptor), Descriptor::None, false,
         [](const std::string &r) { EXPECT_GE(buffer_handle(r), 0) << r; }},
        {"a pipe", Failure::of(Kind::PipeDescriptor), Descriptor::Pipe, false,
         [](const std::string &r) { EXPECT_GE(buffer_handle(r), 0) << r; }},
        {"a short memfd", Failure::of(Kind::ShortMemfd), Descriptor::Short, false,
         [](const std::string &r) { EXPECT_GE(buffer_handle(r), 0) << r; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A count of 1 uses up the failure on the first request, so the second request of this
        // round gets the normal reply and the next case starts with nothing left over.
        camera().fail_command("getBuffer", 1, c.failure);
        CommandSocket socket = CommandSocket::open();
        ASSERT_TRUE(socket.send(buffer_request(id_)));
        // Where no descriptor is expected none is asked for, so the next receive has to yield the
        // reply itself.
        if (c.descriptor != Descriptor::None) {
            ErrorPtr err;
            UniqueFd fd = socket.receive_fd(out(err));
            ASSERT_TRUE(fd.valid()) << error_text(err);
            EXPECT_EQ(kind_of(fd.get()), c.descriptor);
        }
        if (c.closed) {
            EXPECT_TRUE(socket.closed_by_peer());
            continue;
        }
        const std::string reply = socket.receive();
        // A message that carries a descriptor reads as a zero byte, so a leading zero means that a
        // descriptor was sent where this case expects none, or one more than it expects.
        EXPECT_NE(reply.front(), '\0') << "a descriptor came ahead of the reply";
        c.check(reply);
        // The socket goes on serving, with the normal reply again.
        ASSERT_TRUE(socket.send(buffer_request(id_)));
        ErrorPtr err;
        UniqueFd fd = socket.receive_fd(out(err));
        EXPECT_EQ(kind_of(fd.get()), Descriptor::Buffer) << error_text(err);
        EXPECT_GE(buffer_handle(socket.receive()), 0);
    }
}

// The reply is cut after 5 bytes and the rest follows 100 ms later. The pause lets the first
// receive return with the 5 bytes alone; neither part has to parse by itself, just the two joined.
TEST_F(FailureTest, SplitReplyComesInTwoWrites) {
    Failure f = Failure::of(Kind::SplitReply);
    f.split_at = 5;
    f.split_delay_ms = 100;
    camera().fail_command("getSupportedVersions", 1, f);
    CommandSocket socket = CommandSocket::open();
    ASSERT_TRUE(socket.send(versions_request()));
    const std::string first = socket.receive();
    EXPECT_EQ(first.size(), 5u);
    const std::string whole = first + socket.receive();
    EXPECT_TRUE(parse_reply(whole)) << whole;
    EXPECT_NE(whole.find("apiVersions"), std::string::npos);
}

// The wildcard is used up by the first request, whatever its method, while the palette failures
// wait for their own method. So the versions request gets 1001 once and then succeeds, and the
// palette request gets 1003 twice and then succeeds.
TEST_F(FailureTest, FailuresCountDownPerMethodOrForAny) {
    camera().fail_command("getDefaultPalette", 2, Failure::error(1003, "No palette"));
    camera().fail_command("*", 1, Failure::error(1001, "Anything"));
    CommandSocket socket = CommandSocket::open();
    // No descriptor ahead of an error object where the request has none.
    const std::string first = socket.exchange(versions_request());
    // A reply that starts with the brace of its JSON has no descriptor message ahead of it.
    EXPECT_EQ(first.front(), '{');
    EXPECT_EQ(error_code(first), 1001);
    EXPECT_EQ(error_code(socket.exchange(versions_request())), 0);
    EXPECT_EQ(error_code(socket.exchange(palette_request())), 1003);
    EXPECT_EQ(error_code(socket.exchange(palette_request())), 1003);
    EXPECT_EQ(error_code(socket.exchange(palette_request())), 0);

    // Five failures are pending and none has been used when they are cleared, so the next request
    // must succeed.
    camera().fail_command("getSupportedVersions", 5, Failure::error(1001, "x"));
    camera().clear_failures();
    EXPECT_EQ(error_code(socket.exchange(versions_request())), 0);
}

TEST_F(FailureTest, DbusCallsFailWithTheScriptedName) {
    struct Case {
        const char *member;
        int count;
        // Makes the call and tells whether it succeeded; on failure the error is left in the
        // argument.
        std::function<bool(GError **)> call;
    };
    // The overlay made in SetUp: the "Get" case expects its id to be 100, and "SetProperties"
    // changes it.
    const std::string path = "/com/vorn/Overlay2/Overlay/1";
    const std::vector<Case> cases = {
        {"GetCommandChannel", 1,
         [](GError **e) { return fd_call("GetCommandChannel", e).valid(); }},
        {"GetSourceResolution", 2,
         [](GError **e) {
             return call_graphics("GetSourceResolution", g_variant_new("(i)", 1), e) != nullptr;
         }},
        {"OpenCameraDevice", 1, [](GError **e) { return fd_call("OpenCameraDevice", e).valid(); }},
        {"GetManagedObjects", 1,
         [](GError **e) {
             return call(virtcam::kGraphicsBusName, virtcam::kStreamManagerPath,
                         virtcam::kObjectManagerInterface, "GetManagedObjects", nullptr,
                         e) != nullptr;
         }},
        {"CreateOverlay", 1,
         [](GError **e) { return !create_overlay(overlay_properties(0, "4x4"), e).empty(); }},
        {"Get", 1, [&](GError **e) { return overlay_id(path, e) == 100; }},
        {"SetProperties", 1,
         [&](GError **e) {
             GVariantBuilder b;
             g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
             g_variant_builder_add(&b, "{ss}", "ZIndex", "2");
             return call(virtcam::kOverlayBusName, path.c_str(), virtcam::kOverlayInterface,
                         "SetProperties", g_variant_new("(a{ss})", &b), e) != nullptr;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.member);
        // SetUp has already made bus calls of its own, CreateOverlay among them. Clearing the
        // record leaves just this case's calls for the count at the end.
        camera().clear_record();
        virtcam::DbusFailure failure;
        failure.name = "com.vorn.Test.Error.Broken";
        failure.message = "Broken on purpose";
        camera().fail_dbus(c.member, c.count, failure);
        for (int i = 0; i < c.count; ++i) {
            ErrorPtr err;
            EXPECT_FALSE(c.call(out(err)));
            EXPECT_EQ(remote_name(err.get()), "com.vorn.Test.Error.Broken");
            EXPECT_NE(std::string(error_text(err)).find("Broken on purpose"), std::string::npos);
        }
        ErrorPtr err;
        EXPECT_TRUE(c.call(out(err))) << error_text(err);
        // Failed calls are recorded too: GetSourceResolution fails twice and then succeeds, which
        // makes 3.
        EXPECT_EQ(camera().dbus_calls(c.member).size(), static_cast<size_t>(c.count + 1));
    }
}

// The scripted text becomes the reply body as it stands, even where its type or its descriptors
// don't fit the method. The client sees a successful call and has to check the body itself.
TEST_F(FailureTest, DbusCallsAnswerWithAScriptedReply) {
    using virtcam::DbusFailure;
    struct Case {
        const char *member;
        DbusFailure failure;
        const char *type; // of the reply body as received
        int fds;          // descriptors received with it
    };
    // A handle in a body is an index into the descriptors sent along, and the two need not agree:
    // "handle 3" comes with a single descriptor and "handle 0" with none.
    const std::vector<Case> cases = {
        {"GetCommandChannel", DbusFailure::replying("(handle 3,)", 1), "(h)", 1},
        {"GetCommandChannel", DbusFailure::replying("(handle 0,)"), "(h)", 0},
        {"GetCommandChannel", DbusFailure::replying("('no channel',)"), "(s)", 0},
        {"GetCommandChannel", DbusFailure::replying("(handle 1, handle 0)", 2), "(hh)", 2},
        {"GetSourceResolution", DbusFailure::replying("(1920, 1080)"), "(ii)", 0},
        {"GetManagedObjects", DbusFailure::replying("()"), "()", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failure.reply);
        camera().fail_dbus(c.member, 1, c.failure);
        // GetManagedObjects belongs to another object path and interface than the other members,
        // so it can't go through call_graphics.
        const bool objects = std::string(c.member) == "GetManagedObjects";
        GUnixFDList *fds = nullptr;
        ErrorPtr err;
        VariantPtr reply =
            objects ? call(virtcam::kGraphicsBusName, virtcam::kStreamManagerPath,
                           virtcam::kObjectManagerInterface, c.member, nullptr, out(err), &fds)
                    : call_graphics(c.member,
                                    std::string(c.member) == "GetSourceResolution"
                                        ? g_variant_new("(i)", 1)
                                        : nullptr,
                                    out(err), &fds);
        // Takes over the list before the assertion below, which may leave the function early.
        // `fds` stays usable for the count and is null when no list came, which counts as 0.
        ObjectPtr<GUnixFDList> owned(fds);
        ASSERT_TRUE(reply) << error_text(err);
        EXPECT_STREQ(g_variant_get_type_string(reply.get()), c.type);
        EXPECT_EQ(fds ? g_unix_fd_list_get_length(fds) : 0, c.fds);
    }
    // The next call is served normally again.
    ErrorPtr err;
    EXPECT_TRUE(fd_call("GetCommandChannel", out(err)).valid()) << error_text(err);

    // A body that is no tuple, or no GVariant text at all, is answered as an error.
    for (const char *body : {"'text'", "(unbalanced"}) {
        camera().fail_dbus("GetCommandChannel", 1, DbusFailure::replying(body));
        // A new error for each round, since GLib expects an error location to be empty when a call
        // starts.
        ErrorPtr refused;
        EXPECT_FALSE(fd_call("GetCommandChannel", out(refused)).valid()) << body;
        EXPECT_NE(refused.get(), nullptr) << body;
    }
}

// Call counts matter here: each hang is scripted for one call, so the three calls are answered
// late, timed out by the caller and served normally, in that order.
TEST_F(FailureTest, HungCallsAreAnsweredLater) {
    virtcam::DbusFailure hang;
    hang.kind = virtcam::DbusFailure::Kind::Hang;
    hang.name = "com.vorn.Test.Error.Late";
    hang.hang_ms = 200;
    camera().fail_dbus("GetSourceResolution", 1, hang);
    ErrorPtr late;
    // The caller waits out the 200 ms and then gets the scripted error, not a timeout.
    EXPECT_FALSE(call_graphics("GetSourceResolution", g_variant_new("(i)", 1), out(late)));
    EXPECT_EQ(remote_name(late.get()), "com.vorn.Test.Error.Late");

    // A long hang: the caller's timeout ends the call, the camera serves others meanwhile,
    // and stopping answers what it still holds.
    hang.hang_ms = 60000;
    camera().fail_dbus("GetSourceResolution", 1, hang);
    ErrorPtr timed_out;
    // The last argument is the caller's own timeout of 200 ms, far below the 60 s hang, so the
    // error comes from the client's side and is a GIO timeout instead of the scripted name.
    EXPECT_FALSE(call(virtcam::kGraphicsBusName, virtcam::kGraphicsPath,
                      virtcam::kGraphicsInterface, "GetSourceResolution", g_variant_new("(i)", 1),
                      out(timed_out), nullptr, 200));
    EXPECT_TRUE(g_error_matches(timed_out.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        << error_text(timed_out);
    ErrorPtr err;
    // Succeeds while the call before it is still held, as that call used up the one scripted hang.
    EXPECT_TRUE(call_graphics("GetSourceResolution", g_variant_new("(i)", 1), out(err)))
        << error_text(err);
    camera().stop();
    // The record can still be read after stopping, and it includes the call whose caller gave up.
    EXPECT_EQ(camera().dbus_calls("GetSourceResolution").size(), 3u);
}

} // namespace
} // namespace tessra_test
