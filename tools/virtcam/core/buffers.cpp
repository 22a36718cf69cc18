// SPDX-License-Identifier: MIT
#include "buffers.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/udmabuf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>

namespace tessra::virtcam {

namespace {

// Takes the error number as an argument, so callers must pass errno straight after the failed
// call, before another call can overwrite it.
void set_errno_error(GError **error, int err, const char *what) {
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "%s: %s", what, g_strerror(err));
}

// Reads `size` bytes at `offset` of `fd` into `out`; what lies past the end of the file reads
// as zeros.
bool read_into(int fd, int64_t offset, size_t size, uint8_t *out, GError **error) {
    // pread may return fewer bytes than asked for, so the loop goes on from `done` until `size`
    // bytes are filled. Every byte of `out` is written on success, which matters because
    // keep_place() passes in recycled memory.
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            set_errno_error(error, errno, "Cannot read buffer");
            return false;
        }
        if (n == 0) {
            memset(out + done, 0, size - done); // past the end
            break;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// `out` is replaced only after the whole read succeeded; on failure it keeps what it held.
bool read_exact(int fd, int64_t offset, size_t size, std::vector<uint8_t> &out, GError **error) {
    std::vector<uint8_t> bytes(size);
    if (!read_into(fd, offset, size, bytes.data(), error))
        return false;
    out = std::move(bytes);
    return true;
}

// The memory of the pixels sources read from their places, kept when a source goes for the
// next one of the same size instead of freed. At a stream's rate each submission is read once
// and dropped when the next is published; without this, each read would fault in and zero
// fresh pages (megabytes a frame), and the thread that drops the last image, often the
// camera's under its lock, would free them, which can give them back to the system there
// (a heap trim: madvise over the whole block). Bounded: past kKeep vectors or kKeepBytes
// bytes, the oldest is freed (outside the pool's lock).
class BytePool {
public:
    // Both limits hold at once. For example, 1920x1080 ARGB buffers take 8294400 bytes each, so
    // six fit in the 50331648 bytes and a seventh evicts the oldest, although eight vectors would
    // be allowed.
    static constexpr size_t kKeep = 8;
    static constexpr size_t kKeepBytes = size_t{48} << 20;

    // `size` bytes, of a source gone (their contents left as they were) or new.
    std::vector<uint8_t> take(size_t size) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Searches from the newest end and takes only an exact size match, so a reused vector
            // never needs resizing.
            for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
                if (it->size() != size)
                    continue;
                std::vector<uint8_t> bytes = std::move(*it);
                // A reverse iterator's base() is one element past the one it refers to, hence the
                // std::next before it. The element is already moved from, so the byte count below
                // has to use `size`.
                kept_.erase(std::next(it).base());
                kept_bytes_ -= size;
                return bytes;
            }
        }
        return std::vector<uint8_t>(size);
    }

    // Empty vectors hold nothing worth keeping, and one larger than the whole byte limit would
    // push out everything, itself included.
    void give(std::vector<uint8_t> bytes) {
        if (bytes.empty() || bytes.size() > kKeepBytes)
            return;
        // Declared before the lock guard, so it is destroyed after it: the memory is freed once
        // the mutex is released.
        std::vector<std::vector<uint8_t>> dropped; // freed after the lock
        std::lock_guard<std::mutex> lock(mutex_);
        kept_bytes_ += bytes.size();
        kept_.push_back(std::move(bytes));
        while (kept_.size() > kKeep || kept_bytes_ > kKeepBytes) {
            kept_bytes_ -= kept_.front().size();
            dropped.push_back(std::move(kept_.front()));
            kept_.pop_front();
        }
    }

private:
    std::mutex mutex_;
    std::deque<std::vector<uint8_t>> kept_; // oldest first
    size_t kept_bytes_ = 0;
};

// Never destroyed: a source may go after static destructors have run.
BytePool &byte_pool() {
    static BytePool *pool = new BytePool;
    return *pool;
}

// One hook serves all sources in the process, and has its own mutex because sources on different
// threads may look at it while it is being set.
std::mutex hook_mutex;
std::function<void()> first_read_hook;

} // namespace

