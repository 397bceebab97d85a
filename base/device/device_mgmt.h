// Device management: live devices made from prototypes, their reference
// counts, opening and closing, the geometry fields of the record (size,
// resolution, media, margins), and lookups in the device-prototype list.
//
// A device made by kq_copydevice starts retained with one reference (its
// owner's) and closed.  Every graphics state that installs it adds one.
// Freeing runs kx_device_finalize, which closes the device.
#pragma once

#include <cstdint>

#include "base/device/device.h"

namespace corvane {

struct kq_state;
struct kq_imager_state;
struct kx_device_null;
struct kq_param_list;

// Descriptor of a plain device record ("kx_device"); its finalize closes the
// device and frees a descriptor made for it.
extern const kq_struct_type_t st_device;

// ---- Creation and reference counting ----------------------------------------

// Copies record_size bytes of the prototype into dev and sets up ownership:
// a device that is not internal is retained with one reference; an internal
// one (made in caller storage) starts unreferenced.
void kx_device_init(kx_device* dev, const kx_device* proto, kq_memory_t* memory, bool internal);

// Allocates a device as a copy of a prototype.  0, -25, -15 for a prototype
// whose record size is smaller than a device record, or the error of
// finish_copydevice.  The copy is open only when keep_open is set and the
// prototype is open.
int kq_copydevice(kx_device** pnew_dev, const kx_device* proto, kq_memory_t* memory);
int kq_copydevice2(kx_device** pnew_dev, const kx_device* proto, bool keep_open,
                   kq_memory_t* memory);

// Sets the retained flag, adding or dropping the owner's reference; the
// device is freed when its count reaches 0.
void kx_device_retain(kx_device* dev, bool retained);

// The finalize procedure of every device descriptor.
void kx_device_finalize(kq_memory_t* memory, void* vdev);
// The same clean-up for a device in caller storage.
void kx_device_free_local(kx_device* dev);

// ---- Opening and closing --------------------------------------------------

// When closed: separability test, fill-in, open_device; 1 when it opened
// the device, 0 when it was open already, or open_device's error (the
// device stays closed).
int kq_opendevice(kx_device* dev);
// When open: close_device, then marked closed even on error; its result.
int kq_closedevice(kx_device* dev);

// ---- Graphics states ----------------------------------------------------------

// Installs a device without opening or erasing it.  When the old device is
// referenced only by this state it is closed first (an error is returned).
int kq_setdevice_no_init(kq_state* pgs, kx_device* dev);
// Opens the device when needed (a memory device first gets the state's
// device, or the first non-memory device down its chain, as target),
// installs it and resets matrix and clip.  1 when it opened the device, 0
// when it was open, or an error (the state keeps its device).
int kq_setdevice_no_erase(kq_state* pgs, kx_device* dev);
// kq_setdevice_no_erase, then erases the page (kq_erasepage) when it opened
// the device; the state's chain of saved levels is left as it was.
int kq_setdevice(kq_state* pgs, kx_device* dev);
// Replaces the state's device with counted references, nothing else.
void kx_set_device_only(kq_state* pgs, kx_device* dev);
// Colour mapping from the device; the current device colour becomes unset.
void kq_state_update_device(kq_state* pgs);
// Installs a fresh null device unless the state already has one.
int kq_nulldevice(kq_state* pgs);
kx_device* kq_currentdevice(const kq_state* pgs);
// A null device in caller storage (internal, unreferenced) whose colour
// questions go to the target, when there is one.
void kq_make_null_device(kx_device_null* dev_null, kx_device* target, kq_memory_t* memory);
// True when the device draws nothing (its fill_path is the null device's).
bool kq_is_null_device(const kx_device* dev);

// Outputs the page of the state's device: an empty fill first, so that
// pending drawing reaches the device, then output_page with the copies (1
// when the device ignores NumCopies); output_page's result.
int kq_output_page(kq_state* pgs, int num_copies, int flush);
int kq_copypage(kq_state* pgs);
int kq_flushpage(kq_state* pgs);

// kq_putdeviceparams on the state's device, then kq_state_update_device.
int kq_state_putdeviceparams(kq_state* pgs, kq_param_list* plist);
// kq_putdeviceparams, then the imager state's colour mapping from the device.
int kq_imager_putdeviceparams(kq_imager_state* pis, kx_device* dev, kq_param_list* plist);

// ---- Geometry -------------------------------------------------------------

// Sets the pixel size; MediaSize follows (swapped for odd leading edges).
void kx_device_set_width_height(kx_device* dev, int width, int height);
// Sets the pixel size from MediaSize and the resolution, rounding.
void kx_device_set_hwsize_from_media(kx_device* dev);
void kx_device_set_resolution(kx_device* dev, float xres, float yres);
void kx_device_set_media_size(kx_device* dev, float media_width, float media_height);
// margins in inches: left, bottom, right, top.  With move_origin the page
// origin is moved by the left and top margins too.
void kx_device_set_margins(kx_device* dev, const float* margins, bool move_origin);
// Scales the resolution so that the current page fits (or fills) the
// actual size, which becomes the pixel size.
void kx_device_adjust_resolution(kx_device* dev, int actual_width, int actual_height, bool fit);
// Copies the geometry, page count and colour description of another device.
void kx_device_copy_params(kx_device* dev, const kx_device* from);
void kx_device_copy_color_params(kx_device* dev, const kx_device* from);
// On a forwarding device: lets the target's standard encoders show through.
void kx_device_copy_color_procs(kx_device* dev, const kx_device* target);

// ---- Lookups ----------------------------------------------------------------

const char* kq_devicename(const kx_device* dev);
// The prototype at an index of the device list, or none.
const kx_device* kq_getdevice(int index);
// The first device of the list (no default names are configured).
const kx_device* kq_getdefaultdevice();
// The device's initial matrix (get_initial_matrix filled with the default
// when empty).
int kq_deviceinitialmatrix(kx_device* dev, kq_matrix* pmat);

// Reads whole rows with get_bits into consecutive parts of buffer while they
// fit.  An error on the row just past the device's last ends the copy; any
// other is returned.  Rows and bytes copied are stored when asked for.
int kq_copyscanlines(kx_device* dev, int start_y, std::uint8_t* data, std::uint32_t size,
                     int* plines_copied, std::uint32_t* pbytes_copied);

}  // namespace corvane
