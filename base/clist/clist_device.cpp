// The band-list device: geometry, band files, page header, end of page with
// its ICC table, next page, memory recovery, cropping stack, raw access and
// the printer's entry point.
#include "base/clist/clist_device.h"

#include <algorithm>
#include <cstring>

#include "base/clist/clist_compositor.h"
#include "base/clist/clist_draw.h"
#include "base/clist/clist_halftone.h"
#include "base/clist/clist_image.h"
#include "base/clist/clist_playback.h"
#include "base/clist/clist_read.h"
#include "base/clist/clist_threads.h"
#include "base/clist/clist_memfile.h"
#include "base/clist/clist_path.h"
#include "base/color/icc_manager.h"
#include "base/core/errors.h"
#include "base/device/default_bitmap.h"
#include "base/device/device.h"
#include "base/devices/printer.h"
#include "base/font/text_seam.h"
#include "base/param/c_param_list.h"

namespace corvane {

const kq_struct_type_t st_device_clist = kq_make_struct_type<kx_device_clist>("kx_device_clist");

namespace {

const kq_struct_type_t st_clist_icctable = kq_make_struct_type<clist_icctable>("clist_icctable");
const kq_struct_type_t st_clist_icctable_entry =
    kq_make_struct_type<clist_icctable_entry>("clist_icctable_entry");
const kq_struct_type_t st_clist_writer_cropping_buffer =
    kq_make_struct_type<clist_writer_cropping_buffer>("clist_writer_cropping_buffer");

// The writer's view of the band files follows the page information.
void sync_writer_files(kx_device_clist* cdev) {
    // The writer works from its own copies of these pointers, so this has to follow each change to
    // them in page_info; otherwise commands would go to a file already closed.
    cdev->writer.io_procs = cdev->page_info.io_procs;
    cdev->writer.cfile = cdev->page_info.cfile;
    cdev->writer.bfile = cdev->page_info.bfile;
}

// The memory for the ICC table, the cropping entries and the band files. What is allocated from it
// is also freed through it, so the choice must stay the same while such objects exist.
kq_memory_t* bandlist_mem(const kx_device_clist* cdev) {
    return cdev->bandlist_memory ? cdev->bandlist_memory : cdev->memory->non_gc_memory;
}

// Gray levels or colour levels of the target, whichever describe it.
std::uint32_t target_levels(const kx_device* target) {
    const kx_device_color_info& ci = target->color_info;
    if (ci.num_components > 1 || ci.gray_index == kx_cinfo_no_gray_index) return ci.max_color;
    return ci.max_gray;
}

// Stores the error as permanent as well as returning it, so later steps such as
// clist_put_current_params refuse to work on a band list without valid geometry.
int fail_geometry(kx_device_clist* cdev, int code) {
    cdev->permanent_error = code;
    return code;
}

// Selector used by the raw access functions: nonzero is the command file, 0 the file of block
// records.
clist_file_ptr file_of(const kx_device_clist* cdev, int which) {
    return which ? cdev->page_info.cfile : cdev->page_info.bfile;
}

}  // namespace

// The drawing slots record commands, while the kx_forward_ slots pass the call to the target. A
// printer is its own target, so clist_open_band_list puts the printer's procedures back into those
// slots; a forwarding slot added here needs a matching line there.
const kx_device_procs kq_clist_device_procs = {
    .open_device = clist_open,
    .get_initial_matrix = kx_forward_get_initial_matrix,
    .sync_output = kx_default_sync_output,
    .output_page = clist_output_page,
    .close_device = clist_close,
    .map_rgb_color = kx_forward_map_rgb_color,
    .map_color_rgb = kx_forward_map_color_rgb,
    .fill_rectangle = clist_fill_rectangle,
    .tile_rectangle = kx_default_tile_rectangle,
    .copy_mono = clist_copy_mono,
    .copy_color = clist_copy_color,
    .draw_line = kx_default_draw_line,
    .get_bits = kx_default_get_bits,
    .get_params = kx_forward_get_params,
    .put_params = kx_forward_put_params,
    .map_cmyk_color = kx_forward_map_cmyk_color,
    .get_xfont_procs = kx_forward_get_xfont_procs,
    .get_xfont_device = kx_forward_get_xfont_device,
    .map_rgb_alpha_color = kx_forward_map_rgb_alpha_color,
    .get_page_device = kx_forward_get_page_device,
    .get_alpha_bits = kx_default_get_alpha_bits,
    .copy_alpha = clist_copy_alpha,
    .get_band = clist_get_band,
    .copy_rop = kx_default_copy_rop,
    .fill_path = clist_fill_path,
    .stroke_path = clist_stroke_path,
    .fill_mask = clist_fill_mask,
    .fill_trapezoid = clist_fill_trapezoid,
    .fill_parallelogram = clist_fill_parallelogram,
    .fill_triangle = clist_fill_triangle,
    .draw_thin_line = kx_default_draw_thin_line,
    .begin_image = kx_default_begin_image,
    .image_data = kx_default_image_data,
    .end_image = kx_default_end_image,
    .strip_tile_rectangle = clist_strip_tile_rectangle,
    .strip_copy_rop = clist_strip_copy_rop,
    .get_clipping_box = kx_forward_get_clipping_box,
    .begin_typed_image = clist_begin_typed_image,
    .get_bits_rectangle = clist_get_bits_rectangle,
    .map_color_rgb_alpha = kx_forward_map_color_rgb_alpha,
    .create_compositor = clist_create_compositor,
    .get_hardware_params = kx_forward_get_hardware_params,
    .text_begin = kx_default_text_begin,
    .finish_copydevice = kx_default_finish_copydevice,
    .get_color_mapping_procs = kx_forward_get_color_mapping_procs,
    .get_color_comp_index = kx_forward_get_color_comp_index,
    .encode_color = kx_forward_encode_color,
    .decode_color = kx_forward_decode_color,
    .pattern_manage = clist_pattern_manage,
    .fill_rectangle_hl_color = kx_default_fill_rectangle_hl_color,
    .include_color_space = kx_default_include_color_space,
    .fill_linear_color_scanline = kx_default_fill_linear_color_scanline,
    .fill_linear_color_trapezoid = clist_fill_linear_color_trapezoid,
    .fill_linear_color_triangle = clist_fill_linear_color_triangle,
    .update_spot_equivalent_colors = kx_forward_update_spot_equivalent_colors,
    .ret_devn_params = kx_forward_ret_devn_params,
    .fillpage = clist_fillpage,
};

// ---- Geometry ------------------------------------------------------------------------

int clist_compute_tile_geometry(std::uint32_t bits, float xdpi, float ydpi, clist_tile_geometry* out) {
    // Splits an area of the given number of bytes into a hash table and tile storage. At 100 x 100
    // dpi the estimate is 12 + 24 = 36 bytes a tile; an area of 36000 then gives n = 1000, a mask
    // of 1023, a table of 8192 bytes and a limit of 768 tiles.
    const float dpi2 = xdpi * ydpi;
    const auto estimate = static_cast<std::int32_t>(dpi2 * 0.0012056327160493826) + 24;
    // The loop below fills in the lower bits until n is one less than a power of two, as a hash
    // mask has to be: 1000 becomes 1023.
    std::uint32_t n = bits / static_cast<std::uint32_t>(estimate);
    while (n & (n + 1)) n |= n >> 1;
    std::int32_t mask;
    std::uint32_t table;
    // Small areas start from 256 slots of eight bytes. Larger ones use n but stop at 4096 slots,
    // which take 32768 bytes.
    if (n <= 254) {
        mask = 255;
        table = 2048;
    } else {
        mask = static_cast<std::int32_t>(std::min<std::uint32_t>(n, 4095));
        table = static_cast<std::uint32_t>(mask + 1) * 8;
    }
    // Halves the table until it is smaller than the area, so some room for tiles is left. An area
    // of 100 ends with mask 7 and a 64-byte table. Mask 3 needs 32 bytes, so an area of 32 or less
    // is refused.
    while (bits <= table) {
        mask >>= 1;
        if (mask <= 2) return kq_error_rangecheck;
        table = static_cast<std::uint32_t>(mask + 1) * 8;
    }
    out->estimate = estimate;
    out->mask = mask;
    out->table_bytes = table;
    // Lets at most about three quarters of the slots be used: mask 255 gives 255 - 63 = 192 tiles.
    out->tile_limit = mask - mask / 4;
    return 0;
}

// Lays out the one block of memory the band list was given: the tile hash table and tile cache
// first, then the per-band states, then the command buffer up to the end. It needs target, data,
// data_size, band_params and buf_procs to be set, and it puts the writer back to the start of a
// page.
int clist_reset(kx_device* dev) {
    kx_device_clist* cdev = clist_dev(dev);
    // A halftone kept from the bands of the last page is for that page only.
    clist_release_kept_halftone(cdev);
    kx_device* target = cdev->target;
    const std::uint32_t size = cdev->data_size;
    std::uint8_t* data = cdev->data;
    if (!target || !data) return fail_geometry(cdev, kq_error_rangecheck);

    // The band list's own size and colours: a printer's band list is the
    // printer itself; a pattern tile's band list draws on another device.
    const int band_width = std::max(dev->width, cdev->band_params.BandWidth);
    int band_height = cdev->band_params.BandHeight;
    // Without an explicit band buffer space, the size of the data block itself is the limit.
    const std::int64_t band_space = cdev->band_params.BandBufferSpace ? cdev->band_params.BandBufferSpace : size;
    cdev->page_info.band_params.BandWidth = band_width;
    cdev->page_info.band_params.BandBufferSpace = band_space;
    cdev->target_num_components = dev->color_info.num_components;
    cdev->target_polarity = dev->color_info.polarity;
    cdev->writer.depth = dev->color_info.depth;

    // A band buffer device as a prototype of the bands' memory needs.
    kx_device_memory proto{};
    // The prototype lives on the stack and serves only to ask how much memory bands need; no
    // drawing goes to it.
    kx_device* bdev = &proto;
    int code = cdev->buf_procs.create_buf_device(&bdev, target, 0, nullptr, nullptr, nullptr);
    if (code < 0) return fail_geometry(cdev, code);
    auto* mproto = static_cast<kx_device_memory*>(bdev);
    // When the band buffers cannot copy alpha, the writer is told not to record such commands, as
    // playback could not carry them out.
    if (mproto->procs.copy_alpha == kx_no_copy_alpha) cdev->disable_mask |= clist_disable_copy_alpha;
    // The prototype may hold a profile reference and its own clean-up, so from here until
    // finish_proto is called below, each exit has to call it first.
    const auto finish_proto = [&]() {
        if (mproto->finalize) mproto->finalize(mproto);
        rc_decrement(mproto->icc_profile, "clist_reset");
        mproto->icc_profile = nullptr;
    };

    // A band list whose buffer device takes no room (a tile band list, which
    // is played straight onto the device it is filled on) needs no band
    // buffer.
    bool renders_bands = true;
    if (band_height && cdev->buf_procs.size_buf_device) {
        kx_device_buf_space_t space{};
        // A size query that fails counts as "needs a buffer", so the stricter space checks below
        // still apply.
        renders_bands = cdev->buf_procs.size_buf_device(&space, target, nullptr, band_height) < 0 ||
                        space.bits != 0 || space.line_ptrs != 0;
    }
    std::int64_t bits;
    std::uint64_t need = 0;
    // With a fixed band height the band buffer is subtracted first and the tile area gets the
    // rest, but no more than half of the data block, so that states and commands have room too.
    if (band_height) {
        if (!renders_bands) {
            need = 0;
        } else if (kdev_mem_data_size(mproto, band_width, band_height, &need) < 0 ||
                   static_cast<std::int64_t>(need) >= band_space) {
            finish_proto();
            return fail_geometry(cdev, kq_error_rangecheck);
        }
        bits = std::min<std::int64_t>(band_space - static_cast<std::int64_t>(need), size / 2);
    } else {
        // With a free band height the tile area is chosen first, at a fifth of the space. A band
        // space and block of 4000000 bytes give 800000, or 600000 when the target has more than 30
        // levels. The result is at least 1024 but never over half the block.
        bits = band_space / 40 * 8;
        if (target_levels(target) > 30) bits -= bits / 4;
        bits = std::max<std::int64_t>(bits, 1024);
        bits = std::min<std::int64_t>(bits, size / 2);
        if (band_space - bits <= 0) {
            finish_proto();
            return fail_geometry(cdev, kq_error_rangecheck);
        }
        // The band height is then as many rows as fit in what the tile area leaves over.
        band_height = kdev_mem_max_height(mproto, band_width, static_cast<std::uint64_t>(band_space - bits),
                                          cdev->page_uses_transparency != 0);
        if (band_height <= 0) {
            finish_proto();
            return fail_geometry(cdev, kq_error_rangecheck);
        }
    }

    clist_tile_geometry tg{};
    // The test for a positive value has to come before the conversion to unsigned, where a
    // negative size would turn into a huge one.
    if (bits <= 0 ||
        clist_compute_tile_geometry(static_cast<std::uint32_t>(bits), dev->HWResolution[0],
                                    dev->HWResolution[1], &tg) < 0) {
        finish_proto();
        return fail_geometry(cdev, kq_error_rangecheck);
    }
    const auto ubits = static_cast<std::uint32_t>(bits);
    cdev->tile_hash_mask = tg.mask;
    cdev->tile_max_count = tg.tile_limit;
    // The hash table is at the very start of the block and the tile cache takes the rest of the
    // ubits bytes behind it.
    cdev->tile_table = reinterpret_cast<std::uint64_t*>(data);
    kx_bits_cache_chunk_init(&cdev->chunk, data + tg.table_bytes, ubits - tg.table_bytes);
    kx_bits_cache_init(&cdev->bits, &cdev->chunk);
    cdev->page_info.tile_cache_size = ubits;

    // One band of band_width x band_height must fit what is left.
    if (renders_bands && (kdev_mem_data_size(mproto, band_width, band_height, &need) < 0 ||
                          static_cast<std::int64_t>(need) > band_space - bits)) {
        finish_proto();
        return fail_geometry(cdev, kq_error_rangecheck);
    }
    finish_proto();
    // Rounds up, so a last band with fewer rows still counts: 640 rows in bands of 64 give 10, and
    // 300 rows give 5.
    const std::int64_t nbands = (static_cast<std::int64_t>(dev->height) + band_height - 1) / band_height;
    cdev->page_info.band_params.BandHeight = band_height;

    // The per-band states, then the command buffer.
    const std::uint32_t states_at = (ubits + 7) & ~7u;
    const std::uint64_t align = states_at - ubits;
    const std::uint64_t states_bytes = static_cast<std::uint64_t>(nbands) * sizeof(band_state);
    // Checked before any pointer is set: the padding, the states and the smallest usable command
    // buffer must fit behind the tile area. The subtraction cannot wrap, because ubits is at most
    // half of size.
    if (nbands > 0x7fffffff || align + states_bytes + clist_min_command_space > size - ubits)
        return fail_geometry(cdev, kq_error_rangecheck);
    cdev->nbands = static_cast<std::int32_t>(nbands);
    cdev->writer.nbands = cdev->nbands;
    cdev->writer.states = reinterpret_cast<band_state*>(data + states_at);
    // The command buffer gets whatever remains up to the end of the block.
    cdev->writer.cbuf = data + states_at + states_bytes;
    cdev->writer.cend = data + size;
    clist_reset_states(&cdev->writer);

    // The writer's state.
    cdev->permanent_error = 0;
    cdev->ymin = cdev->ymax = -1;
    // Only the hash table is cleared; the tile cache behind it was set up by the two init calls
    // above.
    std::memset(data, 0, tg.table_bytes);
    cdev->writer.band_range_min = 0;
    cdev->writer.band_range_max = cdev->nbands - 1;
    cdev->writer.cmd_block_serial = 0;
    cdev->writer.error_code = 0;
    // Bytes for one bit per band, rounded up to a multiple of 8: 10 bands take 8 bytes and 65
    // bands take 16.
    cdev->tile_band_mask_size = static_cast<std::uint32_t>(((cdev->nbands + 63) >> 3) & ~7);
    cdev->tile = kx_strip_bitmap{};
    cdev->tile_depth = 0;
    // A lowest band above the highest one is an empty range: no band knows the current tile yet.
    cdev->tile_known_min = cdev->nbands;
    cdev->tile_known_max = -1;
    cdev->imager_state = clist_imager_state_initial();
    std::memset(cdev->dash_pattern, 0, sizeof cdev->dash_pattern);
    cdev->last_clip_path = nullptr;
    cdev->clip_path_id = 0;
    cdev->color_space_flags = 0;
    cdev->color_space_id = 0;
    cdev->device_halftone_id = 0;
    std::memset(cdev->transfer_ids, 0, sizeof cdev->transfer_ids);
    cdev->black_generation_id = 0;
    cdev->undercolor_removal_id = 0;
    cdev->image_enum_id = 0;
    cdev->cropping_min = cdev->save_cropping_min = 0;
    cdev->cropping_max = cdev->save_cropping_max = dev->height;
    while (cdev->cropping_stack) clist_writer_pop_cropping(cdev);
    cdev->cropping_level = 0;
    cdev->cropping_saved = 0;
    cdev->wide_groups = 0;
    cdev->mask_id_count = cdev->mask_id = 0;
    const kx_device_color_info& ci = dev->color_info;
    cdev->clist_color_info.num_components = ci.num_components;
    cdev->clist_color_info.polarity = ci.polarity;
    cdev->clist_color_info.depth = ci.depth;
    cdev->clist_color_info.max_gray = ci.max_gray;
    cdev->clist_color_info.max_color = ci.max_color;
    std::memcpy(cdev->clist_color_info.comp_shift, ci.comp_shift, sizeof ci.comp_shift);
    std::memcpy(cdev->clist_color_info.comp_bits, ci.comp_bits, sizeof ci.comp_bits);
    // Entries gathered for an earlier page are dropped, so that a new page's table lists only the
    // profiles recorded for it.
    clist_icc_freetable(cdev->icc_table, bandlist_mem(cdev));
    cdev->icc_table = nullptr;
    cdev->icc_cache_cl = nullptr;
    return 0;
}

// A reset plus a fresh start for error recovery. clist_VMerror_recover_flush calls clist_reset
// directly, so these counters are left alone there.
int clist_init(kx_device* dev) {
    kx_device_clist* cdev = clist_dev(dev);
    const int code = clist_reset(dev);
    if (code >= 0) {
        cdev->image_enum_id = 0;
        cdev->writer.error_is_retryable = 0;
        cdev->driver_call_nesting = 0;
        cdev->writer.ignore_lo_mem_warnings = 0;
    }
    return code;
}

// Stores the first row of the band that holds y and returns its number of rows. With 300 rows in
// bands of 64, row 130 gives start 128 and 64 rows, while row 299 gives start 256 and the 44 rows
// left. A negative y is taken as the first band.
int clist_get_band(kx_device* dev, int y, int* band_start) {
    kx_device_clist* cdev = clist_dev(dev);
    const int band_height = cdev->page_info.band_params.BandHeight;
    const int height = dev->height;
    int start = 0;
    if (y >= 0 && band_height > 0) start = std::min(y, height) / band_height * band_height;
    *band_start = start;
    return std::min(band_height, height - start);
}

// ---- Band files ----------------------------------------------------------------------

void clist_init_io_procs(kx_device_clist* cdev, bool) {
    // No disk band files exist: the in-memory ones serve every band list.
    cdev->page_info.io_procs = &clist_io_procs_memory;
    sync_writer_files(cdev);
}

// An end position of 0 means "not recorded": clist_read_icctable then searches the whole block
// file. clist_end_page fills these fields again.
void clist_reset_page(kx_device_clist* cdev) {
    cdev->page_info.bfile_end_pos = 0;
    cdev->page_info.scan_lines_per_colors_used = 0;
    std::memset(cdev->page_info.color_usage_array, 0, sizeof cdev->page_info.color_usage_array);
}

int clist_reinit_output_file(kx_device* dev) {
    kx_device_clist* cdev = clist_dev(dev);
    // Memory warnings serve a band list that can free memory by giving up pages; without such a
    // procedure there is nothing to set.
    if (!cdev->free_up_bandlist_memory) return 0;
    const clist_io_procs_t* io = cdev->page_info.io_procs;
    int code = 0;
    // Headroom for nbands + 2 block records, 12 of them for 10 bands. The command file below gets
    // a full command buffer plus three bytes per band and three more, which is 33 extra bytes for
    // 10 bands.
    if (cdev->page_info.bfile)
        code = io->set_memory_warning(cdev->page_info.bfile,
                                      static_cast<std::int64_t>(cdev->nbands + 2) * band_block_record_size);
    if (code >= 0 && cdev->page_info.cfile)
        code = io->set_memory_warning(cdev->page_info.cfile,
                                      (cdev->writer.cend - cdev->writer.cbuf) + 3 * std::int64_t{cdev->nbands} + 3);
    return code;
}

// Each pointer is cleared after its file is closed, so a second call does nothing. The writer's
// copies are not touched here; clist_close_output_file updates them.
int clist_close_page_info(kx_clist_page_info* ppi) {
    if (ppi->cfile) {
        ppi->io_procs->fclose(ppi->cfile, ppi->cfname, true);
        ppi->cfile = nullptr;
    }
    if (ppi->bfile) {
        ppi->io_procs->fclose(ppi->bfile, ppi->bfname, true);
        ppi->bfile = nullptr;
    }
    return 0;
}

int clist_close_output_file(kx_device* dev) {
    kx_device_clist* cdev = clist_dev(dev);
    const int code = clist_close_page_info(&cdev->page_info);
    sync_writer_files(cdev);
    return code;
}

int clist_open_output_file(kx_device* dev) {
    kx_device_clist* cdev = clist_dev(dev);
    // A band list whose files are managed elsewhere keeps them as they are, and also skips the
    // initialisation below.
    if (cdev->do_not_open_or_close_bandfiles) return 0;
    // Cleared before anything can fail, so the error path below closes only files opened in this
    // call.
    cdev->page_info.cfile = cdev->page_info.bfile = nullptr;
    sync_writer_files(cdev);
    int code = clist_init(dev);
    if (code < 0) return code;
    cdev->page_info.cfname[0] = 0;
    cdev->page_info.bfname[0] = 0;
    clist_reset_page(cdev);
    const clist_io_procs_t* io = cdev->page_info.io_procs;
    kq_memory_t* mem = bandlist_mem(cdev);
    code = io->fopen(cdev->page_info.cfname, "w+", &cdev->page_info.cfile, mem, mem, true);
    if (code >= 0) code = io->fopen(cdev->page_info.bfname, "w+", &cdev->page_info.bfile, mem, mem, false);
    // Done even when an open failed, so the writer never keeps pointers from before.
    sync_writer_files(cdev);
    if (code >= 0) code = clist_reinit_output_file(dev);
    if (code < 0) {
        // If the second open or the memory warning fails, the file already open is closed again,
        // and the error is made permanent so that recording cannot go on without files.
        clist_close_output_file(dev);
        cdev->permanent_error = code;
        cdev->writer.error_is_retryable = 0;
    }
    return code;
}

// ---- Open, close, page header ---------------------------------------------------------

int clist_put_current_params(kx_device_clist* cdev) {
    // Records the target's parameters in the command stream: the target writes them into a list,
    // the list is switched to reading, and cmd_put_params encodes it. The list is released whether
    // or not that worked.
    if (cdev->permanent_error) return cdev->permanent_error;
    kx_device* target = cdev->target;
    kq_c_param_list list;
    kq_c_param_list_write(&list, cdev->memory);
    int code = target->procs.get_params ? target->procs.get_params(target, &list) : 0;
    if (code >= 0) {
        kq_c_param_list_read(&list);
        code = cmd_put_params(&cdev->writer, &list);
    }
    kq_c_param_list_release(&list);
    return code;
}

// Parameters are put at the head of the page only when passing them through is disabled, since
// playback then has no other source for them in the band list.
int clist_emit_page_header(kx_device* dev) {
    kx_device_clist* cdev = clist_dev(dev);
    int code = 0;
    if (cdev->disable_mask & clist_disable_pass_thru_params) {
        // Tries again as long as clist_VMerror_recover frees memory. That function returns zero or
        // more when another try makes sense and a negative code otherwise, and the negative code
        // then becomes the permanent error.
        do {
            code = clist_put_current_params(cdev);
        } while (code < 0 && (code = clist_VMerror_recover(cdev, code)) >= 0);
        cdev->permanent_error = code < 0 ? code : 0;
        if (code < 0) cdev->writer.error_is_retryable = 0;
    }
    return code;
}

int clist_open(kx_device* dev) {
    kx_device_clist* cdev = clist_dev(dev);
    const int save_is_open = dev->is_open;
    cdev->permanent_error = 0;
    // The device counts as closed while it is being set up. The old value comes back only on
    // success, so a failed open leaves it closed.
    dev->is_open = 0;
    // clist_open_output_file runs the same initialisation, but returns early when the band files
    // are kept; this call makes sure the geometry exists in that case as well.
    int code = clist_init(dev);
    if (code >= 0) code = clist_open_output_file(dev);
    if (code >= 0) code = clist_emit_page_header(dev);
    if (code >= 0) dev->is_open = save_is_open;
    return code;
}

int clist_close(kx_device* dev) {
    kx_device_clist* cdev = clist_dev(dev);
    // Render threads and the reading device use the band files, so they have to go before the
    // files are closed.
    clist_teardown_render_threads(dev);   // a page left unfinished
    clist_release_read_device(cdev);
    if (cdev->do_not_open_or_close_bandfiles) return 0;
    clist_close_output_file(dev);
    clist_icc_freetable(cdev->icc_table, bandlist_mem(cdev));
    cdev->icc_table = nullptr;
    while (cdev->cropping_stack) clist_writer_pop_cropping(cdev);
    return 0;
}

int clist_output_page(kx_device*, int, int) { return kq_error_Fatal; }

// ---- End of page, next page ---------------------------------------------------------------

void clist_compute_colors_used(kx_device_clist* cdev) {
    // Band colour usage is kept in a table of fixed length, so neighbouring bands share an entry
    // when there are more bands than entries; one band too many already makes it two bands per
    // entry. scan_lines_per_colors_used tells a reader how many rows an entry covers.
    const int nbands = cdev->nbands;
    const int bands_per = (nbands + clist_color_usage_entries - 1) / clist_color_usage_entries;
    std::memset(cdev->page_info.color_usage_array, 0, sizeof cdev->page_info.color_usage_array);
    if (bands_per == 0) return;
    cdev->page_info.scan_lines_per_colors_used = bands_per * cdev->page_info.band_params.BandHeight;
    for (int band = 0; band < nbands; ++band) {
        kx_colors_used_t& entry = cdev->page_info.color_usage_array[band / bands_per];
        // An entry is the union of its bands: an ink used in one of them counts as used for the
        // whole entry.
        entry.or_bits |= cdev->writer.states[band].colors_used.color_bits;
        entry.slow_rop |= cdev->writer.states[band].colors_used.slow_rop;
    }
}

// The order is fixed: the remaining commands, then the ICC table, then the closing record, and
// last the end position of the block file. The table has to be written while records can still be
// added, as clist_read_icctable finds it through a block record of its own.
int clist_end_page(kx_device_clist* cdev) {
    int code = cmd_write_buffer(&cdev->writer, band_op_end_page);
    if (cdev->icc_table) {
        if (code >= 0) {
            const int icode = clist_icc_writetable(cdev);
            if (icode < 0) code = icode;
        }
        // The writer's table is released whether or not it could be written; readers load their
        // own from the file.
        clist_icc_freetable(cdev->icc_table, bandlist_mem(cdev));
        cdev->icc_table = nullptr;
    }
    if (code >= 0) {
        const int ccode = cmd_write_closing_record(&cdev->writer);
        if (ccode < 0) {
            code = ccode;
        } else {
            clist_compute_colors_used(cdev);
            cdev->page_info.bfile_end_pos = cdev->page_info.io_procs->ftell(cdev->page_info.bfile);
        }
    }
    const clist_io_procs_t* io = cdev->page_info.io_procs;
    // The page is finished, so the headroom set by clist_reinit_output_file is given back, on
    // failure as well.
    if (io && cdev->page_info.bfile) io->set_memory_warning(cdev->page_info.bfile, 0);
    if (io && cdev->page_info.cfile) io->set_memory_warning(cdev->page_info.cfile, 0);
    if (code < 0) {
        // The page cannot be played back: output_page must report it.
        cdev->permanent_error = code;
        cdev->writer.error_is_retryable = 0;
        return code;
    }
    return 0;
}

int clist_finish_page(kx_device* dev, bool flush) {
    kx_device_clist* cdev = clist_dev(dev);
    // Threads and the reading device may still be using the page's files and tables, so they are
    // stopped before anything below is released or rewound.
    clist_teardown_render_threads(dev);
    kq_memory_t* mem = bandlist_mem(cdev);
    clist_release_read_device(cdev);
    if (!clist_is_writing(cdev)) {
        kx_clist_reader_free_band_complexity_array(cdev);
        clist_icc_freetable(cdev->icc_table, mem);
        cdev->icc_table = nullptr;
        // clist_init further down sets this pointer to null without releasing it, so the reader's
        // reference has to be given up here.
        rc_decrement(cdev->icc_cache_cl, "clist_finish_page");
        cdev->icc_cache_cl = nullptr;
    }
    clist_release_kept_halftone(cdev);
    const clist_io_procs_t* io = cdev->page_info.io_procs;
    // With flush set, the recorded page is given up: both files are rewound and the page's usage
    // data cleared.
    if (flush) {
        if (cdev->page_info.cfile) io->rewind(cdev->page_info.cfile, true, cdev->page_info.cfname);
        if (cdev->page_info.bfile) io->rewind(cdev->page_info.bfile, true, cdev->page_info.bfname);
        clist_reset_page(cdev);
    } else {
        if (cdev->page_info.cfile) io->fseek(cdev->page_info.cfile, 0, 0, cdev->page_info.cfname);
        if (cdev->page_info.bfile) io->fseek(cdev->page_info.bfile, 0, 0, cdev->page_info.bfname);
    }
    int code = clist_init(dev);
    if (code >= 0) code = clist_reinit_output_file(dev);
    if (code >= 0) code = clist_emit_page_header(dev);
    return code;
}

// ---- Memory recovery -------------------------------------------------------------------

int clist_VMerror_recover(kx_device_clist* cdev, int old_error_code) {
    // Helps only when memory ran out, a procedure to free some exists and the failing step may be
    // repeated; in other cases the original error comes back unchanged.
    if (!cdev->free_up_bandlist_memory || !cdev->writer.error_is_retryable || old_error_code != kq_error_vmerror)
        return old_error_code;
    for (;;) {
        // Frees memory step by step until the headroom for the band files can be set again. A
        // result of zero or more tells the caller to repeat its step; even 0 pages left is a
        // success if the headroom was obtained. With nothing left to free, the memory error
        // stands.
        const int pages_remain = cdev->free_up_bandlist_memory(cdev, false);
        if (pages_remain < 0) return pages_remain;
        if (clist_reinit_output_file(cdev) >= 0) return pages_remain;
        if (pages_remain == 0) return kq_error_vmerror;
    }
}

// The stronger form of recovery: it passes true to the release procedure, then sets up the band
// list and its files from the beginning. It does not look at error_is_retryable.
int clist_VMerror_recover_flush(kx_device_clist* cdev, int old_error_code) {
    if (!cdev->free_up_bandlist_memory || old_error_code != kq_error_vmerror) return old_error_code;
    const int free_code = cdev->free_up_bandlist_memory(cdev, true);
    // Files the release procedure did not take over would be lost when new
    // ones are opened: they are closed first.
    if (!cdev->do_not_open_or_close_bandfiles) clist_close_output_file(cdev);
    // Called here as well as inside clist_open_output_file, because that function does nothing
    // when the band files are kept.
    int code = clist_reset(cdev);
    if (code >= 0) code = clist_open_output_file(cdev);
    // The new list starts without the parameters recorded before, so they are written again where
    // they cannot be passed through.
    if (code >= 0 && (cdev->disable_mask & clist_disable_pass_thru_params)) code = clist_put_current_params(cdev);
    if (code < 0) {
        cdev->permanent_error = code;
        cdev->writer.error_is_retryable = 0;
        return code;
    }
    // The band list is usable again at this point, but if the release procedure failed, the caller
    // still gets the original error.
    return free_code < 0 ? old_error_code : 0;
}

// ---- ICC table ---------------------------------------------------------------------------

int clist_icc_searchtable(kx_device_clist* cdev, std::uint64_t hash) {
    if (!cdev->icc_table) return 0;
    for (const clist_icctable_entry* e = cdev->icc_table->head; e; e = e->next)
        if (e->hash == hash) return 1;
    return 0;
}

int clist_icc_addentry(kx_device_clist* cdev, std::uint64_t hash_in, kqicc_profile* profile) {
    std::uint64_t hash = hash_in;
    // The caller's hash counts only for a profile whose hash is already valid. Otherwise it is
    // computed from the profile's data and stored in the profile, so this work is done once.
    if (!profile->hash_valid) {
        kqicc_get_icc_buff_hash(profile->data, &hash, profile->data ? unsigned(profile->data_size) : 0);
        profile->hash = hash;
        profile->hash_valid = 1;
    }
    // A profile used many times on a page is listed, and later written, just once.
    if (clist_icc_searchtable(cdev, hash)) return 0;
    kq_memory_t* mem = bandlist_mem(cdev);
    // The entry is allocated before the table. If the table then fails, the entry is freed again
    // and the device is left as it was.
    auto* entry = kq_alloc_struct_object<clist_icctable_entry>(mem, &st_clist_icctable_entry, "clist_icc_addentry");
    if (!entry) return kq_rethrow(kq_error_vmerror, "insufficient memory to allocate entry in icc table");
    if (!cdev->icc_table) {
        auto* table = kq_alloc_struct_object<clist_icctable>(mem, &st_clist_icctable, "clist_icc_addentry");
        if (!table) {
            kq_free_object(mem, entry, "clist_icc_addentry");
            return kq_rethrow(kq_error_vmerror, "insufficient memory to allocate icc table");
        }
        table->memory = mem;
        cdev->icc_table = table;
    }
    entry->hash = hash;
    // Position and size stay at -1 until clist_icc_writetable has put the profile into the command
    // file.
    entry->position = -1;
    entry->size = -1;
    entry->icc_profile = profile;
    // The entry holds its own reference, so the profile lives until it is written, even if the
    // graphics state drops it earlier.
    rc_increment(profile);
    clist_icctable* t = cdev->icc_table;
    // Appending at the end keeps the entries in the order in which the profiles were first used.
    if (t->final)
        t->final->next = entry;
    else
        t->head = entry;
    t->final = entry;
    ++t->tablesize;
    return 0;
}

// Writes the fixed-size header and then the profile's data at the current end of writing. It
// returns where the header starts and stores the combined length; a profile without data takes up
// the header alone.
std::int64_t clist_icc_addprofile(kx_device_clist* cdev, kqicc_profile* profile, std::int64_t* size) {
    const clist_io_procs_t* io = cdev->page_info.io_procs;
    clist_file_ptr cfile = cdev->page_info.cfile;
    if (!io || !cfile) return kq_error_ioerror;
    const std::int64_t position = io->ftell(cfile);
    kqicc_serialized_profile header;
    kqicc_profile_serialize(&header, profile);
    std::int64_t written = io->fwrite_chars(&header, sizeof header, cfile);
    if (profile->data && profile->data_size > 0) written += io->fwrite_chars(profile->data, profile->data_size, cfile);
    *size = written;
    return position;
}

int clist_icc_writetable(kx_device_clist* cdev) {
    clist_icctable* table = cdev->icc_table;
    if (!table) return 0;
    // The profiles go first, because the table that follows has to contain their positions and
    // sizes.
    for (clist_icctable_entry* e = table->head; e; e = e->next) {
        if (e->icc_profile) {
            std::int64_t size = 0;
            const std::int64_t position = clist_icc_addprofile(cdev, e->icc_profile, &size);
            if (position < 0) return static_cast<int>(position);
            e->position = position;
            e->size = size;
            // Once written, the profile is no longer needed by the table; hash, position and size
            // are enough to find it again.
            rc_decrement(e->icc_profile, "clist_icc_writetable");
            e->icc_profile = nullptr;
        }
    }
    const auto count = static_cast<std::uint32_t>(table->tablesize);
    const std::uint64_t image_size = cmd_icc_table_size(count);
    kq_memory_t* mem = bandlist_mem(cdev);
    // The allocator takes a 32-bit size, so both the image and the combined size are checked
    // before they are narrowed.
    if (image_size > 0xffffffffu) return kq_rethrow(kq_error_vmerror, "insufficient memory for icc table buffer");
    // The image, then (8-aligned) the entries it is made from.
    const std::uint64_t entries_at = (image_size + 7) & ~std::uint64_t{7};
    const std::uint64_t total = entries_at + std::uint64_t{count} * sizeof(cmd_icc_table_entry);
    if (total > 0xffffffffu) return kq_rethrow(kq_error_vmerror, "insufficient memory for icc table buffer");
    auto* image = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, static_cast<std::uint32_t>(total), "clist_icc_writetable"));
    if (!image) return kq_rethrow(kq_error_vmerror, "insufficient memory for icc table buffer");
    auto* entries = reinterpret_cast<cmd_icc_table_entry*>(image + entries_at);
    std::uint32_t i = 0;
    for (const clist_icctable_entry* e = table->head; e && i < count; e = e->next, ++i)
        entries[i] = cmd_icc_table_entry{e->hash, e->position, e->size};
    cmd_put_icc_table(entries, count, image);
    // Just the image is written to the file; the entries behind it are working space.
    const int code = cmd_write_icctable(&cdev->writer, image, static_cast<std::uint32_t>(image_size));
    kq_free_object(mem, image, "clist_icc_writetable");
    return code < 0 ? code : 0;
}