// A source made from ready bytes counts as read from the start: it has no file, never runs the
// hook and its bytes do not go to the pool.
PixelSource::PixelSource(std::vector<uint8_t> bytes) : read_(true), bytes_(std::move(bytes)) {}

// Nothing is read here. The shared pointer keeps the descriptor open until the pixels are read or
// the source goes, even if the ring or device has dropped its own reference.
PixelSource::PixelSource(std::shared_ptr<const UniqueFd> file, int64_t offset, size_t size,
                         int overlay_id)
    : file_(std::move(file)), offset_(offset), size_(size), overlay_id_(overlay_id) {}

// Failure is only logged. `bytes` then stays as the caller passed it, which is empty in both
// callers.
void PixelSource::read_place(std::vector<uint8_t> &bytes) const {
    ErrorPtr err;
    if (!file_ || !file_->valid())
        g_set_error_literal(out(err), G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No buffer");
    else
        read_exact(file_->get(), offset_, size_, bytes, out(err));
    if (err)
        g_printerr("virtcam: cannot read the shown buffer of overlay %d: %s\n", overlay_id_,
                   error_text(err));
}

// Only vectors that keep_place() got from the pool go back to it.
PixelSource::~PixelSource() {
    if (pooled_)
        byte_pool().give(std::move(bytes_));
}

// Fills bytes_ for good, in memory from the pool. Call it with mutex_ held, through read_locked().
void PixelSource::keep_place() const {
    if (!file_ || !file_->valid()) {
        read_place(bytes_); // says why, and leaves the bytes empty
        return;
    }
    std::vector<uint8_t> bytes = byte_pool().take(size_);
    ErrorPtr err;
    if (read_into(file_->get(), offset_, size_, bytes.data(), out(err))) {
        bytes_ = std::move(bytes);
        pooled_ = true;
        return;
    }
    // The vector may hold another source's old pixels or half of this read, so it goes back to the
    // pool and bytes_ stays empty.
    byte_pool().give(std::move(bytes));
    g_printerr("virtcam: cannot read the shown buffer of overlay %d: %s\n", overlay_id_,
               error_text(err));
}

// The caller holds mutex_. The place is read at most once; later calls return at the check.
void PixelSource::read_locked() const {
    if (read_)
        return;
    keep_place();
    // Set after a failed read too, so a failure is final: the source stays empty and is not read
    // again. The file is then no longer needed and its reference is given up.
    read_ = true;
    file_.reset();
}

// The test's hold before a read of the place, if it set one; no lock held.
void PixelSource::before_read() const {
    {
        // The lock is dropped again before the hook runs, so another thread may complete the read
        // in between. That does no harm, as the callers check read_ again under the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        if (read_)
            return;
    }
    std::function<void()> hook;
    {
        // The hook is copied out and called without hook_mutex, so it can block for long, or set
        // another hook, without a deadlock.
        std::lock_guard<std::mutex> lock(hook_mutex);
        hook = first_read_hook;
    }
    if (hook)
        hook();
}

// The reference stays good after the lock is released because bytes_ does not change once read_ is
// set. It must not outlive the source.
const std::vector<uint8_t> &PixelSource::bytes() const {
    before_read();
    std::lock_guard<std::mutex> lock(mutex_);
    read_locked();
    return bytes_;
}

std::vector<uint8_t> PixelSource::now() const {
    before_read();
    std::lock_guard<std::mutex> lock(mutex_);
    if (read_)
        return bytes_;
    // Reads the place without settling the source: read_ and file_ stay as they are, so a later
    // call may see newer content.
    std::vector<uint8_t> fresh;
    read_place(fresh);
    return fresh;
}

// Fixes the pixels as they are at this moment, before the place is overwritten or given up. It
// does not run the test's hook.
void PixelSource::take() const {
    std::lock_guard<std::mutex> lock(mutex_);
    read_locked();
}

// A source without the flag is skipped, which spares the read.
void PixelSource::take_if_looked_at() const {
    if (looked_at_.load(std::memory_order_relaxed))
        take();
}

bool PixelSource::read() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return read_;
}

