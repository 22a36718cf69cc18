// SPDX-License-Identifier: MIT
// A camera set up for long runs: a record that keeps only its newest entries, within a bound
// in bytes whatever the clients send, and submissions that are answered without reading the
// buffer.
#include "client.h"

#include <cerrno>
#include <cstring>

namespace tessra_test {
namespace {

// Small enough that the 20 submissions and 10 property calls below each overrun even twice the
// limit.
constexpr size_t kLimit = 3;

class LongRunTest : public VirtcamTest {
protected:
    // With read_submissions off, a submission is still recorded and answered, but its bytes stay
    // empty.
    virtcam::Config camera_config() const override {
        virtcam::Config config;
        config.record_limit = kLimit;
        config.read_submissions = false;
        return config;
    }
};

TEST_F(LongRunTest, RecordKeepsTheNewestEntriesWithinTwiceTheLimit) {
    ErrorPtr err;
    const std::string path = create_overlay(overlay_properties(0, "16x4"), out(err));
    ASSERT_FALSE(path.empty()) << error_text(err);
    const int id = overlay_id(path);
    CommandSocket socket = CommandSocket::open();
    ASSERT_TRUE(socket.valid());

    std::string last_request;
    long long last_handle = -1;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(socket.send(buffer_request(id)));
        UniqueFd fd = socket.receive_fd(out(err));
        ASSERT_TRUE(fd.valid()) << error_text(err);
        last_handle = buffer_handle(socket.receive());
        ASSERT_GE(last_handle, 0);
        last_request = submit_request(id, last_handle);
        ASSERT_EQ(error_code(socket.exchange(last_request)), 0);
    }
    for (int i = 0; i < 10; ++i) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&b, "{ss}", "ZIndex", std::to_string(i).c_str());
        ASSERT_TRUE(call(virtcam::kOverlayBusName, path.c_str(), virtcam::kOverlayInterface,
                         "SetProperties", g_variant_new("(a{ss})", &b), out(err)))
            << error_text(err);
    }

    // 3 D-Bus calls before the loop, 40 requests, 10 calls: 53 events in all.
    const auto events = camera().events();
    ASSERT_GE(events.size(), kLimit);
    EXPECT_LT(events.size(), 2 * kLimit);
    EXPECT_EQ(events.back().seq, 53u);
    EXPECT_EQ(events.back().member, "SetProperties");
    for (size_t i = 1; i < events.size(); ++i)
        EXPECT_EQ(events[i].seq, events[i - 1].seq + 1);

    const auto calls = camera().property_calls();
    ASSERT_GE(calls.size(), kLimit);
    EXPECT_LE(calls.size(), 2 * kLimit);
    EXPECT_EQ(calls.back().entries.at(0).second, "9");

    const auto submissions = camera().submissions();
    ASSERT_GE(submissions.size(), kLimit);
    EXPECT_LE(submissions.size(), 2 * kLimit);
    EXPECT_EQ(submissions.back().request, last_request);
    EXPECT_EQ(submissions.back().buffer, last_handle);
    for (const virtcam::Submission &s : submissions)
        EXPECT_TRUE(s.bytes.empty());

    // Unread buffers show nothing.
    const auto overlays = camera().overlays(0);
    ASSERT_EQ(overlays.size(), 1u);
    EXPECT_FALSE(overlays[0].shown);
    EXPECT_TRUE(overlays[0].pixels.empty());
}

// The daemon's camera: its record limit, the byte bounds as Config has them.
class DaemonRecordTest : public VirtcamTest {
protected:
    virtcam::Config camera_config() const override {
        virtcam::Config config;
        config.record_limit = 256;
        config.keep_submitted_pixels = false;
        return config;
    }
};

// Every text an entry keeps, as Config::record_byte_limit counts it.
size_t text_bytes(const virtcam::Event &e) {
    return e.sender.size() + e.object_path.size() + e.interface.size() + e.member.size() +
           e.parameters.size() + e.text.size() + e.method.size();
}
size_t text_bytes(const virtcam::Submission &s) {
    return s.object_path.size() + s.request.size();
}
size_t text_bytes(const virtcam::PropertiesCall &c) {
    size_t size = c.method.size() + c.object_path.size();
    for (const auto &[key, value] : c.entries)
        size += key.size() + value.size();
    return size;
}
template <typename T>
size_t text_bytes(const std::vector<T> &list) {
    size_t size = 0;
    for (const T &entry : list)
        size += text_bytes(entry);
    return size;
}

