// SPDX-License-Identifier: MIT
// The owners of descriptors and mappings: each releases what it holds once, moves hand it
// on, and the explicit release steps report a failure.
#include "glib_ptr.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>

using namespace tessra;

namespace {

bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Whether the page at `address` is mapped: msync fails with ENOMEM for an unmapped one.
bool is_mapped(void *address) {
    return msync(address, 1, MS_ASYNC) == 0;
}

void *map_page() {
    void *page =
        mmap(nullptr, getpagesize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page == MAP_FAILED ? nullptr : page;
}

static_assert(!std::is_copy_constructible_v<UniqueFd> && !std::is_copy_assignable_v<UniqueFd>);
static_assert(!std::is_copy_constructible_v<Mapping> && !std::is_copy_assignable_v<Mapping>);
static_assert(std::is_nothrow_move_constructible_v<Mapping> &&
              std::is_nothrow_move_assignable_v<Mapping>);

} // namespace

TEST(Owners, DescriptorIsClosedByItsLastOwnerOnly) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    UniqueFd other(ends[1]);
    {
        UniqueFd first(ends[0]);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first.valid());
        UniqueFd third;
        third = std::move(second);
        EXPECT_TRUE(is_open(ends[0]));
        // Taking another descriptor closes the one held before.
        third = std::move(other);
        EXPECT_FALSE(is_open(ends[0]));
        EXPECT_TRUE(is_open(ends[1]));
        EXPECT_EQ(third.get(), ends[1]);
    }
    EXPECT_FALSE(is_open(ends[1]));
}

TEST(Owners, ExplicitCloseReportsAndEmptiesTheOwner) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    UniqueFd write_end(ends[1]);
    UniqueFd read_end(ends[0]);
    EXPECT_EQ(read_end.close(), 0);
    EXPECT_FALSE(read_end.valid());
    EXPECT_FALSE(is_open(ends[0]));
    EXPECT_EQ(read_end.close(), 0); // nothing held, nothing to close

    // A failed close still leaves nothing to close again.
    UniqueFd stale(ends[0]);
    errno = 0;
    EXPECT_EQ(stale.close(), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(stale.valid());
}

TEST(Owners, MappingIsUnmappedByItsLastOwnerOnly) {
    void *page = map_page();
    ASSERT_NE(page, nullptr);
    void *second_page = map_page();
    ASSERT_NE(second_page, nullptr);
    {
        Mapping first(page, getpagesize());
        Mapping moved(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(first.length(), 0u);
        Mapping last;
        last = std::move(moved);
        EXPECT_FALSE(moved.valid());
        EXPECT_EQ(last.get(), page);
        EXPECT_EQ(last.length(), static_cast<size_t>(getpagesize()));
        EXPECT_TRUE(is_mapped(page));
        // Taking another mapping unmaps the one held before.
        last = Mapping(second_page, getpagesize());
        EXPECT_FALSE(is_mapped(page));
        EXPECT_TRUE(is_mapped(second_page));
    }
    EXPECT_FALSE(is_mapped(second_page));
}

TEST(Owners, ExplicitUnmapReportsAndKeepsWhatItCouldNotUnmap) {
    void *page = map_page();
    ASSERT_NE(page, nullptr);
    Mapping mapping(page, getpagesize());
    EXPECT_EQ(mapping.unmap(), 0);
    EXPECT_FALSE(mapping.valid());
    EXPECT_FALSE(is_mapped(page));
    EXPECT_EQ(mapping.unmap(), 0); // nothing held, nothing to unmap

    // An address munmap refuses (not page-aligned) stays held.
    page = map_page();
    ASSERT_NE(page, nullptr);
    Mapping misaligned(static_cast<char *>(page) + 1, 1);
    errno = 0;
    EXPECT_EQ(misaligned.unmap(), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(misaligned.valid());
    EXPECT_TRUE(is_mapped(page));
    ASSERT_EQ(munmap(page, getpagesize()), 0);
}