void PixelSource::set_first_read_hook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(hook_mutex);
    first_read_hook = std::move(hook);
}

UniqueFd make_memfd(const char *name, size_t size, GError **error) {
    UniqueFd fd(memfd_create(name, MFD_CLOEXEC));
    if (!fd.valid()) {
        set_errno_error(error, errno, "memfd_create");
        return UniqueFd();
    }
    // Growing a new, empty memfd makes all of it read as zeros without writing any.
    if (ftruncate(fd.get(), static_cast<off_t>(size)) < 0) {
        set_errno_error(error, errno, "ftruncate");
        return UniqueFd();
    }
    return fd;
}

UniqueFd export_dmabuf(int memfd, size_t size, GError **error) {
    UniqueFd exporter(open("/dev/udmabuf", O_RDWR | O_CLOEXEC));
    if (!exporter.valid()) {
        set_errno_error(error, errno, "No dma-buf exporter (/dev/udmabuf)");
        return UniqueFd();
    }
    udmabuf_create create = {};
    create.memfd = static_cast<__u32>(memfd);
    create.flags = UDMABUF_FLAGS_CLOEXEC;
    create.offset = 0;
    create.size = size;
    // The ioctl returns a new descriptor or -1. The exporter is needed only for this call and
    // closes on return.
    UniqueFd dmabuf(ioctl(exporter.get(), UDMABUF_CREATE, &create));
    if (!dmabuf.valid())
        set_errno_error(error, errno, "UDMABUF_CREATE");
    return dmabuf;
}

// Makes the device on first use, with no bytes; allocate() grows it. Called again after reset(),
// it makes a new memfd.
bool CameraDevice::ensure(GError **error) {
    if (fd_ && fd_->valid())
        return true;
    UniqueFd fd = make_memfd("virtcam-device", 0, error);
    if (!fd.valid())
        return false;
    fd_ = std::make_shared<const UniqueFd>(std::move(fd));
    size_ = 0;
    return true;
}

int64_t CameraDevice::allocate(size_t size, GError **error) {
    if (!ensure(error))
        return -1;
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages, with at least one page even for size 0. With 4096-byte pages, 5000
    // bytes become (5000 + 4095) / 4096 = 2 pages, or 8192 bytes. release() must compute the same
    // length from the same size.
    const uint64_t length = std::max<uint64_t>(1, (size + page - 1) / page) * page;
    // The lowest free space that holds it.
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->second < length)
            continue;
        const uint64_t offset = it->first;
        // The region takes the front of the space and the rest stays free. For example, 8192 bytes
        // from a space of 12288 at 4096 give offset 4096 and leave 4096 bytes free at 12288.
        const uint64_t rest = it->second - length;
        free_.erase(it);
        if (rest > 0)
            free_[offset + length] = rest;
        in_use_ += length;
        return static_cast<int64_t>(offset);
    }
    // Else at the end, starting in a free space that reaches it.
    uint64_t offset = size_;
    // A last free space that touches the end is too short by now, but it can be the start of the
    // region. With size_ 20480, 4096 free at 16384 and 12288 wanted, the region starts at 16384
    // and the memfd grows by only 8192, to 28672.
    if (!free_.empty()) {
        auto last = std::prev(free_.end());
        if (last->first + last->second == size_)
            offset = last->first;
    }
    const uint64_t end = offset + length;
    // Keeps every region's end, and so its offset, within a signed 32-bit integer.
    if (end > static_cast<uint64_t>(G_MAXINT32)) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE, "The camera device is full");
        return -1;
    }
    if (ftruncate(fd_->get(), static_cast<off_t>(end)) < 0) {
        set_errno_error(error, errno, "ftruncate");
        return -1;
    }
    // Drops the trailing space if the region starts in it; otherwise there is no entry at this
    // offset and nothing happens. It comes after ftruncate, so a failure leaves the free list as
    // it was.
    free_.erase(offset);
    size_ = end;
    in_use_ += length;
    return static_cast<int64_t>(offset);
}

