// SPDX-License-Identifier: MIT
#include "command_channel.h"
#include "glib_ptr.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace tessra;

namespace {

// The request templates as the protocol gives them, byte for byte.
const char supported_versions_text[] =
    R"({       "method": "getSupportedVersions",       "context": "1234"     })";
// The version is the only part filled in; params is sent as an empty object.
const char default_palette_template[] =
    R"({       "apiVersion": "%s",       "method": "getDefaultPalette",       "context": "1234",       "params":       {       }     })";
// The last slot takes either nothing or a fragment. A fragment brings its own leading comma, so
// the text stays valid JSON when the slot is empty.
const char get_buffer_template[] =
    R"({       "apiVersion": "%s",       "method": "getBuffer",       "context": "1234",       "params":       {         "overlayId": %d         %s       }     })";
// The two slots after the buffer number take the timestamp first and the palette second, each with
// its own leading comma or empty.
const char submit_buffer_template[] =
    R"({       "apiVersion": "%s",       "method": "submitBuffer",       "context": "1234",       "params":       {         "overlayId": %d,         "buffer": %d         %s         %s       }     })";
// In a getBuffer request the empty object asks for a timestamp; the values come back in the reply.
const char timestamp_request_fragment[] = R"(,       "timestamp":       {       })";
// The %jd conversions read intmax_t, so arguments passed through the variadic format() must have
// exactly that type.
const char timestamp_fragment_template[] =
    R"(,       "timestamp":       {         "sec": %jd,         "usec": %jd       })";

// Declared apart from its definition because GCC takes the format attribute on a declaration only.
// With it the compiler checks the arguments against a literal format.
std::string format(const char *format_text, ...) G_GNUC_PRINTF(1, 2);
std::string format(const char *format_text, ...) {
    va_list args;
    va_start(args, format_text);
    // The formatted text is allocated by GLib; the owner frees it after the return value has been
    // copied from it.
    CharPtr text(g_strdup_vprintf(format_text, args));
    va_end(args);
    return text.get();
}

// Takes ownership of a text the library allocated. A null becomes "(null)", so a builder that
// returns nothing fails a comparison with a readable text, where building a std::string from null
// would be undefined.
std::string take(char *text) {
    CharPtr owner(text);
    return owner ? std::string(owner.get()) : std::string("(null)");
}

// The directory stream's own descriptor is counted as well. It is there in every count, so compare
// two results with each other and do not read one as an absolute number.
int open_descriptors() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

// F_GETFD fails on a number that is not open. The kernel reuses numbers, so ask before anything
// else opens a descriptor.
bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// ---------------------------------------------------------------------------------------
// Requests and fragments

TEST(CommandChannelRequests, TextsMatchTheProtocolTemplates) {
    // The rows cover a negative overlay id, null fragments that must read the same as empty ones,
    // fragments that are inserted as they stand, and both ends of the 64-bit range, which a
    // narrower conversion would cut.
    struct Case {
        std::string built;
        std::string expected;
    } cases[] = {
        {take(build_get_default_palette_request("1.0")), format(default_palette_template, "1.0")},
        {take(build_get_buffer_request("1.1", 7, false)),
         format(get_buffer_template, "1.1", 7, "")},
        {take(build_get_buffer_request("2.0", -3, true)),
         format(get_buffer_template, "2.0", -3, timestamp_request_fragment)},
        {take(build_submit_buffer_request("1.0", 7, 2, "", "")),
         format(submit_buffer_template, "1.0", 7, 2, "", "")},
        {take(build_submit_buffer_request("1.0", 7, 2, nullptr, nullptr)),
         format(submit_buffer_template, "1.0", 7, 2, "", "")},
        {take(build_submit_buffer_request("1.0", 9, 0, "<ts>", "<palette>")),
         format(submit_buffer_template, "1.0", 9, 0, "<ts>", "<palette>")},
        {take(build_timestamp_fragment({1700000000, 123456})),
         format(timestamp_fragment_template, intmax_t{1700000000}, intmax_t{123456})},
        {take(build_timestamp_fragment({INT64_MIN, INT64_MAX})),
         format(timestamp_fragment_template, intmax_t{INT64_MIN}, intmax_t{INT64_MAX})},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.built, c.expected);
    // One filled-in text spelled out, so that the templates above are checked as well.
    EXPECT_EQ(
        take(build_get_buffer_request("1.0", 12, false)),
        R"({       "apiVersion": "1.0",       "method": "getBuffer",       "context": "1234",       "params":       {         "overlayId": 12                }     })");
}

// Bit i of the mask selects palette entry i: 0b1001 sends entries 0 and 3. The keys in the
// fragment are these indexes, not positions among the entries sent.
TEST(CommandChannelRequests, PaletteFragmentSendsMarkedEntriesBelowTheSize) {
    const tessra_palette_color opaque_black = {0, 0, 0, 255, 0};
    // Entry 1 is marked in no case, so its nines would stand out if an unmarked entry were sent.
    const tessra_palette_color palette[5] = {
        opaque_black, {9, 9, 9, 9, 0}, {1, 2, 3, 4, 1}, opaque_black, {0, 0, 0, 0, 0}};
    struct Case {
        int32_t size;
        uint64_t mask;
        const char *expected;
        // The mask is written back shifted right by the number of indexes visited. With size 3,
        // 0b11000 becomes 0b11, so the bits above the size are still there; with size 0 the mask 1
        // stays 1.
        uint64_t mask_after;
    } cases[] = {
        {5, 0b1001,
         R"(,       "palette":       { "0":{"a":255,"r":0,"g":0,"b":0,"pixelate":false},"3":{"a":255,"r":0,"g":0,"b":0,"pixelate":false}})",
         0},
        // Alpha, red, green, blue in that order, and the pixelate flag.
        {5, 0b100, R"(,       "palette":       { "2":{"a":4,"r":1,"g":2,"b":3,"pixelate":true}})",
         0},
        // Bits at or above the size send nothing; the mask is shifted once per index visited.
        {3, 0b11000, R"(,       "palette":       {})", 0b11},
        {0, 1, R"(,       "palette":       {})", 1},
        {5, 0, R"(,       "palette":       {})", 0},
    };
    for (const Case &c : cases) {
        // The call changes the mask it is given, so it works on a copy and the table keeps the
        // input.
        uint64_t mask = c.mask;
        EXPECT_EQ(take(build_palette_fragment(palette, c.size, &mask)), c.expected);
        EXPECT_EQ(mask, c.mask_after) << c.expected;
    }
}

// ---------------------------------------------------------------------------------------
// Replies

TEST(CommandChannelReplies, ErrorObjectBecomesTextAndCode) {
    // No reply carries this number. Finding it afterwards means that the code location was not
    // written.
    constexpr int32_t untouched = 4242;
    // Text and code are decided separately. The service's own message is used only when the code
    // is an integer and the message a string, yet an integer code is stored even if the message is
    // unusable. Narrowing keeps the low 32 bits: 4294967303 is 2^32 + 7 and is stored as 7, and
    // 2147483648 is 2^31 and is stored as INT32_MIN. An error member counts only at the top level
    // of an object.
    struct Case {
        const char *reply;
        const char *text; // nullptr: no error object
        int32_t code;
    } cases[] = {
        {R"({"error":{"code":1006,"message":"No buffer available"}})",
         "No buffer available (code 1006)", 1006},
        {R"({"error":{"code":5}})", "Unknown error", 5},
        {R"({"error":{"message":"lost"}})", "Unknown error", untouched},
        {R"({"error":{"code":7,"message":17}})", "Unknown error", 7},
        {R"({"error":{"code":7,"message":null}})", "Unknown error", 7},
        {R"({"error":{"code":"7","message":"text code"}})", "Unknown error", untouched},
        {R"({"error":{"code":-1,"message":"m"}})", "m (code -1)", -1},
        // The text keeps all 64 bits; the stored code keeps the low 32.
        {R"({"error":{"code":4294967303,"message":"big"}})", "big (code 4294967303)", 7},
        {R"({"error":{"code":2147483648,"message":"edge"}})", "edge (code 2147483648)", INT32_MIN},
        {R"({"error":null})", "Unknown error", untouched},
        {R"({"error":true})", "Unknown error", untouched},
        {R"({"error":false})", "Unknown error", untouched},
        {R"({"error":12})", "Unknown error", untouched},
        {R"({"error":1.5})", "Unknown error", untouched},
        {R"({"error":"code 3"})", "Unknown error", untouched},
        {R"({"error":[1006,"x"]})", "Unknown error", untouched},
        {R"({"error":{}})", "Unknown error", untouched},
        {R"({"data":{"buffer":1},"context":"1234"})", nullptr, untouched},
        {R"({"data":{"error":{"code":1,"message":"nested"}}})", nullptr, untouched},
        {R"([{"error":{"code":1,"message":"in array"}}])", nullptr, untouched},
        {"not json", nullptr, untouched},
        {"", nullptr, untouched},
    };
    for (const Case &c : cases) {
        int32_t code = untouched;
        CharPtr text(get_response_error(c.reply, &code));
        // A null text means that the reply holds no error object, which is also the answer for
        // text that is not JSON. Finding the syntax error is left to the parsers tested below.
        if (c.text == nullptr)
            EXPECT_EQ(text.get(), nullptr) << c.reply;
        else
            EXPECT_STREQ(text.get(), c.text) << c.reply;
        EXPECT_EQ(code, c.code) << c.reply;
        // Without a code location only the text comes back.
        CharPtr again(get_response_error(c.reply, nullptr));
        // Only the presence of the text is compared: leaving out the code location must not change
        // whether an error is found.
        EXPECT_EQ(again == nullptr, c.text == nullptr) << c.reply;
    }
}

// Each failing reply gets one check further than those before it, from syntax to the type of the
// version, so a changed order of checks shows up as a different message.
TEST(CommandChannelReplies, SupportedVersionsChecksInOrder) {
    const std::string wrapper = "Failed to get supported versions, error on socket: ";
    struct Case {
        const char *reply;
        const char *failure; // nullptr: success
        // The last element of the array is the one taken, and the only one whose type matters:
        // [3,"2"] gives "2", while a list ending in the number 2 is refused. The text is cut to
        // the size of the buffer, which makes "1.1" of "1.10".
        const char *version;
    } cases[] = {
        {"{", "Failed to parse JSON response", nullptr},
        {R"({"apiVersions":["1.0"]})", "No valid data node in response", nullptr},
        {R"({"data":["1.0"]})", "No valid data node in response", nullptr},
        {R"({"data":{}})", "No valid apiVersions node in repsonse", nullptr},
        {R"({"data":{"apiVersions":"1.0"}})", "No valid apiVersions node in repsonse", nullptr},
        {R"({"data":{"apiVersions":[]}})", "No supported versions in response", nullptr},
        {R"({"data":{"apiVersions":["1.0","1.1",2]}})",
         "Bad format of supported versions in response", nullptr},
        {R"({"data":{"apiVersions":[null]}})", "Bad format of supported versions in response",
         nullptr},
        {R"({"data":{"apiVersions":["1.0","1.10"]}})", nullptr, "1.1"},
        {R"({"data":{"apiVersions":[3,"2"]},"context":"1234"})", nullptr, "2"},
        {R"({"data":{"apiVersions":[""]}})", nullptr, ""},
    };
    for (const Case &c : cases) {
        // Filled beforehand to show that a failed parse leaves the caller's version as it was.
        char version[version_size] = "old";
        ErrorPtr error;
        parse_get_supported_versions_response(c.reply, version, sizeof version, out(error));
        if (c.failure == nullptr) {
            EXPECT_FALSE(error) << c.reply;
            EXPECT_STREQ(version, c.version) << c.reply;
            continue;
        }
        ASSERT_TRUE(error) << c.reply;
        EXPECT_EQ(error->domain, TESSRA_ERROR);
        EXPECT_EQ(error->code, TESSRA_ERROR_SERVICE);
        EXPECT_EQ(error->message, wrapper + c.failure) << c.reply;
        EXPECT_STREQ(version, "old") << c.reply;
    }
}

// The number of entries limits the keys. Two entries allow the indexes 0 and 1, so a key "2" is
// out of range even though it is only the second entry. Keys are compared as numbers, so "1" and
// "01" collide, and the message quotes the key as it was written.
TEST(CommandChannelReplies, DefaultPaletteChecksInOrder) {
    const std::string wrapper = "Failed to get the default palette, error: ";
    // A complete color for the rows that test the keys, so that the key is the only thing wrong in
    // them.
    const char *const color = R"({"a":1,"r":2,"g":3,"b":4})";
    struct Case {
        std::string reply;
        const char *failure;
    } cases[] = {
        {"[", "Failed to parse JSON response"},
        {R"({"palette":{}})", "No valid data in response"},
        {R"({"data":"x"})", "No valid data in response"},
        {R"({"data":{}})", "No valid palette in repsonse"},
        {R"({"data":{"palette":[{"a":1}]}})", "No valid palette in repsonse"},
        {R"({"data":{"palette":{}}})", "No palette colors in response"},
        {format(R"({"data":{"palette":{"0":%s,"1":7}}})", color),
         "Invalid color data in palette response"},
        {format(R"({"data":{"palette":{"0":%s,"2":%s}}})", color, color),
         "Invalid color data in palette response: index 2 out of range"},
        {format(R"({"data":{"palette":{"-1":%s}}})", color),
         "Invalid color data in palette response: index -1 out of range"},
        {format(R"({"data":{"palette":{"99999999999999999999":%s}}})", color),
         "Invalid color data in palette response: index 99999999999999999999 out of range"},
        {format(R"({"data":{"palette":{"1":%s,"01":%s}}})", color, color),
         "Invalid color data in palette response: index 01 given twice"},
        // A key without digits reads as index 0.
        {format(R"({"data":{"palette":{"0":%s,"zero":%s}}})", color, color),
         "Invalid color data in palette response: index zero given twice"},
    };
    for (const Case &c : cases) {
        // The outputs start at recognizable values, the address of a local and -7. A failure must
        // leave both alone, so the caller never gets a partly filled array to free.
        tessra_palette_color sentinel{};
        tessra_palette_color *colors = &sentinel;
        int32_t count = -7;
        ErrorPtr error;
        parse_get_default_palette_response(c.reply.c_str(), &colors, &count, out(error));
        ASSERT_TRUE(error) << c.reply;
        EXPECT_EQ(error->domain, TESSRA_ERROR);
        EXPECT_EQ(error->code, TESSRA_ERROR_SERVICE);
        EXPECT_EQ(error->message, wrapper + c.failure) << c.reply;
        EXPECT_EQ(colors, &sentinel);
        EXPECT_EQ(count, -7);
    }
}

// The keys come out of order on purpose: the array is filled by key, not by position. Integers
// keep their low 8 bits, so 300 becomes 44 (300 - 256) and -1 becomes 255. A missing member, a
// string, a fraction or null reads as 0, and pixelate is set only by a JSON true, not by the text
// "true".
TEST(CommandChannelReplies, DefaultPaletteEntriesFollowTheirKeys) {
    const char *reply = R"({"data":{"palette":{
        "1":{"a":255,"r":300,"g":-1,"b":16,"pixelate":true},
        "0":{"r":1,"g":2,"b":3,"pixelate":"true"},
        "2":{"a":"9","r":1.5,"g":null,"b":5,"pixelate":false}}},"context":"1234"})";
    tessra_palette_color *colors = nullptr;
    int32_t count = 0;
    ErrorPtr error;
    parse_get_default_palette_response(reply, &colors, &count, out(error));
    ASSERT_FALSE(error) << error->message;
    // On success the array belongs to the caller and is released with g_free; the owner does that
    // even when a check below returns early.
    std::unique_ptr<tessra_palette_color, GFreeDeleter> owner(colors);
    ASSERT_EQ(count, 3);
    // Fields in the record's order: red, green, blue, alpha, pixelate.
    const tessra_palette_color expected[3] = {
        {1, 2, 3, 0, 0}, {44, 255, 16, 255, 1}, {0, 0, 5, 0, 0}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(colors[i].red, expected[i].red) << i;
        EXPECT_EQ(colors[i].green, expected[i].green) << i;
        EXPECT_EQ(colors[i].blue, expected[i].blue) << i;
        EXPECT_EQ(colors[i].alpha, expected[i].alpha) << i;
        EXPECT_EQ(colors[i].pixelate, expected[i].pixelate) << i;
    }
}

