#include "settings.h"

namespace tessra {
namespace {

tessra_settings settings = {nullptr, nullptr, nullptr, TESSRA_BACKEND_CAIRO};
tessra_synced_render_cb synced_cb = nullptr;
int manual_sync = 0;

thread_local const char *running_callback = nullptr;
thread_local unsigned running_locks = held_none;

} // namespace

tessra_settings &stored_settings() {
    return settings;
}
tessra_synced_render_cb &synced_render_cb() {
    return synced_cb;
}
int &manual_dma_sync() {
    return manual_sync;
}

CallbackScope::CallbackScope(const char *name, unsigned locks)
    : previous_name_(running_callback), previous_locks_(running_locks) {
    running_callback = name;
    running_locks = locks;
}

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
