// SPDX-License-Identifier: MIT
// What the tests of the public interface share: an owner of the GError a call reports, the
// check of an error in the library's domain, and an overlay description.
#pragma once

#include "tessra.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace tessra_test {

// Owns the GError of the calls it is passed to; out() frees the one before.
struct ErrorHolder {
    GError *error = nullptr;
    ErrorHolder() = default;
    ErrorHolder(const ErrorHolder &) = delete;
    ErrorHolder &operator=(const ErrorHolder &) = delete;
    ~ErrorHolder() { g_clear_error(&error); }
    GError **out() {
        g_clear_error(&error);
        return &error;
    }
    std::string message() const { return error ? error->message : ""; }
};

// An overlay of the given placement and size; scaled to the stream only when asked.
inline tessra_overlay_data overlay_data(tessra_pos_type pos_type, float x, float y, int width,
                                        int height,
                                        tessra_color_space color_space = TESSRA_CS_ARGB32,
                                        gboolean scale = FALSE) {
    tessra_overlay_data d;
    tessra_init_overlay_data(&d);
    d.pos_type = pos_type;
    d.x = x;
    d.y = y;
    d.width = width;
    d.height = height;
    d.color_space = color_space;
    d.scale_to_stream = scale;
    return d;
}

} // namespace tessra_test

// The error an ErrorHolder holds is the library's, with this code and message.
#define EXPECT_TESSRA_ERROR(holder, expected_code, expected_message)                               \
    do {                                                                                           \
        ASSERT_NE((holder).error, nullptr);                                                        \
        EXPECT_EQ((holder).error->domain, g_quark_from_static_string("Tessra-Error"));             \
        EXPECT_EQ((holder).error->code, (expected_code));                                          \
        EXPECT_EQ(std::string((holder).error->message), (expected_message));                       \
    } while (0)
