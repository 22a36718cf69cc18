// SPDX-License-Identifier: MIT
// The error object that any reply may carry, read with and without the code out-parameter: the
// text does not depend on whether the code is asked for, a code is only stored when there is an
// error object, and the text is "Unknown error" or the message followed by its code.
#include "command_channel.h"
#include "fuzz_support.h"
#include "glib_ptr.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tessra_fuzz::ReplyText reply(data, size);

    tessra::CharPtr plain(tessra::get_response_error(reply.get(), nullptr));
    int32_t code = 0x5a5a5a5a;
    tessra::CharPtr coded(tessra::get_response_error(reply.get(), &code));

    FUZZ_CHECK(static_cast<bool>(plain) == static_cast<bool>(coded));
    if (!coded) {
        FUZZ_CHECK(code == 0x5a5a5a5a);
        return 0;
    }
    FUZZ_CHECK(std::strcmp(plain.get(), coded.get()) == 0);
    if (std::strcmp(coded.get(), "Unknown error") == 0)
        return 0;
    // "<message> (code <n>)": the code was stored, and it is the low 32 bits of the number the
    // text ends in.
    const char *opening = g_strrstr(coded.get(), " (code ");
    FUZZ_CHECK(opening != nullptr);
    char *end = nullptr;
    const gint64 number = g_ascii_strtoll(opening + std::strlen(" (code "), &end, 10);
    FUZZ_CHECK(std::strcmp(end, ")") == 0);
    FUZZ_CHECK(code == static_cast<int32_t>(static_cast<uint32_t>(number)));
    return 0;
}