void clist_icc_freetable(clist_icctable* table, kq_memory_t* memory) {
    if (!table) return;
    // A table remembers the memory it came from, and the argument is used only when it does not.
    kq_memory_t* mem = table->memory ? table->memory : memory;
    for (clist_icctable_entry* e = table->head; e;) {
        // The link is read before the entry that holds it is freed.
        clist_icctable_entry* next = e->next;
        rc_decrement(e->icc_profile, "clist_icc_freetable");
        kq_free_object(mem, e, "clist_icc_freetable");
        e = next;
    }
    kq_free_object(mem, table, "clist_icc_freetable");
}

int clist_read_icctable(kx_device_clist* cdev) {
    // Loads the table once and keeps it. The result is 1 when a table is present, 0 when the page
    // has none, and negative on a read or memory error.
    if (cdev->icc_table) return 1;
    const clist_io_procs_t* io = cdev->page_info.io_procs;
    if (!io || !cdev->page_info.cfile || !cdev->page_info.bfile) return kq_error_ioerror;
    // The ICC-table record is the one whose band is the band count.
    const std::int64_t bsize = clist_data_size(cdev, 0);
    if (bsize < 0) return static_cast<int>(bsize);
    // Records behind the recorded end of the page are not looked at; without a recorded end the
    // whole file is searched.
    const std::int64_t end = cdev->page_info.bfile_end_pos > 0 ? std::min(cdev->page_info.bfile_end_pos, bsize) : bsize;
    band_block_record record{};
    bool found = false;
    for (std::int64_t pos = 0; pos + band_block_record_size <= end; pos += band_block_record_size) {
        std::uint8_t bytes[band_block_record_size];
        if (clist_get_data(cdev, 0, pos, bytes, band_block_record_size) != band_block_record_size)
            return kq_error_ioerror;
        cmd_get_block_record(bytes, &record);
        // Real bands run from 0 to nbands - 1, so a record for band nbands cannot belong to one.
        if (record.band_min == cdev->nbands && record.band_max == cdev->nbands) {
            found = true;
            break;
        }
    }
    if (!found) return 0;
    const std::int64_t csize = clist_data_size(cdev, 1);
    if (csize < 0) return static_cast<int>(csize);
    std::uint8_t count_bytes[4];
    // The position comes from the file, so it is checked against the size of the command file
    // before the four count bytes are read.
    if (record.position < 0 || record.position + 4 > csize ||
        clist_get_data(cdev, 1, record.position, count_bytes, 4) != 4)
        return kq_error_ioerror;
    std::int32_t count = 0;
    std::memcpy(&count, count_bytes, 4);
    if (count < 0) return kq_error_ioerror;
    const std::uint64_t table_size = cmd_icc_table_size(static_cast<std::uint32_t>(count));
    // The count is also file data. The table it implies must fit in the rest of the file before
    // memory is asked for, so a wrong count cannot cause a huge allocation.
    if (table_size > static_cast<std::uint64_t>(csize - record.position) || table_size > 0xffffffffu)
        return kq_error_ioerror;
    kq_memory_t* mem = bandlist_mem(cdev);
    auto* image = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, static_cast<std::uint32_t>(table_size), "clist_read_icctable"));
    if (!image) return kq_error_vmerror;
    int code = 0;
    // The whole image must have been read, and the count decoded from it has to agree with the one
    // read first.
    if (clist_get_data(cdev, 1, record.position, image, static_cast<std::int64_t>(table_size)) !=
            static_cast<std::int64_t>(table_size) ||
        cmd_get_icc_table_count(image, image + table_size) != count)
        code = kq_error_ioerror;
    clist_icctable* table = nullptr;
    if (code >= 0) {
        table = kq_alloc_struct_object<clist_icctable>(mem, &st_clist_icctable, "clist_read_icctable");
        if (!table) code = kq_error_vmerror;
    }
    if (table) {
        table->memory = mem;
        for (int i = 0; i < count && code >= 0; ++i) {
            auto* e = kq_alloc_struct_object<clist_icctable_entry>(mem, &st_clist_icctable_entry, "clist_read_icctable");
            if (!e) {
                code = kq_error_vmerror;
                break;
            }
            cmd_icc_table_entry te{};
            cmd_get_icc_table_entry(image, static_cast<std::uint32_t>(i), &te);
            e->hash = te.hash;
            e->position = te.position;
            e->size = te.size;
            if (table->final)
                table->final->next = e;
            else
                table->head = e;
            table->final = e;
            ++table->tablesize;
        }
        // A table that could only be built in part is freed, so the device never gets an
        // incomplete one.
        if (code < 0) {
            clist_icc_freetable(table, mem);
            table = nullptr;
        }
    }
    kq_free_object(mem, image, "clist_read_icctable");
    if (code < 0) return code;
    cdev->icc_table = table;
    return 1;
}