// The reader of the usual replies takes only what the JSON parse reads the same way; the rest
// goes to the JSON parse, which gives its texts as ever.
TEST(CommandChannelReplies, UsualRepliesAreReadAlikeOrHandedOver) {
    // A row with a buffer but no timestamp is read only when no timestamp is asked for; asked for
    // one, the reader hands the reply over so that the JSON parse can report what is missing. A
    // row that has a timestamp is read both ways. Numbers stop at 18 digits: the 19-digit one
    // would still fit 64 bits but is handed over.
    struct Case {
        const char *reply;
        bool plain;  // read without a timestamp asked for
        bool timed;  // read with one
        // True only where the reply has no data members: a submitBuffer reply that carries a
        // buffer number is handed over.
        bool submit; // read as a submitBuffer reply
    } cases[] = {
        {R"({"data":{"buffer":2},"context":"1234"})", true, false, false},
        {R"({"context":"1234","data":{"buffer":0}})", true, false, false},
        {R"({"data":{"buffer":0},"timestamp":{"sec":1000,"usec":33333},"context":"1234"})", true,
         true, false},
        {R"({"data":{"buffer":-0}})", true, false, false},
        {R"({"data":{"buffer":123456789012345678}})", true, false, false},
        {R"({"data":{},"context":"1234"})", false, false, true},
        {R"({})", false, false, true},
        // Handed over: an error object, blanks, escapes, a key twice, other members, numbers
        // the reader does not take, text after the object, a string beyond plain ASCII.
        {R"({"error":{"code":1006,"message":"No buffer"},"context":"1234"})", false, false, false},
        {R"({"data": {"buffer": 1}})", false, false, false},
        {"{\"data\":{\"buffer\":1},\"context\":\"a\\u0062\"}", false, false, false},
        {R"({"data":{"buffer":1},"data":{"buffer":2}})", false, false, false},
        {R"({"data":{"buffer":1},"extra":1})", false, false, false},
        {R"({"data":{"buffer":1234567890123456789}})", false, false, false},
        {R"({"data":{"buffer":01}})", false, false, false},
        {R"({"data":{"buffer":1e3}})", false, false, false},
        {R"({"data":{"buffer":1}} )", false, false, false},
        {"{\"data\":{\"buffer\":1},\"context\":\"\xc3\xa9\"}", false, false, false},
        {R"({"data":{"buffer":1},"timestamp":{"usec":1,"sec":2}})", false, false, false},
        {R"({"data":{"x":1},"context":"1234"})", false, false, false},
    };
    for (const Case &c : cases) {
        const size_t length = std::strlen(c.reply);
        // The reader is asked with and without a timestamp location, and whatever it accepts must
        // come out the same from the JSON parse.
        for (bool timed : {false, true}) {
            // The start values differ from those of the second parse, -7 here and -9 there, so an
            // output that either of them fails to write shows up as a mismatch.
            int32_t usual = -7;
            tessra_timestamp usual_time = {-7, -7};
            const bool read =
                read_usual_get_buffer_reply(c.reply, length, &usual, timed ? &usual_time : nullptr);
            EXPECT_EQ(read, timed ? c.timed : c.plain) << c.reply << (timed ? " timed" : "");
            // A refusal is a valid answer with nothing to compare; the JSON parse is tested on its
            // own.
            if (!read)
                continue;
            int32_t buffer = -9;
            tessra_timestamp time = {-9, -9};
            ErrorPtr error;
            // Reads the same bytes the long way. For the 18-digit number this also proves that
            // both ways narrow it to the same 32-bit value.
            EXPECT_EQ(parse_get_buffer_json(c.reply, length, &buffer, timed ? &time : nullptr,
                                            out(error)),
                      0);
            EXPECT_FALSE(error) << c.reply;
            EXPECT_EQ(buffer, usual) << c.reply;
            if (timed) {
                EXPECT_EQ(time.sec, usual_time.sec) << c.reply;
                EXPECT_EQ(time.usec, usual_time.usec) << c.reply;
            }
        }
        // Outside the inner loop, since this reader takes no timestamp.
        EXPECT_EQ(read_usual_submit_buffer_reply(c.reply, length), c.submit) << c.reply;
    }
}

