// SPDX-License-Identifier: MIT
// What the fuzz targets share: the process set-up, a reader of fixed-width fields from the
// front of an input, and the check that turns a broken expectation into a finding.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace tessra_fuzz {

// Reports the failed expectation with its location and aborts, so that libFuzzer keeps the
// input as a crash.
[[noreturn]] void fail(const char *file, int line, const char *what);

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition))                                                                          \
            ::tessra_fuzz::fail(__FILE__, __LINE__, #condition);                                   \
    } while (0)

// A reply as the command channel hands it over: the bytes received and a NUL after them, in
// an allocation of its own so that AddressSanitizer sees every read past the end.
class ReplyText {
public:
    ReplyText(const uint8_t *data, size_t size) : text_(static_cast<char *>(g_malloc(size + 1))) {
        if (size > 0)
            std::memcpy(text_, data, size);
        text_[size] = '\0';
    }
    ~ReplyText() { g_free(text_); }
    ReplyText(const ReplyText &) = delete;
    ReplyText &operator=(const ReplyText &) = delete;
    const char *get() const { return text_; }

private:
    char *text_;
};

// Fixed-width little-endian fields read from the front of an input; bytes past the end read
// as 0, so that every input, however short, is a complete set of arguments.
class FieldReader {
public:
    FieldReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    template <typename T>
    T take() {
        unsigned char bytes[sizeof(T)] = {};
        for (size_t i = 0; i < sizeof(T) && offset_ < size_; ++i)
            bytes[i] = data_[offset_++];
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }

    const uint8_t *rest() const { return data_ + offset_; }
    size_t rest_size() const { return size_ - offset_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t offset_ = 0;
};

// True when `error` is in the library's domain with `code` and its message starts with
// `prefix`.
bool is_library_error(const GError *error, int code, const char *prefix);

} // namespace tessra_fuzz