// The profile functions of the band-list form (declared with the ICC manager).

std::int64_t kqicc_search_icc_table(clist_icctable* table, std::uint64_t hash, std::int64_t* size_out) {
    // Returns the file position of the profile and stores its size, header included. A miss, or a
    // null table, gives -1 and size 0.
    if (table) {
        for (const clist_icctable_entry* e = table->head; e; e = e->next) {
            if (e->hash == hash) {
                *size_out = e->size;
                return e->position;
            }
        }
    }
    *size_out = 0;
    return -1;
}

kqicc_profile* kqicc_read_serial_icc(kx_device* band_device, std::uint64_t hash) {
    auto* cdev = clist_dev(band_device);
    // Both "no table" and an error end in a null profile here, so the caller cannot tell them
    // apart.
    if (clist_read_icctable(cdev) <= 0) return nullptr;
    std::int64_t size = 0;
    const std::int64_t position = kqicc_search_icc_table(cdev->icc_table, hash, &size);
    // A stored item shorter than the header cannot be a profile.
    if (position < 0 || size < static_cast<std::int64_t>(sizeof(kqicc_serialized_profile))) return nullptr;
    kqicc_serialized_profile header;
    if (clist_get_data(cdev, 1, position, reinterpret_cast<std::uint8_t*>(&header), sizeof header) !=
        static_cast<std::int64_t>(sizeof header))
        return nullptr;
    kqicc_profile* profile = kqicc_profile_from_serial(&header, band_device->memory);
    // Only the header has been read so far. The band device is remembered so that
    // kqicc_get_profile_handle_clist can fetch the data when it is first needed.
    if (profile) profile->band_device = band_device;
    return profile;
}

