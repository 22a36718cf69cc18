// SPDX-License-Identifier: MIT
// The overlay buffers: a ring of memfd buffers per overlay, and the one device memfd in which
// every buffer also has a page-aligned region for the descriptor-less "1.1" mode.
#pragma once

#include "util.h"

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace tessra::virtcam {

// A new memfd (close-on-exec) of `size` bytes, filled with zeros.
UniqueFd make_memfd(const char *name, size_t size, GError **error);

// A dma-buf of the first `size` bytes of `memfd` from the kernel's udmabuf exporter. The memfd
// must be sealed against shrinking and `size` a multiple of the page size. Invalid on failure.
UniqueFd export_dmabuf(int memfd, size_t size, GError **error);

// The camera device: one memfd whose page-aligned regions are taken and given back. A region
// is taken from the lowest free space that fits (the memfd grows only when none does), and a
// region given back joins its free neighbours and has its pages returned to the system, so a
// later region there reads as zeros again.
class CameraDevice {
public:
    // Takes a region of `size` bytes (whole pages) at a page-aligned offset; -1 on failure.
    int64_t allocate(size_t size, GError **error);
    // Gives back the region of `size` bytes at `offset` taken by allocate() from this device
    // (not from one dropped by reset() since).
    void release(int64_t offset, size_t size);
    // A new descriptor of the device (created empty on first use); invalid on failure.
    UniqueFd dup(GError **error);
    bool read(int64_t offset, size_t size, std::vector<uint8_t> &out, GError **error) const;
    void reset(); // drops the device and every region in it
    // Which device reset() last made: a region taken before a reset is not given back after.
    uint64_t generation() const { return generation_; }
    uint64_t size() const { return size_; }           // of the memfd
    uint64_t bytes_in_use() const { return in_use_; } // in regions taken, whole pages
    // The free spaces below size(), offset -> length, joined where they touch.
    const std::map<uint64_t, uint64_t> &free_spaces() const { return free_; }

private:
    bool ensure(GError **error);
    UniqueFd fd_;
    uint64_t size_ = 0;
    uint64_t in_use_ = 0;
    uint64_t generation_ = 0;
    std::map<uint64_t, uint64_t> free_;
};

// The buffers of one overlay, handed out in turn.
class BufferRing {
public:
    bool allocate(size_t buffer_size, int count, CameraDevice &device, GError **error);
    // As allocate, with every memfd grown to whole pages and exported as a dma-buf, which
    // dup_fd then hands out in its place.
    bool allocate_dmabuf(size_t buffer_size, int count, CameraDevice &device, GError **error);
    // Gives the device regions back to `device` (the one allocate took them from) and drops
    // the buffers; the ring is then empty. Call it with the device's lock held.
    void release(CameraDevice &device);
    size_t buffer_size() const { return buffer_size_; }
    int count() const { return static_cast<int>(buffers_.size()); }
    // The index to hand out next; advances the ring.
    int take_next();
    // A new descriptor of buffer `index`'s memfd (or of its dma-buf); invalid on failure.
    UniqueFd dup_fd(int index, GError **error) const;
    int64_t device_offset(int index) const { return buffers_[index].offset; }
    // The bytes of buffer `index` as they are now, from its memfd or its device region.
    bool read(int index, bool device_mode, const CameraDevice &device, std::vector<uint8_t> &out,
              GError **error) const;

private:
    struct Buffer {
        UniqueFd memfd;
        UniqueFd dmabuf; // the memfd's pages as a dma-buf, from allocate_dmabuf
        int64_t offset = -1;
    };
    std::vector<Buffer> buffers_;
    size_t buffer_size_ = 0;
    uint64_t device_generation_ = 0; // of the device the regions are in
    int next_ = 0;
};

} // namespace tessra::virtcam
