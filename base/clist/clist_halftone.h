// The device halftone and the colour maps in a band list.
//
// The device halftone travels as one serialised record sent to every band:
// a size command, then the record in segments of at most 4064 bytes.  The
// record is the halftone type, the component count and one record per
// component, either a threshold order (geometry as varints, the procedure
// set, levels, bit data and the order's transfer map) or a well-tempered
// screen in the screen's buffer form.  The reader rebuilds the orders and installs them as the
// imager state's device halftone.
//
// The colour maps (black generation, undercolour removal, the four
// transfer slots) and the halftone are written only when their identifiers
// differ from those last written.
#pragma once

#include <cstdint>

#include "base/clist/clist_device.h"
#include "base/color/halftone.h"

namespace corvane {

struct kq_imager_state;

// Component record types.
inline constexpr std::uint8_t ht_record_threshold = 0;
inline constexpr std::uint8_t ht_record_screen = 1;
// Transfer record kinds.
inline constexpr std::uint8_t ht_record_tf_none = 0;
inline constexpr std::uint8_t ht_record_tf_identity = 1;
inline constexpr std::uint8_t ht_record_tf_mapped = 2;
// The components a record may hold.
inline constexpr std::uint32_t ht_record_max_components = 64;

// A well-tempered component is its screen in the screen's buffer form
// (kq_wts_to_buf / kq_wts_from_buf, base/color/wts.h), sized by its header.

// The transfer record of a map (none: no map).  A size too small writes
// nothing, stores the size needed and answers -15; else 0.
int kx_ht_write_tf(const kx_transfer_map* map, std::uint8_t* data, std::uint32_t* psize);
// One component record; the same size rule.
int kx_ht_write_component(const kx_ht_order* porder, std::uint8_t* data, std::uint32_t* psize);
// The whole record.  No buffer, or one too small: nothing written, the size
// stored, 0.  -28 without a halftone, without components or with components
// not numbered 0 .. n-1; -1 when a component runs out of room.
int kx_ht_write(const kx_device_halftone* pdht, const kx_device* dev, std::uint8_t* data, std::uint32_t* psize);

// Reads a record into *pdht (components numbered 0 .. n-1, orders in mem):
// the bytes read, or -15 (-1 for a screen that does not fit) with nothing
// left allocated.  The result is freed with kx_ht_read_release.
int kx_ht_read(const std::uint8_t* data, std::uint32_t size, kq_memory_t* mem, kx_device_halftone* pdht);
void kx_ht_read_release(kx_device_halftone* pdht, kq_memory_t* mem);
// Reads a record and installs it as the imager state's device halftone: the
// bytes read or an error, with nothing installed and nothing kept on error.
int kx_ht_read_and_install(kq_imager_state* pis, kx_device* dev, const std::uint8_t* data, std::uint32_t size,
                           kq_memory_t* mem);

// ---- Bands of one page reading the same record ----------------------------------------
//
// Every band of a page reads the halftone record the writer sent to all of
// them.  Installing it builds the orders and a tile cache per order, whose
// tiles each band would then render again; with bands of a few lines that
// is most of the page's time.  The band-list device therefore keeps the
// halftone the first band installed, with a copy of its record, and a later
// band reading a record of the same bytes, on a device with the same number
// of components and with the same memory, takes that halftone back, tiles
// and all.  A different record is installed afresh and kept in its stead.

// Installs a record as the imager state's device halftone through `install`
// (the playback's halftone reader), or gives the state the halftone kept
// for the same record.  0 or more, or the installer's error (the kept
// halftone then stays as it was).
using clist_halftone_installer = int (*)(kq_imager_state* pis, kx_device* dev, const std::uint8_t* data,
                                         std::uint32_t size, kq_memory_t* mem);
int clist_install_band_halftone(kx_device_clist* cdev, kq_imager_state* pis, kx_device* dev, const std::uint8_t* data,
                                std::uint32_t size, kq_memory_t* mem, clist_halftone_installer install);
// Gives up the kept halftone and its record (at the end of the page, when
// the band list is reset and when the device is taken down).
void clist_release_kept_halftone(kx_device_clist* cdev);

// The halftone to every band; device_halftone_id on success.
int cmd_put_halftone(kx_device_clist* cdev, const kx_device_halftone* pdht);
// The halftone, black generation, undercolour removal and transfer maps
// of the imager state that differ from those last written.
int cmd_put_color_mapping(kx_device_clist* cdev, const kq_imager_state* pis);

}  // namespace corvane
