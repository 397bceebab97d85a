// The band-list command buffer: per-band lists of command blocks in one
// buffer, flushed to the band files as runs with block records; and the
// state commands that only send what a band does not hold yet.
#include "base/clist/clist_cmd.h"

#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/geom/matrix.h"
#include "base/param/param_serialize.h"
#include "base/stream/filter_fax.h"
#include "base/stream/filter_rle.h"
#include "base/stream/stream.h"

namespace corvane {

// The colour fields start at kx_no_color_index so that the first real colour differs from the
// stored one and gets sent; cmd_put_color drops a colour equal to the stored one. The empty
// initialiser zeroes the remaining fields, which also leaves the band's command list empty.
const band_state cls_initial = [] {
    band_state s{};
    s.colors[0] = s.colors[1] = kx_no_color_index;
    s.saved_color.type = kx_dc_type_none;
    s.tile_colors[0] = s.tile_colors[1] = kx_no_color_index;
    s.lop = lop_default;
    s.lop_state = 0;
    s.clip_state = 0;
    s.known = 0x3fff;
    return s;
}();

// The plain and tile selectors share their opcodes. What separates them is the last field, which
// makes cmd_put_color write a band_op_tile_color byte in front of the colour command.
const clist_select_color_t clist_select_color0 = {band_op_color0, band_op_delta_color0, 0};
const clist_select_color_t clist_select_color1 = {band_op_color1, band_op_delta_color1, 0};
const clist_select_color_t clist_select_tile_color0 = {band_op_color0, band_op_delta_color0, 1};
const clist_select_color_t clist_select_tile_color1 = {band_op_color1, band_op_delta_color1, 1};

// Commands still in the buffer are dropped, not written, so whatever must reach the files has to
// be flushed before this call. The block serial number is left alone and goes on counting across
// resets.
void clist_reset_states(clist_writer* cldev) {
    for (int i = 0; i < cldev->nbands; ++i) cldev->states[i] = cls_initial;
    cldev->band_range_list = cmd_list{};
    cldev->ccl = nullptr;
    cldev->cnext = cldev->cbuf;
}

// ---- Room for commands ---------------------------------------------------------------

int cmd_check_written(const std::uint8_t* start, const std::uint8_t* end, std::uint32_t granted) {
    if (end - start == static_cast<std::ptrdiff_t>(granted)) return 0;
    eprintf_fault(kq_source_name(__FILE__), __LINE__, "band-list command of %ld bytes in room for %u\n",
                  static_cast<long>(end - start), granted);
    return kq_error_rangecheck;
}

// Hands out bytes at cnext and links them into the list, flushing the whole buffer first when they
// don't fit. Room is checked with cmd_headroom on top because a new block may cost up to 7 bytes
// of alignment and 24 bytes of cmd_prefix, 31 in all. The caller must fill exactly the bytes it
// asked for, as they already count in the block's size.
std::uint8_t* cmd_put_list_op(clist_writer* cldev, cmd_list* list, std::uint32_t size) {
    if (cldev->cend - cldev->cnext < static_cast<std::ptrdiff_t>(size) + cmd_headroom) {
        const int code = cmd_write_buffer(cldev, band_op_end_run);
        cldev->error_code = code;
        if (code < 0) {
            cldev->error_is_retryable = 0;
            return nullptr;
        }
        // The flush has already emptied every list by now; only the command being asked for got no
        // room. A caller must therefore leave its record of the band's state unchanged.
        if (code > 0) {
            // A low-memory warning of the band files: a memory release may cure it.
            if (!cldev->ignore_lo_mem_warnings) cldev->error_code = kq_error_vmerror;
            cldev->error_is_retryable = 1;
            return nullptr;
        }
        if (cldev->cend - cldev->cnext < static_cast<std::ptrdiff_t>(size) + cmd_headroom) {
            // Larger than the whole buffer: never a success, tolerance or not.
            cldev->error_code = kq_error_vmerror;
            cldev->error_is_retryable = 1;
            return nullptr;
        }
    }
    std::uint8_t* dp;
    // When this list also took the previous command, its tail block ends exactly at cnext, so the
    // block just grows and no new header is spent. After a flush ccl is null, which forces a new
    // block.
    if (cldev->ccl == list && list->tail) {
        list->tail->size += size;
        dp = cldev->cnext;
    } else {
        const std::ptrdiff_t used = cldev->cnext - cldev->cbuf;
        // The offset from cbuf is rounded up to a multiple of 8 for the header. With 13 bytes
        // used, the header starts at 16 and the command at 40. The rounding is relative, so cbuf
        // itself must be suitably aligned.
        auto* cp = reinterpret_cast<cmd_prefix*>(cldev->cbuf + ((used + 7) & ~std::ptrdiff_t{7}));
        cp->next = nullptr;
        cp->size = size;
        cp->pad_ = 0;
        cp->id = cldev->cmd_block_serial++;
        if (list->tail)
            list->tail->next = cp;
        else
            list->head = cp;
        list->tail = cp;
        cldev->ccl = list;
        dp = reinterpret_cast<std::uint8_t*>(cp + 1);
    }
    cldev->cnext = dp + size;
    return dp;
}

// Only one band range can be pending at a time. Band commands may follow range commands without a
// flush, because cmd_write_buffer writes the range list first; a range command after a band
// command needs the flush, or it would overtake that command in the file.
std::uint8_t* cmd_put_range_op(clist_writer* cldev, int first, int last, std::uint32_t size) {
    if (cldev->ccl &&
        (cldev->ccl != &cldev->band_range_list || first != cldev->band_range_min || last != cldev->band_range_max)) {
        // A change of list or range flushes first, which keeps the order of
        // every band's commands.
        const int code = cmd_write_buffer(cldev, band_op_end_run);
        cldev->error_code = code;
        if (code != 0) {
            cldev->error_code = code < 0 ? code : kq_error_vmerror;
            cldev->error_is_retryable = code < 0 ? 0 : 1;
            return nullptr;
        }
    }
    cldev->band_range_min = first;
    cldev->band_range_max = last;
    return cmd_put_list_op(cldev, &cldev->band_range_list, size);
}

// Nothing is reserved here: cnext does not advance, so the bytes still have to be requested
// through cmd_put_list_op. A positive warning from the flush stays in error_code and does not stop
// the call.
int cmd_get_buffer_space(clist_writer* cldev, band_state* /*pcls*/, std::uint32_t size) {
    if (cldev->cend - cldev->cnext < static_cast<std::ptrdiff_t>(size) + cmd_headroom) {
        const int code = cmd_write_buffer(cldev, band_op_end_run);
        cldev->error_code = code;
        if (code < 0) {
            cldev->error_is_retryable = 0;
            return code;
        }
    }
    return static_cast<int>(cldev->cend - cldev->cnext - cmd_headroom);
}

// ---- Flushing -------------------------------------------------------------------------

namespace {
// The write calls' own results are not looked at, so failures surface here. An error on the block
// file wins over one on the command file; with no error, the warnings of both are merged.
int file_codes(const clist_writer* cldev) {
    const int b = cldev->io_procs->ferror_code(cldev->bfile);
    const int c = cldev->io_procs->ferror_code(cldev->cfile);
    if (b < 0) return b;
    if (c < 0) return c;
    return b | c;
}

int write_record(clist_writer* cldev, const band_block_record& record) {
    std::uint8_t bytes[band_block_record_size];
    cmd_put_block_record(record, bytes);
    cldev->io_procs->fwrite_chars(bytes, band_block_record_size, cldev->bfile);
    return 0;
}
}  // namespace

// Writes one run: a block record to bfile, then the list's command bytes and the end byte to
// cfile. The cmd_prefix headers are skipped by writing from cp + 1.
int cmd_write_band(clist_writer* cldev, int band_min, int band_max, cmd_list* list,
                   const band_complexity* complexity, std::uint8_t end_byte) {
    // An empty list is skipped only for the ordinary end-of-run byte. With a different end byte,
    // even a band without commands gets a record and a run holding that single byte.
    if (!list->head && end_byte == band_op_end_run) return 0;
    if (!cldev->io_procs || !cldev->cfile || !cldev->bfile) return kq_error_ioerror;
    band_block_record record{};
    record.band_min = band_min;
    record.band_max = band_max;
    // Taken before any byte of the run is written, so the record points at the run's start.
    record.position = cldev->io_procs->ftell(cldev->cfile);
    clist_copy_band_complexity(&record.complexity, complexity);
    write_record(cldev, record);
    // A list is thousands of short runs (a command or a few each): they are
    // gathered into writes of some kilobytes, a write call costing more
    // than a short run's bytes.
    std::uint8_t gathered[4096];
    std::size_t held = 0;
    const auto flush = [&] {
        if (held) cldev->io_procs->fwrite_chars(gathered, static_cast<std::int64_t>(held), cldev->cfile);
        held = 0;
    };
    for (const cmd_prefix* cp = list->head; cp; cp = cp->next) {
        // With 4000 bytes held, a block of 200 does not fit in the remaining 96, so the held bytes
        // go out first and the block starts the array afresh.
        if (cp->size > sizeof gathered - held) {
            flush();
            // Blocks as large as the array go straight from the command buffer. The flush just
            // above keeps them behind the smaller blocks that came earlier.
            if (cp->size >= sizeof gathered) {
                cldev->io_procs->fwrite_chars(cp + 1, cp->size, cldev->cfile);
                continue;
            }
        }
        std::memcpy(gathered + held, cp + 1, cp->size);
        held += cp->size;
    }
    list->head = list->tail = nullptr;
    // Blocks can fill the array to the last byte, for example 4000 held plus 96, and the end byte
    // would then have no place.
    if (held == sizeof gathered) flush();
    gathered[held++] = end_byte;
    flush();
    return file_codes(cldev);
}

// Range commands go out before the bands' own lists, which is the order cmd_put_range_op relies
// on. The range run gets the plain end-of-run byte; end_byte applies to the per-band runs. The
// first error stops the writing, yet the buffer is emptied in either case, so a failed flush loses
// its commands.
int cmd_write_buffer(clist_writer* cldev, std::uint8_t end_byte) {
    int code = cmd_write_band(cldev, cldev->band_range_min, cldev->band_range_max, &cldev->band_range_list, nullptr,
                              band_op_end_run);
    int warnings = code;
    if (code >= 0) {
        for (int i = 0; i < cldev->nbands; ++i) {
            band_state* pcls = &cldev->states[i];
            code = cmd_write_band(cldev, i, i, &pcls->list, &pcls->complexity, end_byte);
            if (code < 0) break;
            warnings |= code;
        }
    }
    // Lists not written because of a failure are emptied all the same.
    cldev->band_range_list = cmd_list{};
    for (int i = 0; i < cldev->nbands; ++i) cldev->states[i].list = cmd_list{};
    // Every block lives in cbuf, so rewinding cnext invalidates all block pointers. That is why
    // the lists and ccl are cleared together with it.
    cldev->cnext = cldev->cbuf;
    cldev->ccl = nullptr;
    // A warning from an earlier band survives even when the last band was written without one.
    return code != 0 ? code : warnings;
}

// The table is filed under band number nbands, one past the last real index, so its record cannot
// be taken for a page band's. With size 0 only the record is written. Unlike a command run, the
// data gets no end byte.
int cmd_write_icctable(clist_writer* cldev, const std::uint8_t* image, std::uint32_t size) {
    if (!cldev->io_procs || !cldev->cfile || !cldev->bfile) return kq_error_ioerror;
    band_block_record record{};
    record.band_min = record.band_max = cldev->nbands;
    record.position = cldev->io_procs->ftell(cldev->cfile);
    write_record(cldev, record);
    if (size) cldev->io_procs->fwrite_chars(image, size, cldev->cfile);
    return file_codes(cldev);
}

// The position is the command file's current one, so the last flush has to come before this call;
// commands still in the buffer would land behind the closing record.
int cmd_write_closing_record(clist_writer* cldev) {
    if (!cldev->io_procs || !cldev->cfile || !cldev->bfile) return kq_error_ioerror;
    band_block_record record{};
    record.band_min = record.band_max = band_closing_band;
    record.position = cldev->io_procs->ftell(cldev->cfile);
    write_record(cldev, record);
    return file_codes(cldev);
}

// ---- State commands ----------------------------------------------------------------

int cmd_put_color(clist_writer* cldev, band_state* pcls, const clist_select_color_t* select, kx_color_index color,
                  kx_color_index* pcolor) {
    // A band that already holds the colour is sent nothing.
    if (color == *pcolor) return 0;
    const int n = cmd_color_bytes(cldev->depth);
    if (n > 8) return kq_error_rangecheck;
    // The size depends on the previous colour as well as the new one, since a delta form may be
    // chosen. *pcolor must therefore stay unchanged until the encoding below is done, and it is
    // updated only on success, so a failed call is sent again next time.
    const auto size = static_cast<std::uint32_t>(cmd_size_color(color, *pcolor, n) + (select->tile_color ? 1 : 0));
    std::uint8_t* dp = cmd_put_op(cldev, pcls, size);
    if (!dp) return cldev->error_code;
    std::uint8_t* p = dp;
    if (select->tile_color) *p++ = band_op_tile_color;
    p += cmd_encode_color(p, select->set_op, select->delta_op, color, *pcolor, n);
    const int code = cmd_check_written(dp, p, size);
    if (code < 0) return code;
    *pcolor = color;
    return 0;
}

// Tile colours are remembered apart from the plain colours, so setting one kind does not disturb
// the other. An error on the first colour leaves the second unsent.
int cmd_set_tile_colors(clist_writer* cldev, band_state* pcls, kx_color_index color0, kx_color_index color1) {
    int code = 0;
    if (color0 != pcls->tile_colors[0])
        code = cmd_put_color(cldev, pcls, &clist_select_tile_color0, color0, &pcls->tile_colors[0]);
    if (code >= 0 && color1 != pcls->tile_colors[1])
        code = cmd_put_color(cldev, pcls, &clist_select_tile_color1, color1, &pcls->tile_colors[1]);
    return code;
}

// The low six bits travel in the second byte and the rest as a variable-length number. For lop
// 0x1fc the second byte carries 0x3c and the number is 7. The OR needs the low six bits of
// band_misc_lop to be clear.
int cmd_set_lop(clist_writer* cldev, band_state* pcls, std::uint32_t lop) {
    const auto size = static_cast<std::uint32_t>(2 + cmd_size_w(lop >> 6));
    std::uint8_t* dp = cmd_put_op(cldev, pcls, size);
    if (!dp) return cldev->error_code;
    std::uint8_t* p = dp;
    *p++ = band_op_misc;
    *p++ = static_cast<std::uint8_t>(band_misc_lop | (lop & 0x3f));
    p = cmd_put_w(lop >> 6, p);
    const int code = cmd_check_written(dp, p, size);
    if (code < 0) return code;
    pcls->lop = lop;
    return 0;
}

int cmd_put_enable_lop(clist_writer* cldev, band_state* pcls, int enable) {
    std::uint8_t* dp = cmd_put_op(cldev, pcls, 1);
    if (!dp) return cldev->error_code;
    *dp = enable ? band_op_lop_on : band_op_lop_off;
    pcls->lop_state = static_cast<std::int16_t>(enable);
    return 0;
}

// The default operation is expressed by switching the enable off, so no value is sent and
// pcls->lop keeps the earlier one. For others the value goes before the enable, so the band never
// runs enabled with an outdated value. A lop_state of -1 matches neither test, and the enable is
// then left as it is.
int cmd_update_lop(clist_writer* cldev, band_state* pcls, std::uint32_t lop) {
    if (lop == lop_default) {
        if (pcls->lop_state == 1) return cmd_put_enable_lop(cldev, pcls, 0);
        return 0;
    }
    int code = cmd_set_lop(cldev, pcls, lop);
    if (code >= 0 && pcls->lop_state == 0) code = cmd_put_enable_lop(cldev, pcls, 1);
    return code;
}

int cmd_put_enable_clip(clist_writer* cldev, band_state* pcls, int enable) {
    std::uint8_t* dp = cmd_put_op(cldev, pcls, 1);
    if (!dp) return cldev->error_code;
    *dp = enable ? band_op_clip_on : band_op_clip_off;
    pcls->clip_state = static_cast<std::int16_t>(enable);
    return 0;
}

// Even with all_bands set, pcls must point to a real state, as the phase is stored there. Only
// that one band's record is updated.
int cmd_set_tile_phase_generic(clist_writer* cldev, band_state* pcls, int x, int y, bool all_bands) {
    // Sized from the values as written: a negative phase takes 5 bytes.
    const auto ux = static_cast<std::uint32_t>(x), uy = static_cast<std::uint32_t>(y);
    const auto size = static_cast<std::uint32_t>(1 + cmd_size_w(ux) + cmd_size_w(uy));
    std::uint8_t* dp = all_bands ? cmd_put_all_op(cldev, size) : cmd_put_op(cldev, pcls, size);
    if (!dp) return cldev->error_code;
    std::uint8_t* p = dp;
    *p++ = band_op_tile_phase;
    p = cmd_put_w(ux, p);
    p = cmd_put_w(uy, p);
    const int code = cmd_check_written(dp, p, size);
    if (code < 0) return code;
    pcls->tile_phase.x = x;
    pcls->tile_phase.y = y;
    return 0;
}

int cmd_put_params(clist_writer* cldev, kq_param_list* list) {
    // Serialised into an 8-byte aligned local buffer first.
    alignas(8) std::uint8_t local[512];
    // The returned length may exceed the local buffer; it then tells how much room the command
    // needs. Zero means there is nothing to send, and no command is made.
    const int len = kq_param_list_serialize(list, local, sizeof local);
    if (len <= 0) return len;
    // The extra 6 bytes are room for the header. A 500-byte list is copied from the local buffer
    // into a 506-byte command; a 600-byte one is serialised a second time into a 606-byte command.
    const auto size = static_cast<std::uint32_t>(len) + 6;
    std::uint8_t* dp = cmd_put_all_op(cldev, size);
    if (!dp) return cldev->error_code;
    std::uint8_t* p = cmd_put_params_header(len, dp);
    if (len <= static_cast<int>(sizeof local)) {
        std::memcpy(p, local, static_cast<std::size_t>(len));
        return 0;
    }
    // Too long for the local buffer: serialised again straight into the command.
    const int again = kq_param_list_serialize(list, p, len);
    if (again == len) return 0;
    // The command keeps its header with length 0; its data bytes are taken back.
    cmd_put_params_header(0, dp);
    // Taking bytes back works only because this command is the last one in the buffer. The block
    // size and cnext must shrink by the same amount, or the next command appended to the block
    // would not be contiguous with it.
    cldev->band_range_list.tail->size -= static_cast<std::uint32_t>(len);
    cldev->cnext -= len;
    return again < 0 ? again : kq_error_unknownerror;
}

// ---- Compression set-up ---------------------------------------------------------------

void clist_cf_init(stream_CF_state* ss, int width) {
    // Encoder and decoder both take their parameters from here, which keeps them in agreement. A
    // negative K selects pure two-dimensional fax coding, where each line is coded against the one
    // before it.
    ss->params.K = -1;
    ss->params.Columns = width;
    ss->params.EndOfBlock = 1;
    ss->params.BlackIs1 = 1;
    ss->params.DecodedByteAlign = 8;
}

// The order matters: set_defaults must come before clist_cf_init, or it would overwrite the chosen
// parameters, and init comes last because it works from them. After a success the caller has to
// release the state.
int clist_cfe_init(stream_CFE_state* ss, int width, kq_memory_t* mem) {
    s_init_state(ss, &s_CFE_template, mem);
    s_CFE_template.set_defaults(ss);
    clist_cf_init(ss, width);
    return s_CFE_template.init(ss);
}

int clist_cfd_init(stream_CFD_state* ss, int width, int height, kq_memory_t* mem) {
    s_init_state(ss, &s_CFD_template, mem);
    s_CFD_template.set_defaults(ss);
    clist_cf_init(ss, width);
    // The decoder is also told the number of rows, which the encoder set-up does not need.
    ss->params.Rows = height;
    return s_CFD_template.init(ss);
}

int clist_rle_init(stream_RLE_state* ss) {
    s_init_state(ss, &s_RLE_template, nullptr);
    s_RLE_template.set_defaults(ss);
    // The end marker written here is what clist_rld_init asks its decoder to stop at; the two
    // settings belong together.
    ss->write_eod = 1;
    ss->record_length = 0;   // no record size limit
    ss->record_remaining = 0;
    ss->pending_count = 0;
    return s_RLE_template.init(ss);
}

int clist_rld_init(stream_RLD_state* ss) {
    s_init_state(ss, &s_RLD_template, nullptr);
    s_RLD_template.set_defaults(ss);
    ss->stop_at_eod = 1;
    ss->pending_count = 0;
    return s_RLD_template.init(ss);
}

// ---- Bitmap compression -------------------------------------------------------------------

namespace {
// Runs a filter over all of `in` into `out` (room `room`): the bytes
// written, or -1 when the output did not suffice, or a negative status.
std::int64_t run_filter(stream_state* st, const std::uint8_t* in, std::uint64_t in_size, std::uint8_t* out,
                        std::uint64_t room) {
    // These cursors point at the byte before the next one, and the limits at the last usable byte.
    // For 3 input bytes the pointer starts at in - 1 and the limit is in + 2. The byte count below
    // adds 1 for the same reason, giving 0 when nothing was written.
    stream_cursor_read r{in - 1, in + in_size - 1};
    stream_cursor_write w{out - 1, out + room - 1};
    const int status = st->filter_class->process(st, &r, &w, true);
    // -1 is reserved for a full output, which callers treat as an ordinary outcome;
    // kq_error_rangecheck is -15, so the two can't be confused.
    if (status == status_output_full) return -1;
    if (status < 0 && status != status_eod) return kq_error_rangecheck;
    return w.ptr + 1 - out;
}
}  // namespace

int cmd_compress_bitmap(kq_memory_t* mem, int compression, const std::uint8_t* rows, std::uint32_t raster,
                        std::uint32_t width, int depth, std::uint32_t height, std::uint8_t* out,
                        std::uint32_t max_out) {
    if (compression != cmd_compress_rle && compression != cmd_compress_cfe) return kq_error_rangecheck;
    const std::uint32_t full = cmd_bitmap_raster(width, depth);
    const std::uint64_t total = std::uint64_t{full} * height;
    if (total == 0) return 0;
    if (total > 0x7fffffff) return kq_error_rangecheck;
    const std::uint64_t half = cmd_bitmap_stored_size(width, depth, height, false) / 2;
    // The filter gets no more room than a worthwhile result may take, so it stops early on data
    // that compresses badly. For a stored size of 1000, max_out 800 gives room 500 and max_out 400
    // gives room 400.
    const std::uint64_t room = half < max_out ? half : max_out;
    if (room == 0) return 0;
    // The rows at full raster: the bytes of the width as given (a source
    // row may end there), zeros after them.
    auto* packed = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, static_cast<std::uint32_t>(total), "cmd_compress_bitmap"));
    if (!packed) return kq_error_vmerror;
    const std::uint32_t short_width = cmd_bitmap_short_width(width, depth);
    // A raster shorter than the row's own bytes limits the copy, so no row takes bytes from the
    // next one.
    const std::uint32_t take = raster < short_width ? raster : short_width;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::memcpy(packed + std::uint64_t{y} * full, rows + std::uint64_t{y} * raster, take);
        if (take < full) std::memset(packed + std::uint64_t{y} * full + take, 0, full - take);
    }
    std::int64_t n;
    if (compression == cmd_compress_rle) {
        stream_RLE_state st{};
        n = clist_rle_init(&st) < 0 ? std::int64_t{kq_error_rangecheck} : run_filter(&st, packed, total, out, room);
    } else {
        stream_CFE_state st{};
        // The fax coder sees each full-raster row as one line of single bits whatever the depth:
        // 16 bytes make 128 columns. cmd_decompress_bitmap has to derive the same width.
        if (clist_cfe_init(&st, static_cast<int>(full * 8), mem) < 0) {
            n = kq_error_vmerror;
        } else {
            n = run_filter(&st, packed, total, out, room);
            s_CFE_template.release(&st);
        }
    }
    kq_free_object(mem, packed, "cmd_compress_bitmap");
    if (n == -1) return 0;   // more than half: not worth it
    return static_cast<int>(n);
}

