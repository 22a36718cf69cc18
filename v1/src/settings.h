// The settings in force: the application's callbacks and backend choice, as the setters and
// tessra_init() leave them. Read by the redraw and when service-side overlays are made.
#pragma once

#include "tessra.h"

namespace tessra {

tessra_settings &stored_settings();
tessra_synced_render_cb &synced_render_cb();
// 1 when service-side overlays are created for manual buffer synchronisation.
int &manual_dma_sync();

} // namespace tessra
