// SPDX-License-Identifier: MIT
// The camera device's regions: taken from the lowest free space that fits, given back and
// joined with their free neighbours, and read as zeros when taken again. A submission's
// pixels: read where they were submitted when first looked at, and kept before that place is
// written or given back; read into memory an earlier submission had, they show only their own.
#include "buffers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessra_test {
namespace {

using tessra::virtcam::CameraDevice;

// Puts a CameraDevice through sequences of taking and giving back regions, then compares its free
// spaces, size and bytes in use with the expected ones. The cases count in pages, and this page
// size turns them into bytes, so they hold on systems with other page sizes. Two more tests check
// the content of reused space and what happens to a BufferRing whose device was reset.
const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

// One step of a case: take `pages` pages as region `name`, or give region `name` back.
struct Step {
    // Give uses the name alone, so pages and at_page keep their defaults there.
    enum { Take, Give } what;
    char name;
    uint64_t pages = 0;
    int64_t at_page = -1; // Take: the page the region must start at
};

struct Case {
    const char *title;
    std::vector<Step> steps;
    std::map<uint64_t, uint64_t> free_pages; // afterwards: first page -> pages
    // Giving regions back does not shrink the device: in the last case it stays at 6 pages
    // although the whole of it is free.
    uint64_t device_pages;                   // afterwards: the memfd's size
};

// In the case with neighbours on both sides, giving back a and c leaves free pages 0 to 1 and page
// 5. Giving back b, pages 2 to 4, joins them into one space of 6 pages, which d then fills. In the
// case that grows at the end, 2 free pages from page 2 are extended by 3 for c, and the device
// goes from 4 to 7 pages.
TEST(CameraDeviceTest, RegionsAreTakenFromFreeSpaceAndJoinedWhenGivenBack) {
    const std::vector<Case> cases = {
        {"regions follow each other",
         {{Step::Take, 'a', 2, 0}, {Step::Take, 'b', 3, 2}, {Step::Take, 'c', 1, 5}},
         {},
         6},
        {"a region given back is taken again",
         {{Step::Take, 'a', 2, 0},
          {Step::Take, 'b', 3, 2},
          {Step::Take, 'c', 1, 5},
          {Step::Give, 'b'},
          {Step::Take, 'd', 3, 2}},
         {},
         6},
        {"a smaller region takes the front of a free space",
         {{Step::Take, 'a', 2, 0},
          {Step::Take, 'b', 3, 2},
          {Step::Take, 'c', 1, 5},
          {Step::Give, 'b'},
          {Step::Take, 'd', 1, 2}},
         {{3, 2}},
         6},
        {"neighbours on both sides join",
         {{Step::Take, 'a', 2, 0},
          {Step::Take, 'b', 3, 2},
          {Step::Take, 'c', 1, 5},
          {Step::Take, 'e', 1, 6},
          {Step::Give, 'a'},
          {Step::Give, 'c'},
          {Step::Give, 'b'},
          {Step::Take, 'd', 6, 0}},
         {},
         7},
        {"a region too big for every free space goes to the end",
         {{Step::Take, 'a', 2, 0},
          {Step::Take, 'b', 1, 2},
          {Step::Give, 'a'},
          {Step::Take, 'c', 3, 3}},
         {{0, 2}},
         6},
        {"a free space at the end grows into the new region",
         {{Step::Take, 'a', 2, 0},
          {Step::Take, 'b', 2, 2},
          {Step::Give, 'b'},
          {Step::Take, 'c', 5, 2}},
         {},
         7},
        {"everything given back is one free space",
         {{Step::Take, 'a', 1, 0},
          {Step::Take, 'b', 2, 1},
          {Step::Take, 'c', 3, 3},
          {Step::Give, 'b'},
          {Step::Give, 'c'},
          {Step::Give, 'a'}},
         {{0, 6}},
         6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        CameraDevice device;
        std::map<char, std::pair<int64_t, size_t>> regions;
        for (const Step &step : c.steps) {
            if (step.what == Step::Give) {
                const auto [offset, size] = regions.at(step.name);
                // The size passed is the one asked for, 7 bytes short of whole pages, so release
                // has to round it up just as allocate did.
                device.release(offset, size);
                regions.erase(step.name);
                continue;
            }
            // A size short of whole pages takes whole pages.
            const size_t size = static_cast<size_t>(step.pages * kPage - 7);
            GError *error = nullptr;
            const int64_t offset = device.allocate(size, &error);
            // The message is read only when the assertion fails, and then error is not null.
            ASSERT_EQ(error, nullptr) << error->message;
            EXPECT_EQ(offset, static_cast<int64_t>(step.at_page * kPage)) << step.name;
            regions[step.name] = {offset, size};
        }
        std::map<uint64_t, uint64_t> free_pages;
        for (const auto &[offset, length] : device.free_spaces())
            free_pages[offset / kPage] = length / kPage;
        EXPECT_EQ(free_pages, c.free_pages);
        EXPECT_EQ(device.size(), c.device_pages * kPage);
        // Sums the regions still held, rounded up to whole pages. With 4096-byte pages, a request
        // of 8185 bytes counts as 8192.
        uint64_t in_use = 0;
        for (const auto &[name, region] : regions)
            in_use += (region.second + kPage - 1) / kPage * kPage;
        EXPECT_EQ(device.bytes_in_use(), in_use);
    }
}

TEST(CameraDeviceTest, ARegionTakenAgainReadsAsZeros) {
    CameraDevice device;
    GError *error = nullptr;
    const int64_t first = device.allocate(3 * kPage, &error);
    ASSERT_EQ(first, 0) << (error ? error->message : "");
    tessra::UniqueFd fd = device.dup(&error);
    ASSERT_TRUE(fd.valid());
    const std::vector<uint8_t> written(3 * kPage, 0xab);
    ASSERT_EQ(pwrite(fd.get(), written.data(), written.size(), first),
              static_cast<ssize_t>(written.size()));

    device.release(first, 3 * kPage);
    const int64_t again = device.allocate(3 * kPage, &error);
    ASSERT_EQ(again, first);
    std::vector<uint8_t> read;
    ASSERT_TRUE(device.read(again, 3 * kPage, read, &error));
    EXPECT_EQ(read, std::vector<uint8_t>(3 * kPage, 0));
}

TEST(CameraDeviceTest, ARegionOfADeviceDroppedSinceIsNotGivenBack) {
    CameraDevice device;
    tessra::virtcam::BufferRing ring;
    GError *error = nullptr;
    ASSERT_TRUE(ring.allocate(kPage, 2, device, &error));
    device.reset();
    // The reset device starts again at offset 0, so this region lies where the ring's old offsets
    // may point.
    const int64_t taken = device.allocate(kPage, &error);
    ASSERT_EQ(taken, 0);
    // If the ring gave its offsets back here, the region just taken could be freed while still in
    // use. It has to notice the reset and merely forget its buffers.
    ring.release(device); // its regions were in the dropped device
    EXPECT_EQ(device.bytes_in_use(), kPage);
    EXPECT_TRUE(device.free_spaces().empty());
    EXPECT_EQ(ring.count(), 0);
}

// What happens to a buffer after its submission, before the pixels are read.
struct AfterSubmission {
    const char *title;
    bool device_mode;
    bool looked_at; // someone took the image to read
    std::function<void(tessra::virtcam::BufferRing &, CameraDevice &)> then;
    // What the submission shows when read at last: 0xaa, the submitted bytes; 0x55, what the
    // client wrote there afterwards (read in place).
    uint8_t shown;
    bool read_early; // whether the pixels were read before anyone read them
};

TEST(PixelSourceTest, APlaceWrittenOrGivenBackAfterASubmissionKeepsItsPixels) {
    using Ring = tessra::virtcam::BufferRing;
    auto hand_out_again = [](Ring &ring, CameraDevice &) {
        ring.take_next();
        ring.take_next(); // buffer 0 again
    };
    auto release = [](Ring &ring, CameraDevice &device) { ring.release(device); };
    auto reset = [](Ring &, CameraDevice &device) { device.reset(); };
    const std::vector<AfterSubmission> cases = {
        {"nothing: read in place when looked at", false, true, nullptr, 0x55, false},
        {"handed out again", false, false, hand_out_again, 0xaa, true},
        {"handed out again, device mode", true, false, hand_out_again, 0xaa, true},
        {"the ring given back while looked at", true, true, release, 0xaa, true},
        {"the ring given back, nobody looking: never read", true, false, release, 0x55, false},
        {"the device reset while looked at", true, true, reset, 0xaa, true},
        {"the device reset, nobody looking: never read", true, false, reset, 0x55, false},
    };
    for (const AfterSubmission &c : cases) {
        SCOPED_TRACE(c.title);
        CameraDevice device;
        GError *error = nullptr;
        {
            Ring ring;
            ASSERT_TRUE(ring.allocate(kPage, 2, device, &error));
            ASSERT_EQ(ring.take_next(), 0);
            tessra::UniqueFd fd = c.device_mode ? device.dup(&error) : ring.dup_fd(0, &error);
            const int64_t at = c.device_mode ? ring.device_offset(0) : 0;
            auto write = [&](uint8_t byte) {
                const std::vector<uint8_t> bytes(kPage, byte);
                ASSERT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), at),
                          static_cast<ssize_t>(bytes.size()));
            };
            write(0xaa);
            const auto source = ring.source(0, c.device_mode, device, 1);
            if (c.looked_at)
                source->mark_looked_at();
            if (c.then)
                c.then(ring, device);
            EXPECT_EQ(source->read(), c.read_early);
            write(0x55); // the client writes the buffer again, or a mapping it still has
            ASSERT_EQ(source->bytes().size(), kPage);
            EXPECT_EQ(source->bytes()[0], c.shown);
            EXPECT_EQ(source->bytes()[kPage - 1], c.shown);
        }
    }
}