// The output room is exactly the bitmap's size, so a decoder can't write past rows. The caller
// must supply the same width, depth and height that were used for compressing, since the expected
// length is computed from them.
int cmd_decompress_bitmap(kq_memory_t* mem, int compression, const std::uint8_t* data, std::uint32_t size,
                          std::uint32_t width, int depth, std::uint32_t height, std::uint8_t* rows) {
    const std::uint32_t full = cmd_bitmap_raster(width, depth);
    const std::uint64_t total = std::uint64_t{full} * height;
    std::int64_t n;
    if (compression == cmd_compress_rle) {
        stream_RLD_state st{};
        n = clist_rld_init(&st) < 0 ? std::int64_t{kq_error_rangecheck} : run_filter(&st, data, size, rows, total);
    } else if (compression == cmd_compress_cfe) {
        stream_CFD_state st{};
        if (clist_cfd_init(&st, static_cast<int>(full * 8), static_cast<int>(height), mem) < 0) {
            n = kq_error_vmerror;
        } else {
            n = run_filter(&st, data, size, rows, total);
            s_CFD_template.release(&st);
        }
    } else {
        return kq_error_rangecheck;
    }
    if (n == -1) n = static_cast<std::int64_t>(total);   // filled exactly, the end marker unread
    if (n < 0) return static_cast<int>(n);
    // Data that ends early is refused: a bitmap of 10 rows of 16 bytes needs 160 bytes, and 150
    // decoded bytes give kq_error_rangecheck.
    return static_cast<std::uint64_t>(n) == total ? 0 : kq_error_rangecheck;
}

// ---- Matrices ---------------------------------------------------------------------------

std::uint8_t* cmd_put_matrix(const kq_matrix* m, std::uint8_t* p) { return p + kx_matrix_encode(m, p); }

// The matrix length is not known beforehand, so a string stream is laid over the longest possible
// form and its read position tells how much was used. read_ptr stands on the last byte consumed,
// hence the + 1: after 9 bytes the result is cbp + 9.
const std::uint8_t* cmd_read_matrix(kq_matrix* m, const std::uint8_t* cbp) {
    stream s;
    s_init(&s, nullptr);
    sread_string(&s, cbp, cmd_max_ctm_size);
    sget_matrix(&s, m);
    return cbp + (s.read_ptr + 1 - s.buffer);
}

}  // namespace corvane
