// SPDX-License-Identifier: MIT
// Buffers handed out as dma-bufs (Config::dmabuf), for clients that import them into a GPU.
#include "client.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>

namespace tessra_test {
namespace {

// Opening the device for reading and writing is the test, so a missing node and a lack of
// permission both count as no exporter. The two tests below skip on opposite answers, so a machine
// runs one of them and skips the other.
bool have_exporter() {
    UniqueFd fd(open("/dev/udmabuf", O_RDWR | O_CLOEXEC));
    return fd.valid();
}

// The kernel's name for what `fd` refers to, or an empty string if it can't be read. readlink adds
// no terminating zero, so the string is built from the length it returns.
std::string link_target(int fd) {
    char link[PATH_MAX] = {};
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

class DmabufTest : public VirtcamTest {
protected:
    virtcam::Config camera_config() const override {
        virtcam::Config config;
        config.dmabuf = true;
        return config;
    }
};

TEST_F(DmabufTest, WithoutAnExporterCreateOverlayFails) {
    if (have_exporter())
        GTEST_SKIP() << "this machine has a dma-buf exporter (/dev/udmabuf)";
    ErrorPtr err;
    // An empty path is how create_overlay reports failure, with the reason left in `err`. The
    // check further down makes sure the failed call leaves no overlay behind.
    EXPECT_EQ(create_overlay(overlay_properties(0, "16x4"), out(err)), "");
    EXPECT_NE(std::string(error_text(err)).find("No dma-buf exporter (/dev/udmabuf)"),
              std::string::npos)
        << error_text(err);
    EXPECT_TRUE(camera().overlays().empty());
}

TEST_F(DmabufTest, BuffersAreDmabufsOfTheShownMemory) {
    if (!have_exporter())
        GTEST_SKIP() << "no dma-buf exporter (/dev/udmabuf) on this machine";
    ErrorPtr err;
    const std::string path = create_overlay(overlay_properties(0, "16x4"), out(err));
    ASSERT_FALSE(path.empty()) << error_text(err);
    const int id = overlay_id(path);
    CommandSocket socket = CommandSocket::open();
    ASSERT_TRUE(socket.send(buffer_request(id)));
    UniqueFd fd = socket.receive_fd(out(err));
    ASSERT_TRUE(fd.valid()) << error_text(err);
    // Linux shows a dma-buf here with "dmabuf" in its link text, which plain shared memory does
    // not have.
    EXPECT_NE(link_target(fd.get()).find("dmabuf"), std::string::npos) << link_target(fd.get());
    const long long handle = buffer_handle(socket.receive());
    ASSERT_EQ(handle, 0);

    // 256 bytes are the whole 16x4 picture at 4 bytes a pixel (16 * 4 * 4).
    void *map = mmap(nullptr, 256, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    ASSERT_NE(map, MAP_FAILED);
    auto *bytes = static_cast<uint8_t *>(map);
    // Each byte gets a value of its own, falling from 255 at offset 0 to 0 at offset 255, so the
    // checks of the first and last byte show both the start and the extent of what the camera
    // read.
    for (int i = 0; i < 256; ++i)
        bytes[i] = static_cast<uint8_t>(255 - i);
    // Unmapping before the submission loses nothing: the mapping is shared, so the bytes stay in
    // the buffer.
    munmap(map, 256);
    EXPECT_EQ(error_code(socket.exchange(submit_request(id, handle))), 0);

    ASSERT_TRUE(camera().wait_for_submissions(1));
    const auto submissions = camera().submissions();
    ASSERT_EQ(submissions.size(), 1u);
    ASSERT_EQ(submissions[0].bytes.size(), 256u);
    EXPECT_EQ(submissions[0].bytes[0], 255);
    EXPECT_EQ(submissions[0].bytes[255], 0);
}

} // namespace
} // namespace tessra_test
