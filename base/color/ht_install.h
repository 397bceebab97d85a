// Installing device halftones: colorant names to device components, the
// device halftone of an imager state with its tile caches, the client
// halftone of a graphics state, screen phases and the current-screen
// queries.
#pragma once

#include "base/color/halftone.h"
#include "base/geom/fixed.h"

namespace corvane {

struct kx_device;
struct kq_imager_state;
struct kq_state;

// Device component of a colorant name, 64 for "Default", or negative; for
// halftone types 2 and 7 "Red", "Green", "Blue" and "Gray" also stand for
// "Cyan", "Magenta", "Yellow" and "Black".
int kq_color_name_component_number(kx_device* dev, const char* name, int name_size, int ht_type);
int kq_cname_to_colorant_number(kq_state* pgs, const char* name, int name_size, int ht_type);
// Moves or copies the orders of pdht into the state's device halftone, one
// per device component (missing ones from the default order), with tile
// caches.  0 or -25 (the state and pdht unchanged).
int kx_imager_dev_ht_install(kq_imager_state* pis, kx_device_halftone* pdht, int type);
// The device halftone and the client halftone it came from.
int kx_ht_install(kq_state* pgs, const kq_halftone* pht, kx_device_halftone* pdht);
int kx_imager_setscreenphase(kq_imager_state* pis, int x, int y, int select);
int kq_setscreenphase(kq_state* pgs, int x, int y, int select);
int kq_currentscreenphase_pis(const kq_imager_state* pis, kq_int_point* pphase, int select);
int kq_currentscreenphase(const kq_state* pgs, kq_int_point* pphase, int select);
// The screen of a screen halftone, or the gray screen of a colour screen;
// -21 for other halftones.
int kq_currentscreen(const kq_state* pgs, kq_screen_params* phsp);
int kq_currentscreenlevels(const kq_state* pgs);
int kq_currenthalftone(const kq_state* pgs, kq_halftone* pht);
void kx_imager_set_effective_xfer(kq_imager_state* pis);

}  // namespace corvane
