// SPDX-License-Identifier: MIT
// The settings in force: the application's callbacks and backend choice, as the setters and
// tessra_init() leave them. Read by the redraw and when service-side overlays are made.
#pragma once

#include "tessra.h"

namespace tessra {

// The settings in force, read by value or through a reference valid until the next change.
const tessra_settings &stored_settings();
void store_settings(const tessra_settings &settings);
void store_backend(tessra_backend backend);
// The render callback and the synced one: setting either clears the other.
void store_render_callback(tessra_render_cb cb);
void store_synced_render_callback(tessra_synced_render_cb cb);
void store_adjustment_callback(tessra_adjustment_cb cb);
void store_stream_select_callback(tessra_stream_select_cb cb);
tessra_synced_render_cb synced_render_cb();
// 1 when service-side overlays are created for manual buffer synchronisation.
int manual_dma_sync();
void set_manual_dma_sync(int manual);

// The application's callbacks run under the library's locks, which are not recursive: a call
// back into the library that takes one of them would wait for ever. Each call of a callback
// is marked on its thread, so that such a call is refused instead.
enum HeldLocks : unsigned {
    held_none = 0,
    held_stream_list = 1, // the stream-select callback
    held_registry = 2,    // with the stream list: the adjustment and render callbacks
};

class CallbackScope {
public:
    CallbackScope(const char *name, unsigned locks);
    ~CallbackScope();
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;

private:
    const char *previous_name_;
    unsigned previous_locks_;
};

// The locks held on this thread by a callback that is running, and the callback's name
// ("the render callback", ...); held_none and nullptr outside callbacks.
unsigned callback_held_locks();
const char *callback_name();

} // namespace tessra