void* kqicc_get_profile_handle_clist(kqicc_profile* profile, kq_memory_t*) {
    if (!profile->band_device) return nullptr;
    auto* cdev = clist_dev(profile->band_device);
    if (clist_read_icctable(cdev) <= 0) return nullptr;
    std::int64_t size = 0;
    const std::int64_t position = kqicc_search_icc_table(cdev->icc_table, profile->hash, &size);
    // The stored size covers header and data, so the header is taken off. On a miss the size is 0
    // and the result negative, which the next check turns away; its upper limit keeps the later
    // conversion to int in range.
    const std::int64_t data_size = size - static_cast<std::int64_t>(sizeof(kqicc_serialized_profile));
    if (position < 0 || data_size <= 0 || data_size > 0x7ffffffe) return nullptr;
    // The data is freed with the profile, so it lives in the profile's memory.
    kq_memory_t* mem = profile->memory;
    auto* buffer = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, static_cast<std::uint32_t>(data_size),
                                                             "kqicc_get_profile_handle_clist"));
    if (!buffer) return nullptr;
    if (clist_get_data(cdev, 1, position + static_cast<std::int64_t>(sizeof(kqicc_serialized_profile)), buffer,
                       data_size) != data_size) {
        kq_free_object(mem, buffer, "kqicc_get_profile_handle_clist");
        return nullptr;
    }
    std::uint8_t* expected = nullptr;
    // Several threads may load the same profile at once. The first to store its buffer wins; a
    // later one frees its own copy and goes on with the stored buffer, which the failed exchange
    // has left in expected.
    if (!__atomic_compare_exchange_n(&profile->data, &expected, buffer, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        kq_free_object(mem, buffer, "kqicc_get_profile_handle_clist");
        buffer = expected;
    }
    return kqicc_get_profile_handle_buffer(buffer, static_cast<int>(data_size));
}

