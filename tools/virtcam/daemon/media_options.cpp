// SPDX-License-Identifier: MIT
// The media options of the command line (--source, --record), apart from GStreamer so that a
// build without it still reads and refuses them clearly.
#include "media.h"

namespace tessra::virtcam {

namespace {

bool parse_positive(const std::string &text, int &value) {
    guint64 number = 0;
    if (text.empty() ||
        !g_ascii_string_to_unsigned(text.c_str(), 10, 0, G_MAXINT, &number, nullptr))
        return false;
    value = static_cast<int>(number);
    return true;
}

// "N=REST": a decimal N of at least `least` and a REST that is not empty; the outputs are set
// only when the text is one.
bool split_numbered(const std::string &text, int least, int &number, std::string &rest) {
    const size_t eq = text.find('=');
    int n = 0;
    if (eq == std::string::npos || !parse_positive(text.substr(0, eq), n) || n < least ||
        eq + 1 == text.size())
        return false;
    number = n;
    rest = text.substr(eq + 1);
    return true;
}

} // namespace

bool parse_source_option(const std::string &text, int &camera, std::string &source,
                         GError **error) {
    if (split_numbered(text, 1, camera, source))
        return true;
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "Bad source \"%s\": CAMERA=FILE, CAMERA=URI or CAMERA=testsrc:PATTERN, the "
                "camera a number from 1",
                text.c_str());
    return false;
}

bool parse_record_option(const std::string &text, int &stream, std::string &path, GError **error) {
    if (split_numbered(text, 0, stream, path))
        return true;
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "Bad recording \"%s\": STREAM=FILE, the stream's id and a .webm, .mkv or "
                ".mp4 file",
                text.c_str());
    return false;
}

} // namespace tessra::virtcam