void CameraDevice::release(int64_t offset, size_t size) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t length = std::max<uint64_t>(1, (size + page - 1) / page) * page;
    uint64_t start = static_cast<uint64_t>(offset);
    if (!fd_ || offset < 0 || start + length > size_)
        return;
    // What was written there is gone: a region taken here later starts as zeros, and the
    // pages cost no memory meanwhile.
    fallocate(fd_->get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
              static_cast<off_t>(length));
    uint64_t end = start + length;
    // Joins the following space first, then the one before, so that no two entries of free_ touch.
    // With 4096 free at 0 and at 12288, giving back 8192 at 4096 leaves one space of 16384 at 0.
    auto next = free_.lower_bound(start);
    if (next != free_.end() && next->first == end) {
        end += next->second;
        next = free_.erase(next);
    }
    if (next != free_.begin()) {
        auto before = std::prev(next);
        if (before->first + before->second == start) {
            start = before->first;
            free_.erase(before);
        }
    }
    free_[start] = end - start;
    in_use_ -= std::min(in_use_, length);
}
UniqueFd CameraDevice::dup(GError **error) {
    if (!ensure(error))
        return UniqueFd();
    // The copy refers to the same open file, so it also sees the device grow later.
    UniqueFd copy(fcntl(fd_->get(), F_DUPFD_CLOEXEC, 0));
    if (!copy.valid())
        set_errno_error(error, errno, "dup");
    return copy;
}

bool CameraDevice::read(int64_t offset, size_t size, std::vector<uint8_t> &out,
                        GError **error) const {
    if (!fd_) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No camera device");
        return false;
    }
    return read_exact(fd_->get(), offset, size, out, error);
}

void CameraDevice::watch(const std::shared_ptr<const PixelSource> &source) {
    // The sources gone are dropped once the list has doubled: a constant cost per source.
    if (sources_.size() >= 16 && sources_.size() == sources_.capacity()) {
        sources_.erase(std::remove_if(sources_.begin(), sources_.end(),
                                      [](const auto &weak) { return weak.expired(); }),
                       sources_.end());
    }
    sources_.push_back(source);
}

void CameraDevice::reset() {
    // What its regions show is read before they go (the clients may still write there).
    for (const auto &weak : sources_) {
        if (const auto source = weak.lock())
            source->take_if_looked_at();
    }
    sources_.clear();
    // Drops only the device's own reference; the memfd lives on while others share it.
    fd_.reset();
    size_ = 0;
    in_use_ = 0;
    free_.clear();
    // Rings compare this number in release(), so regions of the old device are not given back to
    // the new one.
    ++generation_;
}

bool BufferRing::allocate(size_t buffer_size, int count, CameraDevice &device, GError **error) {
    // The old buffers go first, so their regions can be used again for the new ones. If allocation
    // then fails, the ring is left empty.
    release(device);
    std::vector<Buffer> buffers(static_cast<size_t>(count));
    bool ok = true;
    for (Buffer &buffer : buffers) {
        UniqueFd memfd = make_memfd("virtcam-buffer", buffer_size, error);
        if (!memfd.valid()) {
            ok = false;
            break;
        }
        buffer.memfd = std::make_shared<const UniqueFd>(std::move(memfd));
        buffer.offset = device.allocate(buffer_size, error);
        if (buffer.offset < 0) {
            ok = false;
            break;
        }
    }
    if (!ok) {
        for (const Buffer &buffer : buffers) {
            // Offsets start as -1, so this undoes exactly the regions that were taken before the
            // failure.
            if (buffer.offset >= 0)
                device.release(buffer.offset, buffer_size);
        }
        return false;
    }
    buffers_ = std::move(buffers);
    buffer_size_ = buffer_size;
    device_generation_ = device.generation();
    next_ = 0;
    return true;
}

// The destructor has no device at hand and gives no regions back; call release() first, or they
// stay taken until the device is reset.
BufferRing::~BufferRing() {
    let_go();
}

void BufferRing::let_go() {
    for (const Buffer &buffer : buffers_) {
        if (const auto source = buffer.submitted.lock())
            source->take_if_looked_at();
    }
}