// The buffer must be an integer, so 1.0 is refused, and it is narrowed to 32 bits: 4294967297 is
// 2^32 + 1 and gives 1. The timestamp is looked for beside the data object, not inside it, and
// both of its members must be integers.
TEST(CommandChannelReplies, BufferChecksInOrder) {
    const std::string wrapper = "Failed to get buffer handle: ";
    struct Case {
        const char *reply;
        // Chooses whether a timestamp location is passed. With none, a reply without a timestamp
        // is a success.
        bool wants_timestamp;
        const char *failure; // nullptr: success
        int32_t buffer;
        tessra_timestamp timestamp;
    } cases[] = {
        {"nope", false, "Failed to parse JSON response", 0, {}},
        {R"({"buffer":1})", false, "No valid data node in response", 0, {}},
        {R"({"data":1})", false, "No valid data node in response", 0, {}},
        {R"({"data":{}})", false, "No valid buffer node in response", 0, {}},
        {R"({"data":{"buffer":"1"}})", false, "No valid buffer node in response", 0, {}},
        {R"({"data":{"buffer":1.0}})", false, "No valid buffer node in response", 0, {}},
        {R"({"data":{"buffer":2}})",
         true,
         "Expected timestamp node in response but was NULL",
         0,
         {}},
        {R"({"data":{"buffer":2,"timestamp":{"sec":1,"usec":2}}})",
         true,
         "Expected timestamp node in response but was NULL",
         0,
         {}},
        {R"({"data":{"buffer":2},"timestamp":[1,2]})",
         true,
         "Expected timestamp node in response but was NULL",
         0,
         {}},
        {R"({"data":{"buffer":2},"timestamp":{"sec":1}})",
         true,
         "Timestamp has an invalid format",
         0,
         {}},
        {R"({"data":{"buffer":2},"timestamp":{"sec":1,"usec":"2"}})",
         true,
         "Timestamp has an invalid format",
         0,
         {}},
        {R"({"data":{"buffer":2}})", false, nullptr, 2, {}},
        {R"({"data":{"buffer":4294967297},"context":"1234"})", false, nullptr, 1, {}},
        {R"({"data":{"buffer":-1}})", false, nullptr, -1, {}},
        {R"({"data":{"buffer":0},"timestamp":{"sec":1700000000,"usec":-5}})",
         true,
         nullptr,
         0,
         {1700000000, -5}},
    };
    for (const Case &c : cases) {
        // No row expects 99 or a time of -1, so these values show whether an output was written.
        int32_t buffer = 99;
        tessra_timestamp timestamp = {-1, -1};
        ErrorPtr error;
        parse_get_buffer_response(c.reply, &buffer, c.wants_timestamp ? &timestamp : nullptr,
                                  out(error));
        if (c.failure == nullptr) {
            EXPECT_FALSE(error) << c.reply;
            EXPECT_EQ(buffer, c.buffer) << c.reply;
            if (c.wants_timestamp) {
                EXPECT_EQ(timestamp.sec, c.timestamp.sec) << c.reply;
                EXPECT_EQ(timestamp.usec, c.timestamp.usec) << c.reply;
            }
            continue;
        }
        ASSERT_TRUE(error) << c.reply;
        EXPECT_EQ(error->domain, TESSRA_ERROR);
        EXPECT_EQ(error->code, TESSRA_ERROR_SERVICE);
        EXPECT_EQ(error->message, wrapper + c.failure) << c.reply;
        // This also holds for the rows in which the buffer was fine and only the timestamp failed:
        // outputs are written once the whole reply has been accepted.
        EXPECT_EQ(buffer, 99) << c.reply;
        EXPECT_EQ(timestamp.sec, -1) << c.reply;
    }
}