// ---- Cropping stack -------------------------------------------------------------------------

int clist_writer_push_no_cropping(kx_device_clist* cdev) {
    // Saves the current range without narrowing it; clist_writer_push_cropping does the narrowing
    // on top of this. If memory runs out, nothing has changed.
    auto* buf = kq_alloc_struct_object<clist_writer_cropping_buffer>(
        bandlist_mem(cdev), &st_clist_writer_cropping_buffer, "clist_writer_transparency_push");
    if (!buf) return kq_error_vmerror;
    buf->cropping_min = cdev->cropping_min;
    buf->cropping_max = cdev->cropping_max;
    buf->save_cropping_min = cdev->save_cropping_min;
    buf->save_cropping_max = cdev->save_cropping_max;
    // The count of wide groups belongs to one level: the outer count is put aside and the new
    // level starts from 0, so ends of groups are matched within their own level.
    buf->wide_groups = cdev->wide_groups;
    cdev->wide_groups = 0;
    buf->next = cdev->cropping_stack;
    cdev->cropping_stack = buf;
    ++cdev->cropping_level;
    return 0;
}

int clist_writer_push_cropping(kx_device_clist* cdev, int ry, int rheight) {
    const int code = clist_writer_push_no_cropping(cdev);
    if (code < 0) return code;
    // The new range is the overlap with the outer one: rows 64 to 256 inside 0 to 640 give 64 to
    // 256. If the two do not meet, the minimum ends up at or above the maximum, which is an empty
    // range.
    cdev->cropping_min = std::max(cdev->cropping_min, ry);
    // Added in 64 bits, so that a large row count cannot overflow.
    const std::int64_t bottom = static_cast<std::int64_t>(ry) + rheight;
    cdev->cropping_max = static_cast<std::int32_t>(std::min<std::int64_t>(cdev->cropping_max, bottom));
    return 0;
}