// Request and reply, the request (and its NUL) sent in as many writes as the socket takes.
std::string exchange_long(CommandSocket &socket, std::string request) {
    request.push_back('\0');
    for (size_t done = 0; done < request.size();) {
        pollfd p = {socket.fd(), POLLOUT, 0};
        if (poll(&p, 1, 5000) != 1)
            return "<send failed>";
        const ssize_t n =
            ::send(socket.fd(), request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return "<send failed>";
        done += static_cast<size_t>(n);
    }
    const auto replies = socket.receive_replies(1);
    return replies.empty() ? "<no reply>" : replies[0];
}

// `text` as the record keeps a text longer than `limit`: its start and how long it was.
void expect_cut(const std::string &kept, const std::string &whole, size_t limit) {
    const std::string note = " … (" + std::to_string(whole.size()) + " bytes in all)";
    ASSERT_GT(whole.size(), limit);
    EXPECT_EQ(kept, whole.substr(0, limit) + note);
}

TEST_F(DaemonRecordTest, RecordStaysWithinItsBytesWhateverTheArgumentsCarry) {
    const virtcam::Config defaults;
    const size_t text_limit = defaults.record_text_limit;
    const size_t byte_limit = defaults.record_byte_limit;
    // Refused CreateOverlay calls (no stream 99) with extra keys of 1 kB each: 600 of 8 kB, which
    // fill the lists by bytes long before their count is reached, then 8 of 1 MiB.
    auto refused = [](int keys) {
        std::vector<std::pair<std::string, std::string>> extra;
        for (int i = 0; i < keys; ++i)
            extra.emplace_back("Extra" + std::to_string(i), std::string(1024, 'x'));
        return extra;
    };
    const auto small = refused(8), huge = refused(1024);
    size_t sent = 0;
    for (int i = 0; i < 608; ++i) {
        const auto &extra = i < 600 ? small : huge;
        ErrorPtr err;
        EXPECT_TRUE(create_overlay(overlay_properties(99, "16x4", extra), out(err)).empty());
        ASSERT_EQ(remote_name(err.get()), virtcam::kErrorNoSuchStream) << error_text(err);
        sent += extra.size() * 1024;
    }
    ASSERT_GT(sent, 10 * byte_limit);

    // Command requests of 512 kB: one of a method the service does not know, one submission.
    ErrorPtr err;
    const std::string path = create_overlay(overlay_properties(0, "16x4"), out(err));
    ASSERT_FALSE(path.empty()) << error_text(err);
    const int id = overlay_id(path);
    CommandSocket socket = CommandSocket::open();
    ASSERT_TRUE(socket.valid());
    const std::string pad = std::string(512 * 1024, 'p');
    const std::string name = std::string(8 * 1024, 'm'); // echoed in the error reply
    const std::string unknown =
        R"({"method": ")" + name + R"(", "context": "1", "pad": ")" + pad + "\"}";
    EXPECT_EQ(error_code(exchange_long(socket, unknown)), virtcam::kCodeUnknownMethod);
    ASSERT_TRUE(socket.send(buffer_request(id)));
    UniqueFd fd = socket.receive_fd(out(err));
    ASSERT_TRUE(fd.valid()) << error_text(err);
    const long long handle = buffer_handle(socket.receive());
    ASSERT_GE(handle, 0);
    const std::string submit = submit_request(id, handle, R"(, "pad": ")" + pad + "\"");
    ASSERT_EQ(error_code(exchange_long(socket, submit)), 0);

    const auto events = camera().events();
    const auto calls = camera().property_calls();
    const auto submissions = camera().submissions();
    EXPECT_LE(text_bytes(events), byte_limit);
    EXPECT_LE(text_bytes(calls), byte_limit);
    EXPECT_LE(text_bytes(submissions), byte_limit);
    EXPECT_EQ(camera().record_bytes(),
              text_bytes(events) + text_bytes(calls) + text_bytes(submissions));

    // The newest entries stay, each text cut to its start and a note of its length: the 8
    // huge calls, then CreateOverlay, Get, GetCommandChannel and the 3 requests.
    ASSERT_GE(events.size(), 14u);
    const auto newest = events.end() - 6;
    EXPECT_EQ(newest[5].seq, 614u);
    EXPECT_EQ(newest[0].member, "CreateOverlay");
    const std::string marker = " … (";
    for (auto e = events.end() - 14; e != newest; ++e) {
        ASSERT_EQ(e->member, "CreateOverlay");
        EXPECT_LE(e->parameters.size(), text_limit + 64);
        EXPECT_EQ(e->parameters.rfind("({'Stream': '99', ", 0), 0u) << e->parameters.substr(0, 80);
        const size_t note = e->parameters.rfind(marker);
        ASSERT_NE(note, std::string::npos);
        EXPECT_GT(std::stoull(e->parameters.substr(note + marker.size())), 1u << 20);
    }
    expect_cut(newest[3].text, unknown, text_limit);
    expect_cut(newest[3].method, name, text_limit);
    expect_cut(newest[5].text, submit, text_limit);
    ASSERT_FALSE(submissions.empty());
    expect_cut(submissions.back().request, submit, text_limit);

    // A dictionary keeps its first entries and one saying what the rest was.
    ASSERT_GE(calls.size(), 2u);
    const virtcam::PropertiesCall &call = calls[calls.size() - 2];
    EXPECT_EQ(call.method, "CreateOverlay");
    EXPECT_EQ(call.object_path, "");
    ASSERT_GE(call.entries.size(), 2u);
    EXPECT_EQ(call.entries[0], std::make_pair(std::string("Stream"), std::string("99")));
    size_t whole = 0;
    GVariant *sent_call = overlay_properties(99, "16x4", huge);
    VariantPtr owned(g_variant_ref_sink(sent_call));
    VariantPtr dict(g_variant_get_child_value(sent_call, 0));
    const size_t count = g_variant_n_children(dict.get());
    for (size_t i = 0; i < count; ++i) {
        const char *key = nullptr, *value = nullptr;
        g_variant_get_child(dict.get(), i, "{&s&s}", &key, &value);
        whole += strlen(key) + strlen(value);
    }
    EXPECT_EQ(call.entries.back(),
              std::make_pair(std::string("…"), std::to_string(count) + " entries, " +
                                                   std::to_string(whole) + " bytes in all"));
    size_t kept = 0;
    for (size_t i = 0; i + 1 < call.entries.size(); ++i)
        kept += call.entries[i].first.size() + call.entries[i].second.size();
    EXPECT_LE(kept, text_limit);
    EXPECT_EQ(calls.back().object_path, path);
}

} // namespace
} // namespace tessra_test
