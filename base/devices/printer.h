// Printer devices: the base of every raster file and printer driver.
//
// A printer device draws a page into page memory and, at the end of the
// page, hands it to its driver's print_page procedure, which reads the page
// back scan line by scan line and writes it to the output file in its own
// format.  The page memory is either one raster holding the whole page or a
// band list; for a whole page the printer device turns itself, in place,
// into a memory device: the fields of the memory device continue in the
// in-place area that follows the device record, and the procedure table it
// had before is kept in `orig_procs` until the page memory is torn down.
//
// Output files are named by "OutputFile" ("%d" gives one file per page, "-"
// the standard output, "|command" a pipe when the name came from the
// command line).  Between pages the file stays open unless its name holds a
// page number or ReopenPerPage is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "base/clist/clist_device.h"
#include "base/device/buf_device.h"
#include "base/device/device.h"
#include "base/device/mem_device.h"
#include "base/device/output_file.h"

namespace corvane {

struct kx_device_printer;
struct kq_param_list;

// ---- Space parameters ------------------------------------------------------

inline constexpr int kx_banding_auto = 0;     // band when the page is too large
inline constexpr int kx_banding_always = 1;
inline constexpr int kx_banding_never = 2;

struct prn_space_params {
    std::int64_t MaxBitmap;        // a full page of at least this many bytes is banded
    std::int64_t BufferSpace;      // band buffer size (may be halved)
    std::int32_t BandWidth;        // 0: the page width
    std::int32_t BandHeight;       // 0: chosen by the band list
    std::int64_t BandBufferSpace;  // bytes of the buffer used for a band, 0 all
    std::int32_t params_are_read_only;
    std::int32_t banding_type;     // kx_banding_*
};
static_assert(std::is_trivially_copyable_v<prn_space_params>);
bool prn_space_params_equal(const prn_space_params& a, const prn_space_params& b);

inline constexpr std::int64_t kx_prn_default_max_bitmap = 10000000;
inline constexpr std::int64_t kx_prn_default_buffer_space = 4000000;

// ---- Printer procedures ----------------------------------------------------

// One colour component of a device, for band buffers of one plane.
using render_plane_desc = kx_render_plane_t;

struct prn_page_procs {
    int (*print_page)(kx_device_printer* pdev, std::FILE* file);
    int (*print_page_copies)(kx_device_printer* pdev, std::FILE* file, int num_copies);
    int (*create_buf_device)(kx_device** pbdev, kx_device* target, int y,
                             const kx_render_plane_t* render_plane, kq_memory_t* mem,
                             kx_band_complexity_t* band_complexity);
    // The for-band flag of the sizing procedure is not used by any buffer
    // layout, so the sizing procedures take none.
    int (*size_buf_device)(kx_device_buf_space_t* space, const kx_device* target,
                           const kx_render_plane_t* render_plane, int height);
    int (*setup_buf_device)(kx_device* bdev, std::uint8_t* buffer, int bytes_per_line,
                            std::uint8_t** line_ptrs, int y, int setup_height, int full_height);
    void (*destroy_buf_device)(kx_device* bdev);
    void (*get_space_params)(const kx_device_printer* pdev, prn_space_params* space);
    int (*start_render_thread)(kx_device_printer* pdev);
    int (*open_render_device)(kx_device_printer* pdev);
    int (*close_render_device)(kx_device_printer* pdev);
    int (*buffer_page)(kx_device_printer* pdev, std::FILE* file, int num_copies);
};
static_assert(sizeof(prn_page_procs) == 11 * sizeof(void (*)()), "11 printer procedures");

// ---- The record --------------------------------------------------------------

// Room for the rest of a memory device or of a band-list device after the
// device record.
inline constexpr std::size_t kx_prn_in_place_size =
    (sizeof(kx_device_memory) > sizeof(kx_device_clist) ? sizeof(kx_device_memory) : sizeof(kx_device_clist)) -
    sizeof(kx_device);

struct kx_device_printer : kx_device {
    alignas(8) std::uint8_t in_place[kx_prn_in_place_size];   // memory-device fields
    prn_page_procs printer_procs;
    prn_space_params space_params;
    char fname[kx_output_file_name_size];    // "OutputFile", NUL-terminated
    kx_output_file_origin fname_origin;      // who set it (pipes only from the command line)
    bool OpenOutputFile;
    bool ReopenPerPage;
    bool PageUsesTransparency;
    bool Duplex;
    std::int32_t Duplex_set;                 // -1 no "Duplex" key, 0 null, 1 boolean
    std::int32_t file_is_new;                // the file was opened for this page
    std::FILE* file;                         // the open output file, or none
    std::int64_t buffer_space;               // 0 full page, else the band buffer size
    std::uint8_t* buf;                       // the band buffer while banded
    kq_memory_t* buffer_memory;              // none: the device memory's non-gc memory
    kq_memory_t* bandlist_memory;            // none: the same
    int (*free_up_bandlist_memory)(kx_device* dev, bool flush_current);
    std::int32_t bandlist_keep_files;        // the band list keeps its band files
    std::int32_t clist_disable_mask;         // initial band-writer options
    std::int32_t num_render_threads_requested;
    kx_device_procs orig_procs;              // saved table; open_device none when nothing saved
};
static_assert(std::is_trivially_copyable_v<kx_device_printer>);
static_assert(std::is_standard_layout_v<kx_device>);

extern const kq_struct_type_t st_device_printer;   // "kx_device_printer"

inline kx_device_printer* prn_dev(kx_device* dev) { return static_cast<kx_device_printer*>(dev); }
// The page memory of a full-page printer: the device seen as a memory device.
inline kx_device_memory* prn_as_memory(kx_device_printer* pdev) {
    return static_cast<kx_device_memory*>(static_cast<kx_device*>(pdev));
}
inline bool prn_is_banded(const kx_device_printer* pdev) { return pdev->buffer_space != 0; }

// ---- Prototypes ----------------------------------------------------------------

// The device procedures of plain printer devices and the default printer
// procedures come after the declarations below.
// A printer prototype: size in pixels at the given resolution, MaxBitmap
// 10000000, BufferSpace 4000000, no "Duplex" key, every pointer none.
constexpr kx_device_printer kx_make_prn_prototype(std::int32_t record_size, const char* name,
                                                  int width, int height, float xdpi, float ydpi,
                                                  const kx_device_color_info& ci,
                                                  const kx_device_procs& procs,
                                                  const prn_page_procs& page_procs) {
    kx_device_printer d{};
    static_cast<kx_device&>(d) =
        kx_make_prototype(record_size, name, width, height, xdpi, ydpi, ci, procs);
    d.struct_type = &st_device_printer;
    d.printer_procs = page_procs;
    d.space_params = {kx_prn_default_max_bitmap, kx_prn_default_buffer_space, 0, 0, 0, 0,
                      kx_banding_auto};
    d.Duplex_set = -1;
    return d;
}

// ---- Device procedures -----------------------------------------------------------

int kdev_prn_open(kx_device* dev);
int kdev_prn_close(kx_device* dev);
int kdev_prn_output_page(kx_device* dev, int num_copies, int flush);
int kdev_prn_get_params(kx_device* dev, kq_param_list* plist);
int kdev_prn_put_params(kx_device* dev, kq_param_list* plist);

// ---- Page memory ------------------------------------------------------------------

// Frees the page memory; 0.
int kdev_prn_free_memory(kx_device* dev);
// Takes the page memory apart, hands back its buffer and puts the saved
// procedures back; true when the device was banded.
bool kdev_prn_tear_down(kx_device* dev, std::uint8_t** the_memory);
// Allocates the page memory for the current size (see printer_params.cpp).
int kdev_prn_allocate_memory(kx_device* dev, const prn_space_params* space, int new_width,
                             int new_height);
int kdev_prn_reallocate_memory(kx_device* dev, const prn_space_params* space, int new_width,
                               int new_height);
int kdev_prn_maybe_realloc_memory(kx_device_printer* pdev, const prn_space_params* old_space,
                                  int old_width, int old_height, bool old_page_uses_transparency);
int kdev_prn_allocate(kx_device* dev, const prn_space_params* space, int new_width,
                      int new_height, bool reallocate);

// The banding decision as tests see it.  `road` is told each pass's choice
// (banded or not) with the full-page estimate; `open_band_list`, when set,
// stands in for opening the band list over the band buffer (the band-buffer
// sizes tried, the halving and the doubling take place as with the band
// list).  Both are none in the program, which opens the band list itself.
struct kx_prn_band_seam {
    void (*road)(kx_device_printer* pdev, bool banded, std::uint64_t page_bytes);
    int (*open_band_list)(kx_device_printer* pdev, std::uint8_t* buffer, std::uint32_t size,
                          const prn_space_params* space);
};
extern kx_prn_band_seam kx_prn_banding_seam;

// ---- Saved band-list pages ------------------------------------------------------------

// A banded page kept aside: the device record, its name, the band list's page
// information (band-file handles cleared) and the copy count.
struct saved_band_page {
    kx_device device;
    char dname[9];
    kx_clist_page_info info;
    std::int32_t num_copies;
};
struct placed_band_page {
    const saved_band_page* page;    // none: the band list's own page
    std::int32_t offset_x, offset_y;
};

// Ends the band-list page, keeps its band files and starts a fresh band list:
// -15 when not banded, -13 for a device name longer than 8 characters.
int kdev_prn_save_page(kx_device_printer* pdev, saved_band_page* page, int num_copies);
// Prints saved pages together (output_page with the first page's copies),
// then deletes their band files; -15 when a page does not match the device.
int kdev_prn_render_pages(kx_device_printer* pdev, const placed_band_page* pages, int count);

// ---- Output files -----------------------------------------------------------------

// The name asks for no output: it is empty or names the null device
// "nul:" (anything after the colon is ignored).  Such a page is rendered and
// written to the system's null device.  Shorter names ("nul", "n") stay file
// names here; a driver may still decide to write nothing into them.
bool kdev_prn_output_is_null(const char* fname);
// Opens the output file unless it is open (file_is_new 1 when opened now).
int kdev_prn_open_printer(kx_device* dev, bool binary_mode);
int kdev_prn_open_printer_seekable(kx_device* dev, bool binary_mode, bool positionable);
// Closes the file when its name has a page number or ReopenPerPage is set;
// the close's code.
int kdev_prn_close_printer(kx_device* dev);
int kdev_prn_file_is_new(const kx_device_printer* pdev);

// ---- Copies -------------------------------------------------------------------------

int kx_default_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies);
int kx_print_page_single_copy(kx_device_printer* pdev, std::FILE* file);