int clist_writer_pop_cropping(kx_device_clist* cdev) {
    clist_writer_cropping_buffer* buf = cdev->cropping_stack;
    // An end without a start is reported as an error and leaves the range as it is.
    if (!buf) return kq_error_unregistered;
    cdev->cropping_min = buf->cropping_min;
    cdev->cropping_max = buf->cropping_max;
    cdev->save_cropping_min = buf->save_cropping_min;
    cdev->save_cropping_max = buf->save_cropping_max;
    cdev->wide_groups = buf->wide_groups;
    // The entry is unlinked before it is freed, so the stack never points to released memory.
    cdev->cropping_stack = buf->next;
    --cdev->cropping_level;
    kq_free_object(bandlist_mem(cdev), buf, "clist_writer_transparency_pop");
    return 0;
}

// Groups that were started but not ended leave entries behind; this reports them as an error.
int clist_writer_check_empty_cropping_stack(kx_device_clist* cdev) {
    return cdev->cropping_stack ? kq_error_unregistered : 0;
}

// ---- Raw access ---------------------------------------------------------------------------

std::int64_t clist_data_size(const kx_device_clist* cdev, int which) {
    const clist_io_procs_t* io = cdev->page_info.io_procs;
    clist_file_ptr f = file_of(cdev, which);
    const char* fname = which ? cdev->page_info.cfname : cdev->page_info.bfname;
    // Finds the size by seeking to the end, so it moves the file position. clist_get_data seeks
    // for itself and is not affected.
    if (!io || !f || io->fseek(f, 0, 2, fname) != 0) return kq_error_unregistered;
    return io->ftell(f);
}