void BufferRing::release(CameraDevice &device) {
    // Must come before the regions are given back, since CameraDevice::release() punches out their
    // pages and the pixels would read as zeros.
    let_go();
    if (device.generation() == device_generation_) {
        for (const Buffer &buffer : buffers_) {
            if (buffer.offset >= 0)
                device.release(buffer.offset, buffer_size_);
        }
    }
    buffers_.clear();
    next_ = 0;
}

bool BufferRing::allocate_dmabuf(size_t buffer_size, int count, CameraDevice &device,
                                 GError **error) {
    // Sets up the ring and its device regions as usual; the plain memfds are then replaced one by
    // one below.
    if (!allocate(buffer_size, count, device, error))
        return false;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = std::max<size_t>(1, (buffer_size + page - 1) / page) * page;
    for (Buffer &buffer : buffers_) {
        UniqueFd memfd(memfd_create("virtcam-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        // The size is set before the seal. A memfd accepts seals only if it was created with
        // MFD_ALLOW_SEALING.
        if (!memfd.valid() || ftruncate(memfd.get(), static_cast<off_t>(size)) < 0 ||
            fcntl(memfd.get(), F_ADD_SEALS, F_SEAL_SHRINK) < 0) {
            set_errno_error(error, errno, "Cannot make a sealed memfd");
            // One failed buffer empties the whole ring, so it never holds a mix of buffers with
            // and without a dma-buf.
            release(device);
            return false;
        }
        buffer.dmabuf = export_dmabuf(memfd.get(), size, error);
        if (!buffer.dmabuf.valid()) {
            release(device);
            return false;
        }
        // read() and source() now use the memfd whose pages the dma-buf shares, so they see what a
        // client writes through it.
        buffer.memfd = std::make_shared<const UniqueFd>(std::move(memfd));
    }
    return true;
}

// The ring must not be empty, as the index is taken modulo count(). With three buffers the indices
// run 0, 1, 2, 0.
int BufferRing::take_next() {
    const int index = next_;
    next_ = (next_ + 1) % count();
    // The client may write the buffer now: whoever holds its last submission keeps it as it was.
    if (const auto source = buffers_[index].submitted.lock())
        source->take();
    buffers_[index].submitted.reset();
    return index;
}

// Records the submission just made in buffer `index`. The ring remembers it only weakly, so
// take_next() pays for a copy only if someone still holds it.
std::shared_ptr<const PixelSource> BufferRing::source(int index, bool device_mode,
                                                      CameraDevice &device, int overlay_id) {
    Buffer &buffer = buffers_[index];
    std::shared_ptr<const PixelSource> made;
    if (device_mode) {
        made = std::make_shared<const PixelSource>(device.file(), buffer.offset, buffer_size_,
                                                   overlay_id);
        // Device regions can vanish with reset(), which therefore needs to know these sources; a
        // buffer's own memfd is not affected by it.
        device.watch(made);
    } else {
        made = std::make_shared<const PixelSource>(buffer.memfd, 0, buffer_size_, overlay_id);
    }
    buffer.submitted = made;
    return made;
}

UniqueFd BufferRing::dup_fd(int index, GError **error) const {
    const Buffer &buffer = buffers_[index];
    // Clients get the dma-buf where there is one, otherwise the memfd itself.
    const int fd = buffer.dmabuf.valid() ? buffer.dmabuf.get() : buffer.memfd->get();
    UniqueFd copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid())
        set_errno_error(error, errno, "dup");
    return copy;
}

// Always reads through the memfd or the device, never the dma-buf, and takes the content as it is
// now, even if the client is still writing.
bool BufferRing::read(int index, bool device_mode, const CameraDevice &device,
                      std::vector<uint8_t> &out, GError **error) const {
    const Buffer &buffer = buffers_[index];
    if (device_mode)
        return device.read(buffer.offset, buffer_size_, out, error);
    return read_exact(buffer.memfd->get(), 0, buffer_size_, out, error);
}

} // namespace tessra::virtcam
