// Device parameters: the standard keys every device reports and accepts,
// the entry points that wrap a device's get_params and put_params, the
// checking routines device classes share, the input and output media
// dictionaries, and the "OutputFile" key of devices that write files.
//
// put_params is all or nothing: every key is read and checked, each error is
// signalled on its key, and nothing is applied when any fails.
//
// Command-line parameters.  The job driver passes the "-d" and "-s" options
// through a kx_command_line_param_list wrapped around its list; the
// interpreters pass what jobs ask for through plain lists.  The wrapper is
// the only mark of trust: kx_param_list_from_command_line tells the two
// apart, and "OutputFile" commands ("|cmd", "%pipe%cmd") are accepted only
// from a marked list.
#pragma once

#include <cstdint>

#include "base/device/device.h"
#include "base/device/output_file.h"
#include "base/param/param_list.h"

namespace corvane {

// ---- Defaults and entry points ------------------------------------------------

// Writes the standard keys in their fixed order; the first write error.
// (Declared with the other defaults in device.h.)
//   int kx_default_get_params(kx_device* dev, kq_param_list* plist);
//   int kx_default_put_params(kx_device* dev, kq_param_list* plist);

// Adopts the procedures, fills put_params and get_alpha_bits when empty and
// calls put_params; 1 when the device was open and put_params closed it.
int kq_putdeviceparams(kx_device* dev, kq_param_list* plist);
// get_params (or get_hardware_params); a static prototype is asked through a
// temporary copy made with the list's memory.
int kq_get_device_or_hw_params(kx_device* dev, kq_param_list* plist, bool hardware);
inline int kq_getdeviceparams(kx_device* dev, kq_param_list* plist) {
    return kq_get_device_or_hw_params(dev, plist, false);
}
inline int kq_gethardwareparams(kx_device* dev, kq_param_list* plist) {
    return kq_get_device_or_hw_params(dev, plist, true);
}

// ---- Checking routines ----------------------------------------------------------

// A page size of two non-negative values, at most 8388607 pixels at res
// (pixels per inch).  0 when absent (pa->data none) or valid; -15 or -13,
// signalled on the key.
int param_MediaSize(kq_param_list* plist, const char* key, const float* res,
                    kq_param_float_array* pa);
// 1, 2 or 4 alpha bits: 0 (value set), 1 absent, -15 signalled.
int param_anti_alias_bits(kq_param_list* plist, const char* key, int* pv);
// A read-only value: 1 absent (or null), 0 present, valid and equal, -15
// otherwise; errors signalled.
int param_check_long(kq_param_list* plist, const char* key, std::int64_t value, bool is_defined);
int param_check_bytes(kq_param_list* plist, const char* key, const std::uint8_t* str,
                      std::uint32_t size, bool is_defined);
// min(bits, log2(max_value + 1)).
int param_normalize_anti_alias_bits(std::uint32_t max_value, int bits);

// Records a request for a leading edge (bits 3-5 of LeadingEdge).
void kx_device_request_leadingedge(kx_device* dev, int edge);

// ---- Media dictionaries ---------------------------------------------------------

struct kdev_input_media {
    float PageSize[4];  // minimum width, height, maximum width, height (points)
    const char* MediaColor;
    float MediaWeight;
    const char* MediaType;
};

int kdev_begin_input_media(kq_param_list* mlist, kq_param_collection* pdict, int count);
int kdev_write_input_media(int index, kq_param_collection* pdict, const kdev_input_media* pim);
int kdev_write_input_page_size(int index, kq_param_collection* pdict, float width, float height);
int kdev_end_input_media(kq_param_list* mlist, kq_param_collection* pdict);
int kdev_begin_output_media(kq_param_list* mlist, kq_param_collection* pdict, int count);
int kdev_write_output_media(int index, kq_param_collection* pdict, const char* output_type);
int kdev_end_output_media(kq_param_list* mlist, kq_param_collection* pdict);

// ---- Command-line parameters and "OutputFile" -------------------------------

// A list that forwards every operation to `inner` and marks its contents as
// given on the command line.  The record lives in the caller's storage.
struct kx_command_line_param_list : kq_param_list {
    kq_param_list* inner;
};
void kx_command_line_param_list_init(kx_command_line_param_list* plist, kq_param_list* inner);
// True only for a kx_command_line_param_list.
bool kx_param_list_from_command_line(const kq_param_list* plist);
// kq_putdeviceparams with the list marked as the command line's.
int kq_putdeviceparams_command_line(kx_device* dev, kq_param_list* inner);

// Reads and checks an "OutputFile" value for a device's put_params without
// applying it: 1 absent, 0 with *pvalue and *porigin set, or a negative code
// signalled on the key: -22 for a bad name, -9 for a command asked for by a
// job (a list not from the command line), -7 when the device's safety
// parameters are locked and the value differs from `current`.
int kx_read_output_file_param(kx_device* dev, kq_param_list* plist, const char* key,
                              const char* current, kq_param_string* pvalue,
                              kx_output_file_origin* porigin);

}  // namespace corvane
