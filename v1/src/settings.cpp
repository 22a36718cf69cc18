// SPDX-License-Identifier: MIT
#include "settings.h"

namespace tessra {
namespace {

// Until a setter runs, the three callbacks are null and the backend is cairo.
tessra_settings settings = {nullptr, nullptr, nullptr, TESSRA_BACKEND_CAIRO};
tessra_synced_render_cb synced_cb = nullptr;
int manual_sync = 0;

// One pair per thread, so a callback running on one thread leaves calls from other threads
// unmarked.
thread_local const char *running_callback = nullptr;
thread_local unsigned running_locks = held_none;

} // namespace

const tessra_settings &stored_settings() {
    return settings;
}

void store_settings(const tessra_settings &record) {
    settings = record;
}

void store_backend(tessra_backend backend) {
    settings.backend = backend;
}

void store_render_callback(tessra_render_cb cb) {
    settings.render_cb = cb;
    synced_cb = nullptr;
}

void store_synced_render_callback(tessra_synced_render_cb cb) {
    settings.render_cb = nullptr;
    synced_cb = cb;
}

void store_adjustment_callback(tessra_adjustment_cb cb) {
    settings.adjustment_cb = cb;
}

void store_stream_select_callback(tessra_stream_select_cb cb) {
    settings.stream_select_cb = cb;
}

tessra_synced_render_cb synced_render_cb() {
    return synced_cb;
}

int manual_dma_sync() {
    return manual_sync;
}

void set_manual_dma_sync(int manual) {
    manual_sync = manual;
}

// Keeps the marks it finds before setting its own, so scopes can nest. `locks` replaces the outer
// value and is not added to it, so it must name every lock held.
CallbackScope::CallbackScope(const char *name, unsigned locks)
    : previous_name_(running_callback), previous_locks_(running_locks) {
    running_callback = name;
    running_locks = locks;
}

// Puts back what the constructor found, which is nullptr and held_none for an outermost scope,
// also when the block is left by an early return.
CallbackScope::~CallbackScope() {
    running_callback = previous_name_;
    running_locks = previous_locks_;
}

unsigned callback_held_locks() {
    return running_locks;
}

const char *callback_name() {
    return running_callback;
}

} // namespace tessra
