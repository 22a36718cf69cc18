// SPDX-License-Identifier: MIT
// The reader of the usual getBuffer and submitBuffer replies against the JSON parse: for every
// input it either hands the reply over, or gives exactly what the JSON parse gives.
#include "command_channel.h"
#include "fuzz_support.h"
#include "glib_ptr.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The reader and the parse see the reply up to its first NUL, as the channel hands it over.
    tessra_fuzz::ReplyText reply(data, size);
    const size_t length = std::strlen(reply.get());

    for (bool timed : {false, true}) {
        int32_t usual_buffer = -7;
        tessra_timestamp usual_time = {-7, -7};
        if (!tessra::read_usual_get_buffer_reply(reply.get(), length, &usual_buffer,
                                                 timed ? &usual_time : nullptr))
            continue;
        int32_t buffer = -9;
        tessra_timestamp time = {-9, -9};
        tessra::ErrorPtr error;
        const int32_t code = tessra::parse_get_buffer_json(reply.get(), length, &buffer,
                                                           timed ? &time : nullptr, out(error));
        FUZZ_CHECK(!error && code == 0);
        FUZZ_CHECK(buffer == usual_buffer);
        if (timed)
            FUZZ_CHECK(time.sec == usual_time.sec && time.usec == usual_time.usec);
    }

    if (tessra::read_usual_submit_buffer_reply(reply.get(), length)) {
        tessra::ErrorPtr error;
        tessra::parse_submit_buffer_json(reply.get(), length, out(error));
        FUZZ_CHECK(!error);
    }
    return 0;
}