TEST(PixelSourceTest, PixelsReadIntoMemoryAnEarlierSourceHadShowOnlyTheirOwn) {
    // The later submission's buffer holds this many of its pages; past them it reads as zeros,
    // never as what the earlier one left there.
    for (const uint64_t written : {uint64_t{2}, uint64_t{1}, uint64_t{0}}) {
        SCOPED_TRACE(std::to_string(written) + " of 2 pages in the buffer");
        const size_t size = 2 * kPage;
        auto place = [&](uint8_t byte, size_t length) {
            GError *error = nullptr;
            auto fd = std::make_shared<const tessra::UniqueFd>(
                tessra::virtcam::make_memfd("test", 0, &error));
            const std::vector<uint8_t> bytes(length, byte);
            EXPECT_EQ(pwrite(fd->get(), bytes.data(), bytes.size(), 0),
                      static_cast<ssize_t>(bytes.size()));
            return std::make_shared<const tessra::virtcam::PixelSource>(fd, 0, size, 1);
        };
        place(0xaa, size)->take(); // read, then gone with its bytes
        const auto later = place(0x55, written * kPage);
        const std::vector<uint8_t> &bytes = later->bytes();
        ASSERT_EQ(bytes.size(), size);
        for (size_t i = 0; i < size; ++i)
            ASSERT_EQ(bytes[i], i < written * kPage ? 0x55 : 0) << "at byte " << i;
    }
}

} // namespace
} // namespace tessra_test
