// Halftones, transfer functions, black generation and undercolour removal
// written as PDF objects for the ExtGState entries /HT, /TR, /BG and /UCR.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/color/halftone.h"
#include "base/devices/pdf/pdf_device.h"
#include "base/shading/data_source.h"

namespace corvane {

// A predefined spot function by its PDF name.
struct pdf_spot_function_entry {
    const char* fname;
    kq_spot_proc proc;
};
inline constexpr int pdf_spot_function_count = 21;
// Searched in this order; each evaluates in single precision.
extern const pdf_spot_function_entry ht_functions[pdf_spot_function_count];

// Sample readers of a transfer map seen as 256 bytes (the map rides in the
// source's string pointer): frac to byte, and the signed form for ranges
// starting below 0.
int transfer_map_access(const kq_data_source_t* psrc, std::uint64_t start, std::uint32_t length,
                        std::uint8_t* buffer, const std::uint8_t** ptr);
int transfer_map_access_signed(const kq_data_source_t* psrc, std::uint64_t start,
                               std::uint32_t length, std::uint8_t* buffer,
                               const std::uint8_t** ptr);

// pdf_write_transfer_map (declared with the graphics state) with range 0
// and the identity check.
int pdf_write_transfer(kx_device_pdf* pdev, const kx_transfer_map* map, const char* key,
                       char* ids, std::size_t ids_size);

// Each writes one halftone object and gives its object number in *pid.
int pdf_write_screen_halftone(kx_device_pdf* pdev, const kq_screen_params* phsp,
                              const kx_ht_order* porder, std::int64_t* pid);
int pdf_write_spot_halftone(kx_device_pdf* pdev, const kq_spot_params* psht,
                            const kx_ht_order* porder, std::int64_t* pid);
int pdf_write_threshold_halftone(kx_device_pdf* pdev, const kq_threshold_params* ptht,
                                 const kx_ht_order* porder, std::int64_t* pid);
int pdf_write_threshold2_halftone(kx_device_pdf* pdev, const kq_threshold2_params* ptht,
                                  const kx_ht_order* porder, std::int64_t* pid);
int pdf_write_colorscreen_halftone(kx_device_pdf* pdev, const kq_colorscreen_params* pcsp,
                                   const kx_device_halftone* pdht, std::int64_t* pid);
int pdf_write_multiple_halftone(kx_device_pdf* pdev, const kq_multiple_params* pmht,
                                const kx_device_halftone* pdht, std::int64_t* pid);

// Index of the client component serving device component `index`: the one
// with its number, else the first default (64) component; -21 without one.
int pdf_get_halftone_component_index(const kq_multiple_params* pmht,
                                     const kx_device_halftone* pdht, int index);

// The halftone of the imager state by its client type; -15 for a type
// that cannot be written.
int pdf_write_halftone_hook(kx_device_pdf* pdev, const kq_imager_state* pis, std::int64_t* pid);

}  // namespace corvane