// ---------------------------------------------------------------------------------------
// The exchange over a real socket pair: the library holds one end as its command socket,
// a thread plays the graphics service on the other.

// Reads one request up to and including its NUL; what came before the end of the stream
// when there is no NUL.
std::string read_request(int fd) {
    // Reads byte by byte so that it never takes anything beyond the NUL, which would belong to the
    // next request. The NUL is kept in the result, and its absence tells the caller that the
    // stream ended first.
    std::string request;
    char byte = 0;
    while (read(fd, &byte, 1) == 1) {
        request.push_back(byte);
        if (byte == '\0')
            break;
    }
    return request;
}

// Expects one send to take everything, which suits the short replies used here. MSG_NOSIGNAL turns
// a closed peer into a failed check instead of a SIGPIPE that ends the test process.
void write_all(int fd, const std::string &bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// Passes `fd` with one data byte, as the service does ahead of a getBuffer reply.
void send_descriptor(int sock, int fd) {
    // On a stream socket a descriptor needs at least one byte of ordinary data to travel with.
    char byte = 'F';
    iovec data = {&byte, 1};
    // The buffer is read through a cmsghdr pointer and must be aligned for one. CMSG_SPACE counts
    // the padding after the data, whereas the length in the header, from CMSG_LEN, leaves it out.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    // Copied as bytes because the data area of a control message is not promised to be aligned for
    // an int.
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    // The result counts the ordinary byte only, not the control data.
    ASSERT_EQ(sendmsg(sock, &message, MSG_NOSIGNAL), 1);
}

// Gives each test a fresh socket pair: the library adopts one end, and a script on a second thread
// answers on the other. A test calls serve(), then the library, then finish_service(), and only
// after that looks at what the script recorded. The descriptor count around each test catches
// whatever the library or the test leaves open.
class CommandChannelExchange : public ::testing::Test {
protected:
    void SetUp() override {
        // Counted before the socket pair exists, so that both of its ends must be gone by the end
        // of the test.
        descriptors_before_ = open_descriptors();
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        service_.reset(ends[1]);
        ErrorPtr error;
        // The library owns this end from here on, even when it refuses it, so it is not put in an
        // owner here.
        command_channel_adopt_fd(ends[0], out(error));
        ASSERT_FALSE(error) << error->message;
        ASSERT_TRUE(command_channel_is_open());
    }

    // The thread is joined first because it still uses the service's end; closing that end earlier
    // would free its number for another descriptor. The count comes last, when everything the
    // fixture owns is closed.
    void TearDown() override {
        finish_service();
        close_command_channel();
        service_.reset();
        buffer_read_end_.reset();
        buffer_write_end_.reset();
        EXPECT_EQ(open_descriptors(), descriptors_before_);
    }

    // Plays the service: `script` runs on its own thread with the service's end.
    void serve(std::function<void(int)> script) {
        // The script gets the bare number and ownership stays with the fixture. A thread must have
        // been joined before the next one is assigned, or std::thread ends the process, so tests
        // that serve twice call finish_service() in between.
        service_thread_ = std::thread(std::move(script), service_.get());
    }
    // Joining also makes what the script wrote visible to the test. Without a running script it
    // does nothing, so tests and TearDown may both call it.
    void finish_service() {
        if (service_thread_.joinable())
            service_thread_.join();
    }

    // A descriptor for the service to pass: the write end of a pipe. Once every copy of the
    // write end is closed, the read end reports the end of the stream.
    void make_buffer_descriptor() {
        int ends[2];
        // Non-blocking, so that asking for the end of the stream while a write end is still open
        // fails at once instead of hanging the test.
        ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        buffer_read_end_.reset(ends[0]);
        buffer_write_end_.reset(ends[1]);
    }
    // True when no copy of the passed descriptor is left open anywhere in the process.
    bool passed_descriptor_closed() {
        // A pipe reads 0 bytes only at the end of its stream; with a write end still open the read
        // gives -1. The fixture's own write end counts too and must be closed before this is
        // called.
        char byte;
        return read(buffer_read_end_.get(), &byte, 1) == 0;
    }

    UniqueFd service_;
    std::thread service_thread_;
    std::string request_;
    UniqueFd buffer_read_end_;
    UniqueFd buffer_write_end_;
    int descriptors_before_ = 0;
};

// The first reply comes without a closing NUL and the second with one; both are accepted. The
// version goes from "1.1" to "2.0", which shows that the second call read its own reply.
TEST_F(CommandChannelExchange, RequestWithItsNulThenOneReplyOnTheSameSocket) {
    std::string second_request;
    serve([&](int fd) {
        request_ = read_request(fd);
        write_all(fd, R"({"data":{"apiVersions":["1.0","1.10"]},"context":"1234"})");
        second_request = read_request(fd);
        write_all(fd, std::string(R"({"data":{"apiVersions":["2.0"]}})") + '\0');
    });
    char version[version_size] = "";
    ErrorPtr error;
    get_supported_versions(version, sizeof version, out(error));
    ASSERT_FALSE(error) << error->message;
    EXPECT_STREQ(version, "1.1");
    EXPECT_TRUE(command_channel_is_open());

    get_supported_versions(version, sizeof version, out(error));
    ASSERT_FALSE(error) << error->message;
    EXPECT_STREQ(version, "2.0");
    // Joined before the requests are compared, as the other thread writes both strings.
    finish_service();
    // The size of the array includes its terminating NUL, so the expected text has the NUL that
    // ends a request on the wire.
    const std::string expected(supported_versions_text, sizeof supported_versions_text);
    EXPECT_EQ(request_, expected);
    EXPECT_EQ(second_request, expected);
}

TEST_F(CommandChannelExchange, DescriptorArrivesAheadOfTheReply) {
    make_buffer_descriptor();
    serve([&](int fd) {
        request_ = read_request(fd);
        // The order matters: the library takes the descriptor from the stream first and then reads
        // the JSON text.
        send_descriptor(fd, buffer_write_end_.get());
        write_all(fd, R"({"data":{"buffer":2},"timestamp":{"sec":10,"usec":20}})");
    });
    CharPtr request(build_get_buffer_request("1.0", 5, true));
    UniqueFd fd;
    int32_t buffer = -1;
    tessra_timestamp timestamp{};
    ErrorPtr error;
    EXPECT_EQ(get_buffer(request.get(), &fd, &buffer, &timestamp, out(error)), 0);
    ASSERT_FALSE(error) << error->message;
    finish_service();
    EXPECT_EQ(request_, std::string(request.get()) + '\0');
    EXPECT_EQ(buffer, 2);
    EXPECT_EQ(timestamp.sec, 10);
    EXPECT_EQ(timestamp.usec, 20);
    ASSERT_TRUE(is_open(fd.get()));
    // Moved to a variable of its own, which leaves one owner to close below.
    UniqueFd received = std::move(fd);
    struct stat sent_file {
    }, received_file{};
    ASSERT_EQ(fstat(buffer_write_end_.get(), &sent_file), 0);
    ASSERT_EQ(fstat(received.get(), &received_file), 0);
    // The received descriptor has a number of its own, so the files are compared: the same inode
    // means the same pipe.
    EXPECT_EQ(sent_file.st_ino, received_file.st_ino);
    EXPECT_TRUE(command_channel_is_open());

    // The caller owns the descriptor: once it and the service's copy are closed, none is left.
    received.reset();
    // The sender's copy stays open after passing it on; both have to go before the pipe reports
    // its end.
    buffer_write_end_.reset();
    EXPECT_TRUE(passed_descriptor_closed());
}

// What goes wrong after the service has passed a descriptor: the descriptor never reaches
// the caller, and only a broken exchange gives up the socket.
TEST_F(CommandChannelExchange, GetBufferFailuresCloseTheReceivedDescriptor) {
    finish_service();
    struct Case {
        std::function<void(int)> reply; // runs after the descriptor was passed
        // The result is -1 when the exchange broke, the service's code when it sent one, and 0 for
        // other failures. A result of 0 therefore does not mean success: the last two rows return
        // 0 with the error set.
        int32_t result;
        GQuark domain;
        const char *message;
        // A complete reply keeps the socket even if it reports an error or cannot be used, as the
        // stream is still in step. A stream that ended, or a reply one byte over the limit of
        // 2048, gives it up.
        bool socket_kept;
    } cases[] = {
        {[](int fd) { shutdown(fd, SHUT_WR); }, -1, TESSRA_ERROR,
         "Failed to get buffer handle: no response (connection was closed)", false},
        {[](int fd) { write_all(fd, std::string(2049, ' ')); }, -1, TESSRA_ERROR,
         "Failed to get buffer handle: reply longer than 2048 bytes", false},
        {[](int fd) { write_all(fd, R"({"error":{"code":1006,"message":"No free buffer"}})"); },
         1006, TESSRA_ERROR, "Failed to get buffer handle: No free buffer (code 1006)", true},
        {[](int fd) { write_all(fd, R"({"error":{"message":"No code"}})"); }, 0, TESSRA_ERROR,
         "Failed to get buffer handle: Unknown error", true},
        {[](int fd) { write_all(fd, R"({"data":{"buffer":1}})"); }, 0, TESSRA_ERROR,
         "Failed to get buffer handle: Expected timestamp node in response but was NULL", true},
    };
    for (Case &c : cases) {
        // The row before may have cost the library its socket. A new pair is made then, and the
        // reset closes the service's old end.
        if (!command_channel_is_open()) {
            int ends[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
            service_.reset(ends[1]);
            command_channel_adopt_fd(ends[0], nullptr);
        }
        make_buffer_descriptor();
        serve([&](int fd) {
            read_request(fd);
            send_descriptor(fd, buffer_write_end_.get());
            // The copy in flight keeps the pipe open by itself, so the sender may close its own
            // right after sending. From then on the library holds the only write end, and the
            // check below tests that one.
            buffer_write_end_.reset();
            c.reply(fd);
        });
        CharPtr request(build_get_buffer_request("1.0", 5, true));
        UniqueFd fd;
        int32_t buffer = 77;
        tessra_timestamp timestamp{};
        ErrorPtr error;
        EXPECT_EQ(get_buffer(request.get(), &fd, &buffer, &timestamp, out(error)), c.result)
            << c.message;
        // The script resets the write end and uses the row by reference, so it has to be over
        // before either is looked at or reused.
        finish_service();
        ASSERT_TRUE(error) << c.message;
        EXPECT_EQ(error->domain, c.domain);
        EXPECT_EQ(error->code, TESSRA_ERROR_SERVICE);
        EXPECT_STREQ(error->message, c.message);
        EXPECT_FALSE(fd.valid()) << c.message;
        EXPECT_EQ(buffer, 77) << c.message;
        // The end of the stream proves that the library closed the descriptor it had received; an
        // invalid owner alone would not show a leaked one.
        EXPECT_TRUE(passed_descriptor_closed()) << c.message;
        EXPECT_EQ(command_channel_is_open(), c.socket_kept) << c.message;
    }
}

TEST_F(CommandChannelExchange, MissingDescriptorFailsWithTheActionInFront) {
    // Bytes instead of a descriptor: GIO's own error, prefixed.
    serve([&](int fd) {
        read_request(fd);
        write_all(fd, R"({"data":{"buffer":1}})");
    });
    UniqueFd fd;
    int32_t buffer = 77;
    ErrorPtr error;
    // The request text is of no interest here: the script reads up to the NUL and answers without
    // looking at it.
    EXPECT_EQ(get_buffer("{}", &fd, &buffer, nullptr, out(error)), -1);
    finish_service();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, G_IO_ERROR);
    EXPECT_TRUE(g_str_has_prefix(error->message, "Failed to get buffer handle: "))
        << error->message;
    // Something must follow the prefix, namely GIO's own text. Its wording is left open because it
    // belongs to GIO.
    EXPECT_GT(std::strlen(error->message), std::strlen("Failed to get buffer handle: "));
    EXPECT_FALSE(fd.valid());
    EXPECT_FALSE(command_channel_is_open());

    // The stream ends before a descriptor: GIO says nothing, the library does.
    int ends[2];
    // The first failure made the library drop its socket, so the second half needs a new pair.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    service_.reset(ends[1]);
    command_channel_adopt_fd(ends[0], nullptr);
    serve([&](int service) {
        read_request(service);
        // Ends the stream towards the library while the service's end stays open, so the library's
        // request can still be delivered.
        shutdown(service, SHUT_WR);
    });
    error.reset();
    EXPECT_EQ(get_buffer("{}", &fd, &buffer, nullptr, out(error)), -1);
    finish_service();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, TESSRA_ERROR);
    EXPECT_EQ(error->code, TESSRA_ERROR_SERVICE);
    EXPECT_STREQ(error->message,
                 "Failed to get buffer handle: no descriptor received (connection was closed)");
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(buffer, 77);
    EXPECT_FALSE(command_channel_is_open());
}