// ---- Default printer procedures -------------------------------------------------------

void kx_default_get_space_params(const kx_device_printer* pdev, prn_space_params* space);
int kx_default_start_render_thread(kx_device_printer* pdev);
int kx_default_open_render_device(kx_device_printer* pdev);
int kx_default_close_render_device(kx_device_printer* pdev);
int kx_default_buffer_page(kx_device_printer* pdev, std::FILE* file, int num_copies);

// Calls a buffer-creation procedure and marks a new device retained.
int kdev_create_buf_device(decltype(prn_page_procs::create_buf_device) create_proc,
                           kx_device** pbdev, kx_device* target, int y,
                           const kx_render_plane_t* render_plane, kq_memory_t* mem,
                           kx_band_complexity_t* band_complexity);

// ---- Scan lines for print_page ------------------------------------------------------

// One line in the device's format; the bits after the last pixel of the
// line are cleared.  0 or the get_bits error.
int kdev_prn_get_bits(kx_device_printer* pdev, int y, std::uint8_t* buffer,
                      std::uint8_t** actual_buffer);
// Lines y.. into consecutive unpadded slots while they fit; the count.
int kdev_prn_copy_scan_lines(kx_device_printer* pdev, int y, std::uint8_t* buffer,
                             std::uint32_t size);
