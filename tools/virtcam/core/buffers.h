// SPDX-License-Identifier: MIT
// The overlay buffers: a ring of memfd buffers per overlay, and the one device memfd in which
// every buffer also has a page-aligned region for the descriptor-less "1.1" mode; and the
// pixels of a submission (PixelSource), read from its buffer when someone first looks.
#pragma once

#include "glib_ptr.h"

#include <gio/gio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tessra::virtcam {

// A new memfd (close-on-exec) of `size` bytes, filled with zeros.
UniqueFd make_memfd(const char *name, size_t size, GError **error);

// A dma-buf of the first `size` bytes of `memfd` from the kernel's udmabuf exporter. The memfd
// must be sealed against shrinking and `size` a multiple of the page size. Invalid on failure.
UniqueFd export_dmabuf(int memfd, size_t size, GError **error);

// The pixels of one submission: bytes held already, or a place in a buffer (a memfd, or a
// region of the device memfd) read once, on first use, and kept from then on. Its descriptor is
// shared, so that no removal closes it under a reader. Any thread: the first read happens under
// the source's own lock, never the camera's; the bytes never change once read.
class PixelSource {
public:
    explicit PixelSource(std::vector<uint8_t> bytes);
    // `size` bytes at `offset` of `file`; `overlay_id` names it in a message when they cannot
    // be read (and are then empty).
    PixelSource(std::shared_ptr<const UniqueFd> file, int64_t offset, size_t size, int overlay_id);
    PixelSource(const PixelSource &) = delete;
    PixelSource &operator=(const PixelSource &) = delete;
    ~PixelSource(); // the bytes read from the place are kept for another source's read

    // The bytes, read on first use (a reader in progress on another thread finishes first);
    // valid as long as the source.
    const std::vector<uint8_t> &bytes() const;
    // What the submission shows now: the bytes if they are held, else what its place holds
    // now, read afresh and not kept (before anyone composes it, a client writing into a
    // submitted buffer shows there, as on a camera that shows buffers in place).
    std::vector<uint8_t> now() const;
    // Reads the bytes now unless they are read: before their place is written again or given
    // back. Waits for a reader in progress, never for the camera.
    void take() const;
    // Someone copied an image of this source to read it: the camera's lock orders this with
    // take_if_looked_at().
    void mark_looked_at() const { looked_at_.store(true, std::memory_order_relaxed); }
    // take() if someone ever looked (else nobody will: the place is being given back).
    void take_if_looked_at() const;
    bool read() const; // whether the bytes are held

    // For tests: called by bytes() and now() before they read the place, on the reader's thread
    // with no lock held (a test holds it there to keep a composition in progress). Null: none.
    static void set_first_read_hook(std::function<void()> hook);

private:
    void read_place(std::vector<uint8_t> &out) const; // with `mutex_` held
    // Reads the place into `bytes_`, in memory another source had (see buffers.cpp); with
    // `mutex_` held.
    void keep_place() const;
    void read_locked() const;
    void before_read() const;
    mutable std::mutex mutex_;
    mutable bool read_ = false;
    mutable std::vector<uint8_t> bytes_;
    mutable bool pooled_ = false;                  // `bytes_` came from the pool and go back there
    mutable std::shared_ptr<const UniqueFd> file_; // dropped once read
    int64_t offset_ = 0;
    size_t size_ = 0;
    int overlay_id_ = 0;
    mutable std::atomic<bool> looked_at_{false};
};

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
    // The device's descriptor, shared with the pixel sources that read its regions (null
    // before the first allocate()).
    const std::shared_ptr<const UniqueFd> &file() const { return fd_; }
    // A source reading a region here: reset() makes it take its bytes if someone looked.
    void watch(const std::shared_ptr<const PixelSource> &source);
    void reset(); // drops the device and every region in it
    // Which device reset() last made: a region taken before a reset is not given back after.
    uint64_t generation() const { return generation_; }
    uint64_t size() const { return size_; }           // of the memfd
    uint64_t bytes_in_use() const { return in_use_; } // in regions taken, whole pages
    // The free spaces below size(), offset -> length, joined where they touch.
    const std::map<uint64_t, uint64_t> &free_spaces() const { return free_; }

private:
    bool ensure(GError **error);
    std::shared_ptr<const UniqueFd> fd_;
    std::vector<std::weak_ptr<const PixelSource>> sources_;
    uint64_t size_ = 0;
    uint64_t in_use_ = 0;
    uint64_t generation_ = 0;
    std::map<uint64_t, uint64_t> free_;
};

// The buffers of one overlay, handed out in turn. A buffer handed out again, or given back,
// first makes the pixel source of its last submission take its bytes, if anyone holds it.
class BufferRing {
public:
    BufferRing() = default;
    BufferRing(const BufferRing &) = delete;
    BufferRing &operator=(const BufferRing &) = delete;
    ~BufferRing(); // as release() without a device: the regions go with theirs
    bool allocate(size_t buffer_size, int count, CameraDevice &device, GError **error);
    // As allocate, with every memfd grown to whole pages and exported as a dma-buf, which
    // dup_fd then hands out in its place.
    bool allocate_dmabuf(size_t buffer_size, int count, CameraDevice &device, GError **error);
    // Gives the device regions back to `device` (the one allocate took them from) and drops
    // the buffers; the ring is then empty. Call it with the device's lock held. The sources
    // of the buffers that someone looked at take their bytes first.
    void release(CameraDevice &device);
    size_t buffer_size() const { return buffer_size_; }
    int count() const { return static_cast<int>(buffers_.size()); }
    // The index to hand out next; advances the ring. The source of that buffer's last
    // submission, if anyone holds it, takes its bytes first (a copy, waiting for a reader in
    // progress).
    int take_next();
    // The pixels submitted in buffer `index`, read from it when first looked at (in the
    // device's region in `device_mode`); the buffer's source from now on.
    std::shared_ptr<const PixelSource> source(int index, bool device_mode, CameraDevice &device,
                                              int overlay_id);
    // A new descriptor of buffer `index`'s memfd (or of its dma-buf); invalid on failure.
    UniqueFd dup_fd(int index, GError **error) const;
    int64_t device_offset(int index) const { return buffers_[index].offset; }
    // The bytes of buffer `index` as they are now, from its memfd or its device region.
    bool read(int index, bool device_mode, const CameraDevice &device, std::vector<uint8_t> &out,
              GError **error) const;

private:
    struct Buffer {
        std::shared_ptr<const UniqueFd> memfd;
        UniqueFd dmabuf; // the memfd's pages as a dma-buf, from allocate_dmabuf
        int64_t offset = -1;
        std::weak_ptr<const PixelSource> submitted; // the source of its last submission
    };
    void let_go(); // the sources that someone looked at take their bytes
    std::vector<Buffer> buffers_;
    size_t buffer_size_ = 0;
    uint64_t device_generation_ = 0; // of the device the regions are in
    int next_ = 0;
};

} // namespace tessra::virtcam