// The limit itself is allowed: 19 characters of start, 2027 of padding and 2 to close make 2048,
// while the tests with 2049 bytes expect a refusal. The reply fills the limit without a NUL, yet
// the text returned must be complete and terminated.
TEST_F(CommandChannelExchange, ReplyOfExactlyTheBufferSizeIsReturnedWhole) {
    const std::string start = R"({"data":{}, "pad":")";
    const std::string reply = start + std::string(2048 - start.size() - 2, 'x') + "\"}";
    ASSERT_EQ(reply.size(), 2048u);
    serve([&](int fd) {
        read_request(fd);
        write_all(fd, reply);
    });
    ErrorPtr error;
    CharPtr text(socket_send("{}", "submit the buffer", nullptr, out(error)));
    finish_service();
    ASSERT_FALSE(error) << error->message;
    ASSERT_TRUE(text);
    EXPECT_EQ(text.get(), reply);
    EXPECT_TRUE(command_channel_is_open());
}

TEST_F(CommandChannelExchange, BrokenExchangesDropTheSocket) {
    struct Case {
        // The action is the part of the message that follows "Failed to", which lets one function
        // serve every operation.
        const char *action;
        std::function<void(int)> reply;
        const char *message;
    } cases[] = {
        {"get supported versions", [](int fd) { write_all(fd, std::string(2049, 'y')); },
         "Failed to get supported versions: reply longer than 2048 bytes"},
        {"get the default palette", [](int fd) { shutdown(fd, SHUT_WR); },
         "Failed to get the default palette: no response (connection was closed)"},
    };
    for (Case &c : cases) {
        if (!command_channel_is_open()) {
            int ends[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
            service_.reset(ends[1]);
            command_channel_adopt_fd(ends[0], nullptr);
        }
        serve([&](int fd) {
            read_request(fd);
            c.reply(fd);
        });
        ErrorPtr error;
        // With no descriptor location the call expects the reply text alone, so the script sends
        // no descriptor ahead of it.
        CharPtr text(socket_send("{}", c.action, nullptr, out(error)));
        finish_service();
        EXPECT_EQ(text.get(), nullptr);
        ASSERT_TRUE(error) << c.message;
        EXPECT_EQ(error->domain, TESSRA_ERROR);
        EXPECT_EQ(error->code, TESSRA_ERROR_SERVICE);
        EXPECT_STREQ(error->message, c.message);
        EXPECT_FALSE(command_channel_is_open());
    }
}

TEST_F(CommandChannelExchange, SendToAClosedServiceGivesTheSystemError) {
    // No script is needed: with the other end closed the send itself fails. It must come back as
    // an error, since a SIGPIPE would end the whole test process.
    service_.reset();
    ErrorPtr error;
    CharPtr text(socket_send("{}", "submit the buffer", nullptr, out(error)));
    EXPECT_EQ(text.get(), nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, G_IO_ERROR);
    EXPECT_EQ(error->code, G_IO_ERROR_BROKEN_PIPE) << error->message;
    EXPECT_FALSE(command_channel_is_open());
}

// Bytes that wait before a request would be taken for its reply: the exchange stops before
// anything is sent, and the socket is given up.
TEST_F(CommandChannelExchange, StaleBytesBeforeARequestDropTheSocket) {
    // The two promises fix the order between the threads. The late bytes are written only after
    // the first reply was consumed, or both might be read as one reply, and the second request
    // starts only once those bytes are waiting.
    std::promise<void> first_done;
    std::promise<void> stale_written;
    std::string after_first;
    serve([&](int fd) {
        read_request(fd);
        write_all(fd, "{}");
        first_done.get_future().wait();
        write_all(fd, R"(,"late":"rest of the reply"})");
        stale_written.set_value();
        // Waits for a second request. It returns empty when the library closes its end without
        // sending one, and that also lets the thread finish.
        after_first = read_request(fd);
    });
    ErrorPtr error;
    submit_buffer("{}", out(error));
    ASSERT_FALSE(error) << error->message;
    first_done.set_value();
    stale_written.get_future().wait();

    submit_buffer("{}", out(error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, TESSRA_ERROR);
    EXPECT_EQ(error->code, TESSRA_ERROR_SERVICE);
    EXPECT_STREQ(error->message,
                 "Failed to submit the buffer: unexpected data on the command channel");
    EXPECT_FALSE(command_channel_is_open());
    // Joined only after the library has given up the socket, which is what ends the script's last
    // read.
    finish_service();
    // The service saw the end of the stream, not a second request.
    EXPECT_EQ(after_first, "");
}

// The four operations over the socket: the error object is wrapped in each operation's own
// text, any other reply is parsed, and neither gives up the socket.
TEST_F(CommandChannelExchange, OperationsWrapTheServiceError) {
    const char *busy = R"({"error":{"code":3,"message":"Busy"}})";
    // One reply for each call below, in the same order: versions, buffer, palette twice, submit
    // twice. Adding or moving a call means changing this list as well, since the script answers by
    // position.
    const std::vector<std::string> replies = {
        busy, busy, busy, R"({"data":{"palette":{"0":{"a":7}}}})", busy, "not json, still fine"};
    std::vector<std::string> requests;
    serve([&](int fd) {
        for (const std::string &reply : replies) {
            requests.push_back(read_request(fd));
            write_all(fd, reply);
        }
    });

    ErrorPtr error;
    char version[version_size] = "old";
    get_supported_versions(version, sizeof version, out(error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, TESSRA_ERROR_SERVICE);
    EXPECT_STREQ(error->message,
                 "Failed to get supported versions, error on socket: Busy (code 3)");
    EXPECT_STREQ(version, "old");

    error.reset();
    int32_t buffer = 5;
    // No descriptor location is given, so none is awaited and the script may answer with text at
    // once. The result is the service's own code, 3.
    EXPECT_EQ(get_buffer("{\"b\":1}", nullptr, &buffer, nullptr, out(error)), 3);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, TESSRA_ERROR_SERVICE);
    EXPECT_STREQ(error->message, "Failed to get buffer handle: Busy (code 3)");
    EXPECT_EQ(buffer, 5);

    error.reset();
    tessra_palette_color *colors = nullptr;
    int32_t count = -1;
    get_default_palette("{\"p\":1}", &colors, &count, out(error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, TESSRA_ERROR_SERVICE);
    EXPECT_STREQ(error->message, "Failed to get the default palette, error: Busy (code 3)");
    // An error from the service leaves the palette outputs as they were, so there is nothing to
    // free here.
    EXPECT_EQ(colors, nullptr);
    EXPECT_EQ(count, -1);

    error.reset();
    get_default_palette("{\"p\":2}", &colors, &count, out(error));
    ASSERT_FALSE(error) << error->message;
    std::unique_ptr<tessra_palette_color, GFreeDeleter> owner(colors);
    ASSERT_EQ(count, 1);
    // The color in the reply has only an alpha, which is enough for an entry to be accepted.
    EXPECT_EQ(colors[0].alpha, 7);

    error.reset();
    submit_buffer("{\"s\":1}", out(error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, TESSRA_ERROR_SERVICE);
    EXPECT_STREQ(error->message, "Failed to submit the buffer, error: Busy (code 3)");

    error.reset();
    // The reply is not JSON and still counts as success: submitting looks for an error object and
    // asks nothing else of the text.
    submit_buffer("{\"s\":2}", out(error));
    EXPECT_FALSE(error);
    EXPECT_TRUE(command_channel_is_open());
    finish_service();
    // Building a std::string from a C string stops before its NUL, so each one gets it back by
    // hand. Comparing the whole list also checks that each operation sent exactly one request.
    const std::vector<std::string> expected = {std::string(supported_versions_text) + '\0',
                                               std::string("{\"b\":1}") + '\0',
                                               std::string("{\"p\":1}") + '\0',
                                               std::string("{\"p\":2}") + '\0',
                                               std::string("{\"s\":1}") + '\0',
                                               std::string("{\"s\":2}") + '\0'};
    EXPECT_EQ(requests, expected);
}

// A pipe end is an open descriptor but no socket, so adopting it has to fail. The channel takes
// the descriptor over even then and must close it.
TEST(CommandChannelAdopt, DescriptorThatIsNoSocketIsClosed) {
    const int before = open_descriptors();
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // Only the write end gets an owner here; a second owner for the read end would close it twice.
    UniqueFd write_end(ends[1]);
    ErrorPtr error;
    command_channel_adopt_fd(ends[0], out(error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, G_IO_ERROR);
    EXPECT_FALSE(command_channel_is_open());
    // Asked before the test opens anything else, as a reused number would look like the old
    // descriptor.
    EXPECT_FALSE(is_open(ends[0]));
    write_end.reset();
    EXPECT_EQ(open_descriptors(), before);
}

} // namespace