// Lines y .. y + height - 1 through get_bits_rectangle (one plane when a
// render plane is given); -15 for a range outside the page.
int kdev_prn_get_lines(kx_device_printer* pdev, int y, int height, std::uint8_t* buffer,
                       std::uint32_t bytes_per_line, std::uint8_t** actual_buffer,
                       std::uint32_t* actual_bytes_per_line,
                       const kx_render_plane_t* render_plane);
// The lines inside the bottom hardware margin.
int kdev_prn_print_scan_lines(kx_device* dev);
// The colours used in lines y..: the lines the answer covers.
int kdev_prn_colors_used(kx_device* dev, int y, int height, kx_color_index* or_colors,
                         int* slow_rop, int* range_start);
// The colours a band list's page information records for lines y..; the
// lines the answer covers, or -1 for a range outside the page.
int kx_page_info_colors_used(const kx_device* dev, const kx_clist_page_info* page_info, int y, int height,
                             kx_color_index* or_colors, int* slow_rop, int* range_start);
void kdev_prn_clear_trailing_bits(std::uint8_t* data, std::uint32_t raster, int height,
                                  const kx_device* dev);
int kx_render_plane_init(kx_render_plane_t* render_plane, const kx_device* dev, int index);

// ---- Planar band buffers ----------------------------------------------------------------