std::int64_t clist_get_data(const kx_device_clist* cdev, int which, std::int64_t offset, std::uint8_t* buf,
                            std::int64_t length) {
    const clist_io_procs_t* io = cdev->page_info.io_procs;
    clist_file_ptr f = file_of(cdev, which);
    const char* fname = which ? cdev->page_info.cfname : cdev->page_info.bfname;
    // The result is the number of bytes read, which can be less than asked for, so callers compare
    // it with the length they wanted.
    if (!io || !f || io->fseek(f, offset, 0, fname) != 0) return kq_error_unregistered;
    return io->fread_chars(buf, length, f);
}

std::int64_t clist_put_data(const kx_device_clist* cdev, int which, std::int64_t offset, const std::uint8_t* buf,
                            std::int64_t length) {
    const clist_io_procs_t* io = cdev->page_info.io_procs;
    clist_file_ptr f = file_of(cdev, which);
    // Writing is append-style: it never seeks, and an offset that is not the current position is
    // an error rather than a write to the wrong place.
    if (!io || !f || io->ftell(f) != offset) return kq_error_unregistered;
    return io->fwrite_chars(buf, length, f);
}

// ---- The printer's band list -----------------------------------------------------------------

int clist_open_band_list(kx_device_printer* pdev, std::uint8_t* buffer, std::uint32_t size,
                         const prn_space_params* space) {
    kx_device* dev = pdev;
    kx_device_clist* cdev = clist_dev(dev);
    clist_init_io_procs(cdev, true);
    cdev->data = buffer;
    cdev->data_size = size;
    cdev->target = dev;   // the printer itself; not counted
    // The printer's own band buffer procedures are handed over before clist_open, because
    // clist_reset uses them to measure how much memory a band takes.
    cdev->buf_procs = {pdev->printer_procs.create_buf_device, pdev->printer_procs.size_buf_device,
                       pdev->printer_procs.setup_buf_device, pdev->printer_procs.destroy_buf_device};
    cdev->band_params = {space->BandWidth, space->BandHeight, space->BandBufferSpace};
    cdev->do_not_open_or_close_bandfiles = pdev->bandlist_keep_files;
    cdev->bandlist_memory = pdev->bandlist_memory ? pdev->bandlist_memory : dev->memory->non_gc_memory;
    cdev->free_up_bandlist_memory = pdev->free_up_bandlist_memory;
    cdev->disable_mask = pdev->clist_disable_mask;
    cdev->page_uses_transparency = pdev->PageUsesTransparency;
    // Opened while the printer's own procedures are still installed. The page header asks the
    // target for its parameters, and the target is this same device. On failure the printer keeps
    // its own table.
    const int code = clist_open(dev);
    if (code < 0) return code;
    // The band list's target is the printer itself: what the band list
    // would forward to its target (parameters, colour mapping, matrices,
    // page device) stays the printer's own.  Forwarding it would call the
    // band list again, without end.
    const kx_device_procs own = dev->procs;
    dev->procs = kq_clist_device_procs;
    kx_device_procs& p = dev->procs;
    p.get_initial_matrix = own.get_initial_matrix;
    p.map_rgb_color = own.map_rgb_color;
    p.map_color_rgb = own.map_color_rgb;
    p.get_params = own.get_params;
    p.put_params = own.put_params;
    p.map_cmyk_color = own.map_cmyk_color;
    p.get_xfont_procs = own.get_xfont_procs;
    p.get_xfont_device = own.get_xfont_device;
    p.map_rgb_alpha_color = own.map_rgb_alpha_color;
    p.get_page_device = own.get_page_device;
    p.get_clipping_box = own.get_clipping_box;
    p.map_color_rgb_alpha = own.map_color_rgb_alpha;
    p.get_hardware_params = own.get_hardware_params;
    p.get_color_mapping_procs = own.get_color_mapping_procs;
    p.get_color_comp_index = own.get_color_comp_index;
    p.encode_color = own.encode_color;
    p.decode_color = own.decode_color;
    p.update_spot_equivalent_colors = own.update_spot_equivalent_colors;
    p.ret_devn_params = own.ret_devn_params;
    kx_device_fill_in_procs(dev);   // slots a printer not yet opened left empty
    return 0;
}

}  // namespace corvane
