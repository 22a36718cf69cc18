#include "settings.h"

namespace tessra {
namespace {

tessra_settings settings = {nullptr, nullptr, nullptr, TESSRA_BACKEND_CAIRO};
tessra_synced_render_cb synced_cb = nullptr;
int manual_sync = 0;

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

} // namespace tessra