// Installs the planar buffer procedures (mem_planar.cpp).
int kdev_prn_set_procs_planar(kx_device* dev);
int kdev_prn_open_planar(kx_device* dev, bool use_planar);
int kdev_prn_get_params_planar(kx_device* dev, kq_param_list* plist, bool* pflag);
int kdev_prn_put_params_planar(kx_device* dev, kq_param_list* plist, bool* pflag);

// ---- Tables for prototypes ------------------------------------------------------------

kx_color_index kx_default_b_w_map_rgb_color(kx_device* dev, const kx_color_value cv[]);
int kx_default_b_w_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);

// The device procedures of plain printer devices; every other slot is
// filled with its default when the device opens.
inline constexpr kx_device_procs prn_std_procs = {
    .open_device = kdev_prn_open,                            // open_device
    .output_page = kdev_prn_output_page,                     // output_page
    .close_device = kdev_prn_close,                          // close_device
    .map_rgb_color = kx_default_b_w_map_rgb_color,           // map_rgb_color
    .map_color_rgb = kx_default_b_w_map_color_rgb,           // map_color_rgb
    .get_params = kdev_prn_get_params,                       // get_params
    .put_params = kdev_prn_put_params,                       // put_params
    .get_page_device = kx_page_device_get_page_device,       // get_page_device
};

// The default printer procedures, with the driver's print_page.
constexpr prn_page_procs prn_default_page_procs(int (*print_page)(kx_device_printer*,
                                                                  std::FILE*)) {
    return {
        print_page,                          // print_page
        kx_default_print_page_copies,        // print_page_copies
        kx_default_create_buf_device,        // create_buf_device
        kx_default_size_buf_device,          // size_buf_device
        kx_default_setup_buf_device,         // setup_buf_device
        kx_default_destroy_buf_device,       // destroy_buf_device
        kx_default_get_space_params,         // get_space_params
        kx_default_start_render_thread,      // start_render_thread
        kx_default_open_render_device,       // open_render_device
        kx_default_close_render_device,      // close_render_device
        kx_default_buffer_page,              // buffer_page
    };
}

}  // namespace corvane
