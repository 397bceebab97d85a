// Band-list playback: the command loop, the reader's state and the tile
// cache mirror.
#include "base/clist/clist_playback.h"
#include "base/clist/clist_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "base/clist/clist_halftone.h"
#include "base/clist/clist_tile.h"
#include "base/color/color_remap.h"
#include "base/color/icc_cspace.h"
#include "base/color/icc_manager.h"
#include "base/color/indexed_cspace.h"
#include "base/color/ht_install.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/device/bitmap_ops.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/image/image_enum.h"
#include "base/param/c_param_list.h"
#include "base/param/param_serialize.h"
#include "base/pattern/pattern_cache.h"
#include "base/state/coord_ops.h"
#include "base/state/line_params.h"
#include "base/stream/filter_fax.h"
#include "base/stream/filter_rle.h"
#include "base/stream/stream.h"

namespace corvane {

// Replays the commands recorded for one band of a page. clist_playback_band owns the input buffer
// and the playback_state; start_playback fills the state, play_commands decodes one opcode after
// another by its high nibble, and end_playback releases what the run gathered. Setting commands
// change colours, tile, phase, rectangle or imager state there, and drawing commands use those
// values on the target device, so their order in the stream matters. Path, clip, image, compositor
// and halftone work goes through this hook table. The readers take a pointer to the read position
// and move it past the bytes they used when they succeed.
clist_playback_hooks clist_playback_hook_table = {
    clist_play_path,
    clist_play_clip,
    clist_play_image,
    nullptr,
    clist_play_compositor,
    kx_ht_read_and_install,
};

// ---- The command buffer --------------------------------------------------------------

void set_cb_end(playback_buffer* cbuf, const std::uint8_t* end) {
    // warn_limit is where the command loop asks for more data. With a full buffer a command that
    // starts below it has more than cmd_largest_size bytes ahead of it; with a short buffer the
    // limit can be the end of the data itself. Both fields must move together, so change end
    // through this function.
    cbuf->end = end;
    const std::uint8_t* margin = cbuf->data + cbuf->size - cmd_largest_size;
    cbuf->warn_limit = std::min(end, margin);
}

// Slides the unread bytes to the start of the buffer, fills the space behind them from the stream
// and sets *ptr to the start. Pointers taken into the buffer before the call no longer mark the
// same bytes. A return of 0 does not promise new data: callers that need a certain amount compare
// end with the position afterwards.
int top_up_cbuf(playback_buffer* cbuf, const std::uint8_t** ptr) {
    std::uint8_t* base = cbuf->data;
    // A position beyond end counts as end. Without this, left would be a negative difference
    // turned into a huge unsigned count for the memmove below.
    const std::uint8_t* p = std::min(*ptr, cbuf->end);
    const auto left = static_cast<std::uint32_t>(cbuf->end - p);
    // Once the stream has ended or failed it is not read again. The bytes still in the buffer stay
    // where they are and can be played out.
    if (cbuf->end_status < 0) {
        *ptr = p;
        return 0;
    }
    // The regions may overlap: with 300 unread bytes at offset 100, the target range 0 to 299
    // shares bytes 100 to 299 with the source, so memcpy would not do.
    std::memmove(base, p, left);
    std::uint32_t nread = 0;
    if (left < cbuf->size) {
        const int status = sgets(cbuf->s, base + left, cbuf->size - left, &nread);
        cbuf->end_status = status;
        // A stream that gives nothing more is at its end.
        if (nread == 0 && status >= 0) cbuf->end_status = status_eod;
    }
    set_cb_end(cbuf, base + left + nread);
    *ptr = base;
    // Nothing new arrived. If the unread data already fills the buffer, no later call could make
    // progress either, so that is an I/O error; otherwise the spare byte lies after the data and
    // is not counted in end.
    if (nread == 0) {
        // An end-of-run byte after the data keeps a stray read harmless.
        if (left >= cbuf->size) {
            base[0] = band_op_end_run;
            return kq_error_ioerror;
        }
        base[left] = band_op_end_run;
    }
    return 0;
}

// Copies n bytes to dst, first from the buffer and then straight from the stream, so n may exceed
// the buffer size. With 100 bytes wanted and 30 buffered, 30 are copied and 70 are read directly
// into dst. The result is then end, which makes the command loop refill before the next command. A
// short stream gives null, with dst partly written.
const std::uint8_t* cmd_read_data(playback_buffer* cbuf, std::uint8_t* dst, std::uint32_t n, const std::uint8_t* ptr) {
    const auto avail = static_cast<std::uint32_t>(std::max<std::ptrdiff_t>(cbuf->end - ptr, 0));
    if (n <= avail) {
        std::memmove(dst, ptr, n);
        return ptr + n;
    }
    std::memmove(dst, ptr, avail);
    std::uint32_t nread = 0;
    const int status = sgets(cbuf->s, dst + avail, n - avail, &nread);
    // Only a negative status is kept, so the end or failure met here also stops later top-ups.
    if (status < 0) cbuf->end_status = status;
    if (nread != n - avail) return nullptr;
    return cbuf->end;
}

// Reads rows that are stored without padding and spreads them out to raster bytes apart inside
// dst. The caller must give a dst that holds height rows at raster, not merely the packed size,
// and a raster of at least width_bytes.
const std::uint8_t* cmd_read_short_bits(playback_buffer* cbuf, std::uint8_t* dst, std::uint32_t width_bytes,
                                        std::uint32_t height, std::uint32_t raster, const std::uint8_t* ptr) {
    ptr = cmd_read_data(cbuf, dst, width_bytes * height, ptr);
    if (!ptr) return nullptr;
    // The last row moves first, because a row's new place can cover packed rows above it that have
    // not moved yet. With width_bytes 3, raster 8 and height 3, row 2 goes from 6 to 16 and then
    // row 1 from 3 to 8. Row 0 is already in place, so the loop stops at 1.
    for (std::uint32_t y = height; y-- > 1;)
        std::memmove(dst + std::uint64_t{y} * raster, dst + std::uint64_t{y} * width_bytes, width_bytes);
    return ptr;
}

namespace {

// ---- Failures -------------------------------------------------------------------------

// An invalid command: the command, the band, the positions, and the valid
// part of the buffer ten bytes a line.
int bad_op(const playback_state* pst, const playback_buffer* cbuf, std::uint8_t op, const std::uint8_t* at,
           int code) {
    const kq_memory_t* mem = pst->mem;
    // The file position is that of the stream, which has already handed over everything in the
    // buffer, so the bad command lies before it. The buffer position is the command's offset out
    // of the valid length.
    emprintf_fault(mem, KQ_SOURCE_FILE, __LINE__, "Bad op %02x band y0 = %d file pos %ld buf pos %d/%d\n", op,
                   pst->y0, static_cast<long>(cbuf->s ? stell(cbuf->s) : 0), static_cast<int>(at - cbuf->data),
                   static_cast<int>(cbuf->end - cbuf->data));
    const int valid = static_cast<int>(cbuf->end - cbuf->data);
    for (int i = 0; i < valid; i += 10) {
        dprintf_file_and_line(KQ_SOURCE_FILE, __LINE__);
        errprintf(mem, "%4d:", i);
        for (int k = i; k < i + 10 && k < valid; ++k) errprintf(mem, " %02x", cbuf->data[k]);
        errprintf(mem, "\n");
    }
    return code;
}
// For commands that cannot be decoded: a truncated argument, an unknown opcode or a malformed
// form. Values that decode but do not fit go through unsafe_op, which prints the same dump and
// returns a range error in place of the fatal one.
int invalid_op(const playback_state* pst, const playback_buffer* cbuf, std::uint8_t op, const std::uint8_t* at) {
    return bad_op(pst, cbuf, op, at, kq_error_Fatal);
}
// A stream value that would take the reader outside its buffers.
int unsafe_op(const playback_state* pst, const playback_buffer* cbuf, std::uint8_t op, const std::uint8_t* at) {
    return bad_op(pst, cbuf, op, at, kq_error_rangecheck);
}

// ---- Bitmaps ---------------------------------------------------------------------------

// Decodes a compressed bitmap (rows at `raster`) from the buffer; the
// position after the bytes used (its end marker included), or none.
const std::uint8_t* decode_bits(kq_memory_t* mem, int compression, const std::uint8_t* p, const std::uint8_t* end,
                                std::uint32_t raster, std::uint32_t height, std::uint8_t* out) {
    const std::uint64_t total = std::uint64_t{raster} * height;
    // Stream cursors point at the last byte already handled, not at the next one, hence the - 1 on
    // each pointer and limit. Accordingly w.ptr + 1 - out is the number of bytes written and r.ptr
    // + 1 the first byte not yet read.
    stream_cursor_read r{p - 1, end - 1};
    stream_cursor_write w{out - 1, out + total - 1};
    // Once the rows are full the decoder is run on one spare byte, so that
    // it reads the end marker; a byte written there is a row too many.
    // (spare[1] is that byte; the cursor starts just before it.)
    std::uint8_t spare[2] = {};
    stream_cursor_write w_spare{spare, spare + 1};
    int status;
    // The second pass is needed only if the decoder stopped without a negative status exactly when
    // the rows were full. An end or an error reported in the first pass is already final.
    auto run = [&](stream_state* st) {
        status = st->filter_class->process(st, &r, &w, true);
        if (status >= 0 && static_cast<std::uint64_t>(w.ptr + 1 - out) == total) {
            status = st->filter_class->process(st, &r, &w_spare, true);
            if (w_spare.ptr != spare) status = status_error;
        }
    };
    if (compression == cmd_compress_rle) {
        stream_RLD_state st{};
        if (clist_rld_init(&st) < 0) return nullptr;
        run(&st);
    } else if (compression == cmd_compress_cfe) {
        stream_CFD_state st{};
        // The decoder takes the row width in bits as an int. The largest raster let through,
        // 0x0fffffff, gives 2147483640 bits, which still fits.
        if (raster > 0x0fffffff || clist_cfd_init(&st, static_cast<int>(raster * 8), static_cast<int>(height), mem) < 0)
            return nullptr;
        run(&st);
        // Whole bytes the decoder took ahead of the end marker belong to
        // the next command.
        if (status == status_eod && st.bit_count >= 8) r.ptr -= st.bit_count / 8;
        s_CFD_template.release(&st);
    } else {
        return nullptr;
    }
    if (status < 0 && status != status_eod) return nullptr;
    // Fewer bytes than the rows need is a failure even if the decoder reported a normal end, so
    // callers can count on a completely written bitmap.
    if (static_cast<std::uint64_t>(w.ptr + 1 - out) != total) return nullptr;
    return r.ptr + 1;
}

// Makes sure `need` bytes (or all that remain) are in the buffer after *ptr.
int ensure_bytes(playback_buffer* cbuf, const std::uint8_t** ptr, std::uint64_t need) {
    // This is a request, not a guarantee: it also returns 0 when the stream ended first or when
    // need is more than the buffer can hold. Callers check what is there or use cmd_read_data,
    // which can go on past the buffer. *ptr may move, so positions derived from it earlier have to
    // be taken again.
    if (static_cast<std::uint64_t>(cbuf->end - *ptr) >= need || cbuf->end_status < 0) return 0;
    return top_up_cbuf(cbuf, ptr);
}

// ---- Tiles ---------------------------------------------------------------------------

int positive_mod(std::int64_t a, std::int64_t m) { return static_cast<int>(((a % m) + m) % m); }

// Recomputes where the tile pattern starts relative to this band. It depends on both tile_phase
// and the tile's size, so it runs after either changes: from select_tile and from the tile phase
// command. While no tile has a size, phase keeps its old value, and the next select_tile sets it.
void set_phase(playback_state* pst) {
    const kx_strip_bitmap& t = pst->tile;
    // positive_mod keeps the result in 0 to size - 1 for negative phases as well. With x0 0, a
    // phase of -5 and a tile 8 wide the result is 3, where a plain % would give -5.
    if (t.size.x > 0) pst->phase.x = positive_mod(std::int64_t{pst->x0} + pst->tile_phase.x, t.size.x);
    std::int64_t h = t.size.y;
    // A shifted tile repeats vertically only when the accumulated shift comes back to a multiple
    // of rep_width. With rep_width 16, rep_shift 6 and rep_height 4 the gcd is 2, so that takes 8
    // repetitions and the period is 32 rows. At y0 100 and phase 0, phase.y is then 100 mod 32,
    // which is 4.
    if (t.rep_shift != 0 && t.rep_width != 0)
        h = std::int64_t{t.rep_height} * (t.rep_width / std::gcd<int, int>(t.rep_shift, t.rep_width));
    if (h > 0) pst->phase.y = positive_mod(std::int64_t{pst->y0} + pst->tile_phase.y, h);
    // Phases are any 32-bit values in the stream: the sums wrap, they never overflow.
    const kq_int_point screen{
        static_cast<int>(static_cast<std::uint32_t>(-(std::int64_t{pst->x0} + pst->tile_phase.x))),
        static_cast<int>(static_cast<std::uint32_t>(-(std::int64_t{pst->y0} + pst->tile_phase.y)))};
    pst->imager.screen_phase[0] = pst->imager.screen_phase[1] = screen;
}

// The reader's table holds offset + 1 of each slot it stored (0: none).
tile_slot* slot_of(playback_state* pst, std::uint32_t index) {
    kx_device_clist* cdev = pst->cdev;
    // The mask is also the highest valid index, so this check keeps the table access in bounds.
    if (index > static_cast<std::uint32_t>(cdev->tile_hash_mask)) return nullptr;
    const std::uint64_t entry = cdev->tile_table[index];
    // The header must be known to lie in the tile area before its raster and height are read,
    // since those two numbers decide how far the bitmap check below reaches. Null covers an index
    // out of range, a slot not stored yet and one that leaves the area.
    if (entry == 0 || !clist_tile_area_holds(cdev, entry - 1, sizeof(tile_slot))) return nullptr;
    auto* slot = reinterpret_cast<tile_slot*>(cdev->chunk.data + (entry - 1));
    if (!clist_tile_area_holds(cdev, entry - 1 + sizeof(tile_slot), std::uint64_t{slot->raster} * slot->height))
        return nullptr;
    return slot;
}

// Makes a cached slot the current tile. The bitmap is not copied: t.data points right behind the
// slot's header in the band buffer, so the tile shows whatever is stored there later. set_phase
// has to come last because it uses the size and repetition fields set here.
void select_tile(playback_state* pst, tile_slot* slot) {
    kx_strip_bitmap& t = pst->tile;
    t.data = reinterpret_cast<std::uint8_t*>(slot + 1);
    t.raster = slot->raster;
    t.size = {slot->width, slot->height};
    // The size of one repetition follows from the replicated size: a slot 32 wide with x_reps 4
    // has a rep_width of 8. A repetition count of 0 is treated as one repetition of the full size.
    t.rep_width = static_cast<std::uint16_t>(slot->x_reps ? slot->width / slot->x_reps : slot->width);
    t.rep_height = static_cast<std::uint16_t>(slot->y_reps ? slot->height / slot->y_reps : slot->height);
    t.rep_shift = slot->rep_shift;
    t.shift = slot->shift;
    t.id = slot->id;
    pst->tile_depth = static_cast<int>(slot->depth);
    set_phase(pst);
}

// band_op_tile_bits and band_op_bits.
int read_tile_bits(playback_state* pst, playback_buffer* cbuf, std::uint8_t op, const std::uint8_t** pptr) {
    kx_device_clist* cdev = pst->cdev;
    // The command loop has already stepped over the opcode, so this is its address, for the error
    // report.
    const std::uint8_t* at = *pptr - 1;
    cmd_bits_header h{};
    const std::uint8_t* p = op == band_op_tile_bits ? cmd_get_tile_bits(*pptr, cbuf->end, &h)
                                                    : cmd_get_bits(*pptr, cbuf->end, &h);
    if (!p) return invalid_op(pst, cbuf, op, at);
    std::uint32_t width, height, rep_width, rep_height, x_reps = 1, y_reps = 1, rep_shift = 0, shift = 0;
    int depth;
    // A tile_bits command carries no sizes of its own: they come from the tile_size command before
    // it, kept in tile_params. A bits command brings width, height and depth in its header and is
    // always one unshifted repetition.
    if (op == band_op_tile_bits) {
        const auto& tp = pst->tile_params;
        depth = tp.depth;
        width = tp.width;
        height = tp.height;
        x_reps = tp.x_reps;
        y_reps = tp.y_reps;
        rep_shift = tp.rep_shift;
        shift = tp.shift;
        // Both counts are divisors in the next two lines.
        if (x_reps == 0 || y_reps == 0) return unsafe_op(pst, cbuf, op, at);
        rep_width = width / x_reps;
        rep_height = height / y_reps;
    } else {
        depth = h.depth;
        width = rep_width = h.width;
        height = rep_height = h.height;
    }
    const std::uint64_t row_bits = std::uint64_t{width} * static_cast<std::uint32_t>(depth);
    // Rows are padded to whole 8-byte units. A row of 10 pixels at depth 24 has 240 bits, needs 4
    // units and so takes 32 bytes. The sum is done in 64 bits so that large sizes reach the range
    // check unwrapped.
    const std::uint64_t raster64 = (row_bits + 63) / 64 * 8;
    const std::uint64_t bytes = raster64 * height;
    // The slot must lie in the tile area and its header hold its sizes.
    if (depth <= 0 || width == 0 || height == 0 || width > 0xffff || height > 0xffff || raster64 > 0xffff ||
        x_reps > 255 || y_reps > 255 || rep_shift > 0xffff ||
        h.slot_index > static_cast<std::uint32_t>(cdev->tile_hash_mask) || h.slot_offset % alignof(tile_slot) != 0 ||
        !clist_tile_area_holds(cdev, h.slot_offset, sizeof(tile_slot) + bytes))
        return unsafe_op(pst, cbuf, op, at);
    // The checks above have to precede this point: from here the table and the tile area are
    // written, and width, height, raster, rep_shift and the repetition counts are narrowed to 16
    // or 8 bits.
    const auto raster = static_cast<std::uint32_t>(raster64);
    // The offset is stored plus 1, so a slot at offset 0 gives the entry 1 and stays distinct from
    // an empty entry.
    cdev->tile_table[h.slot_index] = std::uint64_t{h.slot_offset} + 1;
    auto* slot = reinterpret_cast<tile_slot*>(cdev->chunk.data + h.slot_offset);
    *slot = tile_slot{};
    slot->depth = static_cast<std::uint32_t>(depth);
    slot->width = static_cast<std::uint16_t>(width);
    slot->height = static_cast<std::uint16_t>(height);
    slot->rep_shift = static_cast<std::uint16_t>(rep_shift);
    slot->shift = static_cast<std::uint16_t>(shift);
    slot->raster = static_cast<std::uint16_t>(raster);
    slot->id = op == band_op_tile_bits ? pst->tile_params.id : 0;
    slot->x_reps = static_cast<std::uint8_t>(x_reps);
    slot->y_reps = static_cast<std::uint8_t>(y_reps);
    slot->index = static_cast<std::uint16_t>(h.slot_index);
    std::uint8_t* bits = reinterpret_cast<std::uint8_t*>(slot + 1);
    // Clears the whole bitmap, so nothing of a slot that used this space earlier remains in the
    // bytes the incoming data does not cover.
    std::memset(bits, 0, bytes);

    // The stream holds just one repetition, and the rest is replicated in place afterwards. For a
    // tile 32 wide with rep_width 8 at depth 1, 8 bits per row are stored and later spread to 32.
    const std::uint32_t stored_bits = rep_width * static_cast<std::uint32_t>(depth);
    const bool spread = rep_width < width;
    if (h.compression != cmd_compress_none) {
        // The decoder writes full rows at the slot's raster, which fits only a bitmap stored at
        // its full width. Compression is therefore accepted for the bits command alone.
        if (op == band_op_tile_bits || spread) return unsafe_op(pst, cbuf, op, at);
        // The decoder reads from the buffer and not from the stream, so its input has to be loaded
        // first. The compressed length is not known here; the decoded size is used as the amount
        // to ask for.
        int code = ensure_bytes(cbuf, &p, bytes);
        if (code < 0) return code;
        p = decode_bits(pst->mem, h.compression, p, cbuf->end, raster, height, bits);
        if (!p) return unsafe_op(pst, cbuf, op, at);
    } else {
        std::uint32_t width_bytes = 0, full = 0;
        // width_bytes is the distance between stored rows. When it equals raster the rows are read
        // as one block in which the last row stops at its final used byte: 3 rows at raster 8 with
        // 20 stored bits take 2 * 8 + 3, or 19 bytes.
        clist_bitmap_bytes(stored_bits, rep_height, spread ? decompress_spread : 0, &width_bytes, &full);
        // Rows arrive width_bytes apart; they go to rows of the slot's
        // raster, which is wider than the stored part when it is spread.
        if (width_bytes == raster || rep_height == 1)
            p = cmd_read_data(cbuf, bits, static_cast<std::uint32_t>((rep_height - 1) * std::uint64_t{raster} +
                                                                     (stored_bits + 7) / 8),
                              p);
        else
            p = cmd_read_short_bits(cbuf, bits, width_bytes, rep_height, raster, p);
        if (!p) return kq_error_ioerror;
    }
    // Widening comes first and works on the stored rows only. The vertical step then copies rows
    // that already have their full width; in the other order the copies would hold a single
    // repetition.
    if (spread && bits_replicate_horizontally(bits, static_cast<int>(stored_bits), static_cast<int>(rep_height),
                                              static_cast<int>(raster), static_cast<int>(row_bits),
                                              static_cast<int>(raster)) < 0)
        return unsafe_op(pst, cbuf, op, at);
    if (rep_height < height &&
        bits_replicate_vertically(bits, static_cast<int>(rep_height), static_cast<int>(raster), static_cast<int>(height)) < 0)
        return unsafe_op(pst, cbuf, op, at);
    // Remembered because a later tile index command starts from the current index.
    pst->tile_index = h.slot_index;
    select_tile(pst, slot);
    *pptr = p;
    return 0;
}

}  // namespace

// ---- Halftones ---------------------------------------------------------------------------

// The halftone announced by band_ext_halftone_size arrives in segments; it
// is installed once the last has come.
int read_alloc_ht_buff(playback_state* pst, std::uint32_t size) {
    // A new announcement drops whatever an unfinished halftone had gathered. No memory is taken
    // here; with the capacity at 0, read_ht_segment allocates when the first bytes arrive.
    if (pst->ht_buff.data) kq_free_object(pst->mem, pst->ht_buff.data, "read_alloc_ht_buff");
    pst->ht_buff.data = nullptr;
    // A halftone of one segment is read in place; a larger one is gathered
    // in a buffer that grows with the segments as they come, so that a size
    // the stream does not back takes no memory.
    pst->ht_buff.buffered = size > static_cast<std::uint32_t>(cmd_max_halftone_segment);
    pst->ht_buff.size = size;
    pst->ht_buff.read = 0;
    pst->ht_buff.capacity = 0;
    return 0;
}

// Takes one segment, adds it to the halftone announced before and installs the result once read
// reaches size. The position moves past the segment before the result of the install is returned,
// while a segment that is refused leaves *pptr unchanged.
int read_ht_segment(playback_state* pst, playback_buffer* cbuf, const std::uint8_t** pptr) {
    const std::uint8_t* p = *pptr;
    std::uint32_t seg = 0;
    const std::uint8_t* q = cmd_get_halftone_segment(p, cbuf->end, &seg);
    if (!q) return invalid_op(pst, cbuf, band_op_extended, p - 2);
    p = q;
    // A segment has to lie in the buffer as a whole, since it is copied or installed from there.
    // One that does not fit even after a top-up ends the command with an error.
    if (static_cast<std::uint32_t>(std::max<std::ptrdiff_t>(cbuf->warn_limit - p, 0)) < seg) {
        int code = top_up_cbuf(cbuf, &p);
        if (code < 0) return code;
        if (cbuf->end - p < static_cast<std::ptrdiff_t>(seg)) {
            emprintf_program_ident(pst->mem, kq_program_name(), kq_revision_number());
            errprintf(pst->mem, " *** ht segment size doesn't fit in buffer ***\n");
            return kq_error_unknownerror;
        }
    }
    auto& hb = pst->ht_buff;
    const std::uint8_t* data;
    if (hb.buffered) {
        // read never exceeds size, so the subtraction cannot wrap, and a segment that would pass
        // the announced size is refused before anything is copied.
        if (seg > hb.size - hb.read) return kq_error_unknownerror;
        // For a size of 10000 arriving in pieces of 3000, the capacity becomes 3000, then 6000,
        // and at the third piece 10000, because twice 6000 is cut to the size. The last 1000 bytes
        // need no further growth.
        if (hb.read + seg > hb.capacity) {
            // Doubling, never past the announced size.
            const std::uint32_t want = std::min(hb.size, std::max(hb.read + seg, 2 * hb.capacity));
            auto* grown = static_cast<std::uint8_t*>(
                hb.data ? kq_resize_object(pst->mem, hb.data, want, "read_alloc_ht_buff")
                        : kq_alloc_bytes(pst->mem, want, "read_alloc_ht_buff"));
            if (!grown) return kq_error_vmerror;
            hb.data = grown;
            hb.capacity = want;
        }
        std::memcpy(hb.data + hb.read, p, seg);
        hb.read += seg;
        data = hb.data;
    } else {
        // Without a buffer the segment is the whole halftone.
        if (seg != hb.size || hb.read != 0) return kq_error_unknownerror;
        hb.read = seg;
        // This points into the input buffer and stays valid only until the next top-up; the
        // install below runs before any.
        data = p;
    }
    p += seg;
    int code = 0;
    if (hb.read == hb.size) {
        const auto install = clist_playback_hook_table.install_halftone;
        if (!install)
            code = kq_error_rangecheck;
        else if (pst->drawing)
            // The bands of a page share the halftone the first of them installed.
            code = clist_install_band_halftone(pst->cdev, &pst->imager, pst->tdev, data, hb.size, pst->mem, install);
        else
            code = install(&pst->imager, pst->tdev, data, hb.size, pst->mem);
        // The gathered bytes are released whether or not the install succeeded. With size and
        // buffered reset, a further segment that carries data is refused until a new size is
        // announced.
        if (hb.data) kq_free_object(pst->mem, hb.data, "read_alloc_ht_buff");
        hb.data = nullptr;
        hb.size = hb.read = hb.capacity = 0;
        hb.buffered = false;
    }
    *pptr = p;
    return code;
}

namespace {

// ---- Maps ----------------------------------------------------------------------------

// A map of the state's own that nobody else shares, made when needed.
kx_transfer_map** map_slot(kq_imager_state* pis, int index) {
    // The default transfer and the gray transfer share one slot. What sets them apart is done in
    // read_set_misc_map, which empties the red, green and blue maps for the default one. An
    // unknown index gives null, which the caller must check.
    switch (index) {
        case band_map_transfer:
        case band_map_transfer_gray: return &pis->transfer.gray.map;
        case band_map_transfer_red: return &pis->transfer.red.map;
        case band_map_transfer_green: return &pis->transfer.green.map;
        case band_map_transfer_blue: return &pis->transfer.blue.map;
        case band_map_black_generation: return &pis->black_generation;
        case band_map_undercolor_removal: return &pis->undercolor_removal;
        default: return nullptr;
    }
}
const char* map_cname(int index) {
    switch (index) {
        case band_map_transfer: return "cmd_select_map(default_transfer)";
        case band_map_black_generation: return "cmd_select_map(black generation)";
        case band_map_undercolor_removal: return "cmd_select_map(undercolor removal)";
        default: return "cmd_select_map(transfer)";
    }
}

// ---- Drawing colour ----------------------------------------------------------------------

int read_drawing_color(playback_state* pst, playback_buffer* cbuf, const std::uint8_t** pptr, const std::uint8_t* at) {
    int type_index = 0;
    std::uint32_t offset = 0, size = 0;
    const std::uint8_t* p = cmd_get_drawing_color_header(*pptr, cbuf->end, &type_index, &offset, &size);
    if (!p) return invalid_op(pst, cbuf, band_op_extended, at);
    const kx_device_color_type* type = kx_get_dc_type_from_index(type_index);
    if (!type || !type->read) return kq_error_rangecheck;
    // A copy of the colour from before this command. The type's reader gets it on each call as the
    // previous colour, unaffected by what earlier pieces have already written to dev_color.
    const kx_device_color prior = pst->dev_color;
    int code = 0;
    // A colour without data still needs one call, because it is the reader that sets dev_color to
    // the new type.
    if (size == 0) {
        code = type->read(&pst->dev_color, &pst->imager, &prior, pst->tdev, offset, p, 0, pst->mem);
    } else {
        std::uint32_t left = size;
        std::int64_t at_offset = offset;
        // The data may be longer than the buffer, so it is fed in pieces. The reader returns how
        // many bytes it used: of 500 bytes it may take 300, and the next call then starts 300
        // further on with 200 left.
        while (left > 0) {
            code = ensure_bytes(cbuf, &p, left);
            if (code < 0) return code;
            const auto avail = static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(cbuf->end - p, left));
            if (avail == 0) return kq_error_ioerror;
            code = type->read(&pst->dev_color, &pst->imager, &prior, pst->tdev, at_offset, p, avail, pst->mem);
            if (code < 0) return code;
            // A count of 0 would keep this loop running forever, and one above avail would move p
            // past the data and could wrap left.
            if (code == 0 || static_cast<std::uint32_t>(code) > avail) return kq_error_rangecheck;
            p += code;
            left -= static_cast<std::uint32_t>(code);
            at_offset += code;
        }
    }
    if (code < 0) return code;
    // Runs after the last piece, when the colour is complete, and only for types that have a load
    // step. The read position is handed back after it has succeeded.
    if (pst->dev_color.type->load) {
        code = pst->dev_color.type->load(&pst->dev_color, &pst->imager, pst->tdev, 0);
        if (code < 0) return code;
    }
    *pptr = p;
    return 0;
}

// ---- Device parameters -------------------------------------------------------------------

// The put-parameters command: its result, 0 or more to continue.
int read_put_params(playback_state* pst, playback_buffer* cbuf, const std::uint8_t** pptr, const std::uint8_t* at) {
    const std::uint8_t* p = *pptr;
    // The length is a fixed 4-byte number, so those bytes must be present before it is loaded.
    if (cbuf->end - p < 4) return invalid_op(pst, cbuf, band_op_extended, at);
    const std::int32_t length = cmd_load_int32(p);
    p += 4;
    // A command never exceeds the writer's command buffer, which lies in
    // the band buffer.
    if (length < 0 || static_cast<std::uint32_t>(length) > pst->cdev->data_size)
        return unsafe_op(pst, cbuf, band_op_extended, at);
    // An empty list returns 1 and not 0, since play_extended takes 0 as an applied list and would
    // end setup-mode playback.
    if (length == 0) {
        *pptr = p;
        return 1;
    }
    int code = ensure_bytes(cbuf, &p, static_cast<std::uint32_t>(length));
    if (code < 0) return code;
    std::uint8_t* block = nullptr;
    std::uint8_t* data;
    // The list pads its strings and arrays to 8-byte addresses as written
    // from an aligned buffer: it is read in place only from such an address.
    if (cbuf->end - p >= length && reinterpret_cast<std::uintptr_t>(p) % 8 == 0) {
        data = const_cast<std::uint8_t*>(p);
        p += length;
    } else {
        // Used when the list is misaligned in the buffer or longer than what is loaded;
        // cmd_read_data then completes it from the stream if necessary.
        block = static_cast<std::uint8_t*>(kq_alloc_bytes(pst->mem, static_cast<std::uint32_t>(length), "clist put_params"));
        if (!block) return kq_error_vmerror;
        p = cmd_read_data(cbuf, block, static_cast<std::uint32_t>(length), p);
        if (!p) {
            kq_free_object(pst->mem, block, "clist put_params");
            return kq_error_ioerror;
        }
        data = block;
    }
    kq_c_param_list list;
    kq_c_param_list_write(&list, pst->mem);
    code = kq_param_list_unserialize(&list, data, static_cast<std::uint32_t>(length));
    // The unserializer's result is compared with the announced length. A list that ends early or
    // runs on is an error, so a partly understood list is not applied.
    if (code >= 0 && code != length) code = kq_error_unknownerror;
    if (code >= 0) {
        kq_c_param_list_read(&list);
        // The parameters go to the band-list device itself, not to the target. The result is
        // passed on unchanged, because the caller treats 0 and positive values differently.
        code = kq_imager_putdeviceparams(&pst->imager, pst->cdev, &list);
    }
    kq_c_param_list_release(&list);
    // The block is freed only after the list is released, since the list was read from these
    // bytes.
    if (block) kq_free_object(pst->mem, block, "clist put_params");
    *pptr = p;
    return code;
}

// A space from its record: the base, then Indexed around it.
int build_color_space(playback_state* pst, const cmd_color_space_record& r, int components, kq_color_space** out) {
    // On success the caller owns one reference to *out; on failure everything made here is
    // released and *out is left alone. The components argument is the count the caller has
    // checked, and it sizes the palette.
    kq_memory_t* mem = pst->mem;
    kq_color_space* base = nullptr;
    switch (r.base) {
        case cmd_cspace_gray: base = kq_cspace_new_DeviceGray(mem); break;
        case cmd_cspace_rgb: base = kq_cspace_new_DeviceRGB(mem); break;
        case cmd_cspace_cmyk: base = kq_cspace_new_DeviceCMYK(mem); break;
        default: {
            int code = kq_cspace_build_ICC(&base, nullptr, mem);
            if (code < 0) return code;
            kqicc_profile* profile = kqicc_profile_new(nullptr, mem, nullptr, 0);
            if (!profile) {
                rc_decrement_cs(base, "read_set_color_space");
                return kq_error_vmerror;
            }
            // The profile's data stays in the band list until asked for.
            profile->channels_in = static_cast<std::uint8_t>(components);
            // With no data in the profile, the hash and the band device are what is left to find
            // it by. They are set before the profile is handed to the space.
            profile->hash = r.icc_hash;
            profile->hash_valid = 1;
            profile->lab_flag = r.icc_is_lab;
            profile->band_device = pst->cdev;
            // The space takes over the profile's reference.
            code = kqicc_set_kqcs_profile(base, profile, mem);
            // On failure the profile's reference has not been taken over, so both objects are
            // released here. After success only the space is.
            if (code < 0) {
                rc_decrement(profile, "read_set_color_space");
                rc_decrement_cs(base, "read_set_color_space");
                return code;
            }
            break;
        }
    }
    if (!base) return kq_error_vmerror;
    if (!r.indexed) {
        *out = base;
        return 0;
    }
    // hival is the highest index, not the number of entries: 255 means 256 entries, and with 3
    // components 768 values. The largest case let through, 65536 entries of 64 components, gives
    // 4194304 and fits the 32-bit count.
    const int entries = static_cast<int>(r.hival) + 1;
    const std::uint32_t count = static_cast<std::uint32_t>(entries) * static_cast<std::uint32_t>(components);
    int code;
    kq_color_space* pcs = nullptr;
    if (r.use_proc) {
        // The space is built without a table, which gives it an array of floats to fill in. The
        // lookup procedure is set only after each value has been checked.
        code = kq_cspace_build_Indexed(&pcs, base, entries, nullptr, 0, mem);
        if (code >= 0) {
            float* values = kq_cspace_indexed_value_array(pcs);
            if (!values) code = kq_error_rangecheck;
            // A palette entry that is not a number (a damaged band list)
            // names no colour: the record is refused.
            for (std::uint32_t i = 0; code >= 0 && i < count; ++i) {
                values[i] = cmd_load_float(r.lookup + 4 * i);
                if (!std::isfinite(values[i])) code = kq_error_rangecheck;
            }
            if (code >= 0) code = kq_cspace_indexed_set_proc(pcs, lookup_indexed_map);
        }
    } else {
        auto* table = static_cast<std::uint8_t*>(kq_alloc_string(mem, count, "color_space indexed table"));
        if (!table) {
            code = kq_error_vmerror;
        } else {
            std::memcpy(table, r.lookup, count);
            code = kq_cspace_build_Indexed(&pcs, base, entries, table, count, mem);
            // Once the space is built the table belongs to it; only a failed build leaves it to be
            // freed here.
            if (code < 0) kq_free_string(mem, table, count, "color_space indexed table");
        }
    }
    // The reference held by this function ends here on success and failure alike. After success
    // the Indexed space keeps the base alive.
    rc_decrement_cs(base, "read_set_color_space");
    if (code < 0) {
        if (pcs) rc_decrement_cs(pcs, "read_set_color_space");
        return code;
    }
    *out = pcs;
    return 0;
}

// ---- Colour space -------------------------------------------------------------------------

// The colour space of band_op_color_space replaces the current one.
int read_set_color_space(playback_state* pst, playback_buffer* cbuf, const std::uint8_t** pptr,
                         const std::uint8_t* at) {
    const std::uint8_t* p = *pptr;
    // Asks for enough to decode everything that decides the record's length: the flags, the ICC
    // descriptor and the variable-length hival. The whole record is requested once its length is
    // known.
    int code = ensure_bytes(cbuf, &p, 1 + cmd_icc_descriptor_size + cmd_max_w_size);
    if (code < 0) return code;
    if (cbuf->end - p < 1 + cmd_icc_descriptor_size) return invalid_op(pst, cbuf, band_op_color_space, at);
    // The high four bits choose the base space, bit 3 marks an Indexed space and bit 2 a palette
    // of 4-byte values. For example, 0x2c is base 2, indexed, with 4 bytes per value.
    const std::uint8_t flags = p[0];
    const int base = flags >> 4;
    const bool indexed = (flags & 8) != 0;
    const std::int32_t icc_components = cmd_load_int32(p + 9);
    int components;
    switch (base) {
        case cmd_cspace_gray: components = 1; break;
        case cmd_cspace_rgb: components = 3; break;
        case cmd_cspace_cmyk: components = 4; break;
        case cmd_cspace_icc: components = icc_components; break;
        default: return invalid_op(pst, cbuf, band_op_color_space, at);
    }
    // Checked before the palette size is computed. Together with the limit on hival it bounds the
    // palette to 65536 * 64 * 4, or 16777216 bytes, so the casts of total to 32 bits below lose
    // nothing.
    if (components < 1 || components > 64) return unsafe_op(pst, cbuf, band_op_color_space, at);
    // The whole record: in the buffer, or in a block when it is longer.
    std::uint64_t total = 1 + cmd_icc_descriptor_size;
    if (indexed) {
        std::uint32_t hival = 0;
        const std::uint8_t* q = cmd_get_w(p + total, cbuf->end, &hival);
        if (!q) return invalid_op(pst, cbuf, band_op_color_space, at);
        if (hival > 65535) return unsafe_op(pst, cbuf, band_op_color_space, at);
        const std::uint64_t entries = (std::uint64_t{hival} + 1) * static_cast<std::uint32_t>(components);
        // q - p covers the flags, the descriptor and hival as encoded, whose length varies. A
        // hival of 255 with 3 components adds 768 bytes, or 3072 when bit 2 is set.
        total = static_cast<std::uint64_t>(q - p) + entries * ((flags & 4) ? 4 : 1);
    }
    code = ensure_bytes(cbuf, &p, total);
    if (code < 0) return code;
    std::uint8_t* block = nullptr;
    // Taken after the top-up, which may have moved the record to the start of the buffer.
    const std::uint8_t* record = p;
    if (static_cast<std::uint64_t>(cbuf->end - p) < total) {
        block = static_cast<std::uint8_t*>(kq_alloc_bytes(pst->mem, static_cast<std::uint32_t>(total), "color_space indexed table"));
        if (!block) return kq_error_vmerror;
        p = cmd_read_data(cbuf, block, static_cast<std::uint32_t>(total), p);
        record = block;
        if (!p) {
            kq_free_object(pst->mem, block, "color_space indexed table");
            return kq_error_ioerror;
        }
    } else {
        p += total;
    }
    cmd_color_space_record r{};
    // The record is decoded against its own end and not the buffer's, so a field cannot run on
    // into the command behind it.
    const std::uint8_t* end = cmd_get_color_space(record, record + total, &r);
    kq_color_space* space = nullptr;
    if (!end) code = invalid_op(pst, cbuf, band_op_color_space, at);
    if (code >= 0) code = build_color_space(pst, r, components, &space);
    if (block) kq_free_object(pst->mem, block, "color_space indexed table");
    if (code < 0) {
        if (space) rc_decrement_cs(space, "read_set_color_space");
        // A range error found while building the space means the record itself is bad, so it is
        // reported with a dump and becomes fatal. Other errors, such as lack of memory, pass
        // through unchanged.
        return code == kq_error_rangecheck ? bad_op(pst, cbuf, band_op_color_space, at, kq_error_Fatal) : code;
    }
    // The old space is released only now that the new one is complete, so a failure above leaves
    // the state with a usable colour space.
    if (pst->color_space) rc_decrement_cs(pst->color_space, "read_set_color_space");
    pst->color_space = space;
    *pptr = p;
    return 0;
}

// ---- Line and rendering parameters -------------------------------------------------------

void apply_misc2(kq_imager_state* pis, std::uint32_t mask, const cmd_misc2_fields& f, int* notes) {
    // Each mask bit says that the matching field was sent. Fields without their bit must not be
    // applied, or they would overwrite settings made by earlier commands. Here a cap_join of 0x0a
    // gives cap 1 for start, end and dashes, and join 2.
    if (mask & band_misc2_cap_join) {
        const int cap = f.cap_join >> 3;
        kq_setlinestartcap(pis, cap);
        kq_setlineendcap(pis, cap);
        kq_setlinedashcap(pis, cap);
        kq_setlinejoin(pis, f.cap_join & 7);
    }
    if (mask & band_misc2_curve_join) {
        // The curve join is stored plus 1, so that -1 can be sent as 0. A value of 5 gives curve
        // join 0, accurate curves off and stroke adjust on.
        kq_setcurvejoin(pis, (f.curve_join >> 2) - 1);
        kq_setaccuratecurves(pis, (f.curve_join >> 1) & 1);
        kq_setstrokeadjust(pis, f.curve_join & 1);
    }
    if (mask & band_misc2_flatness) {
        // A flatness with no fixed value (NaN, negative, beyond the range) is
        // held to what the conversions to fixed can take, as a fill holds it:
        // strokes and clip curves convert it unchecked.
        const float v = f.flatness;
        // The NaN test must come first: NaN compares false with everything, so it would pass both
        // range tests and be stored as it is.
        pis->flatness = v != v ? 0.2f : v < 0 ? 0.0f : v > 8388607.0f ? 8388607.0f : v;
    }
    // The stream carries the full width and the state holds half of it; the sign is dropped, so -3
    // becomes 1.5.
    if (mask & band_misc2_line_width) pis->line_params.half_width = std::fabs(f.line_width) / 2;
    if (mask & band_misc2_miter_limit) kx_set_miter_limit(&pis->line_params, f.miter_limit);
    // Four settings are packed into one value: 0x0d gives blend mode 1, text knockout on,
    // overprint mode 0 and overprint on.
    if (mask & band_misc2_op_bm_tk) {
        pis->blend_mode = f.op_bm_tk >> 3;
        pis->text_knockout = (f.op_bm_tk >> 2) & 1;
        pis->overprint_mode = pis->effective_overprint_mode = (f.op_bm_tk >> 1) & 1;
        pis->overprint = f.op_bm_tk & 1;
    }
    // The notes go to the playback state and not to the imager state.
    if (mask & band_misc2_segment_notes) *notes = f.segment_notes & 0x3f;
    if (mask & band_misc2_opacity_alpha) pis->opacity_alpha = f.opacity_alpha;
    if (mask & band_misc2_shape_alpha) pis->shape_alpha = f.shape_alpha;
    if (mask & band_misc2_alpha) pis->alpha = static_cast<std::uint16_t>(f.alpha);
}

// ---- One band ----------------------------------------------------------------------------

// Runs a command of another layer through its hook.
int run_hook(clist_playback_hook hook, playback_state* pst, playback_buffer* cbuf, std::uint8_t op,
             const std::uint8_t** pptr) {
    // A null entry means that the command is not supported in this setup. It ends the band with a
    // range error in place of a call through a null pointer.
    if (!hook) return kq_error_rangecheck;
    return hook(pst, cbuf, op, pptr);
}

// A rectangle of the stream in band coordinates, cut to the target: false
// when nothing of it is there.  (The writer only sends rectangles inside the
// band; a stream that says otherwise must not make the target walk a huge
// area.)
bool band_rect(const playback_state* pst, const cmd_rect& r, int* x, int* y, int* w, int* h) {
    // The sums are done in 64 bits, so a position plus a width cannot overflow. In a band at y0
    // 100 a rectangle at y 90 with height 30 runs from -10 to 20 and is cut to y 0, height 20.
    std::int64_t x0 = std::int64_t{r.x} - pst->x0, y0 = std::int64_t{r.y} - pst->y0;
    std::int64_t x1 = x0 + r.width, y1 = y0 + r.height;
    x0 = std::max<std::int64_t>(x0, 0);
    y0 = std::max<std::int64_t>(y0, 0);
    x1 = std::min<std::int64_t>(x1, pst->tdev->width);
    y1 = std::min<std::int64_t>(y1, pst->tdev->height);
    // Also catches zero and negative sizes. The outputs are not written in this case, so callers
    // must test the result first.
    if (x1 <= x0 || y1 <= y0) return false;
    *x = static_cast<int>(x0);
    *y = static_cast<int>(y0);
    *w = static_cast<int>(x1 - x0);
    *h = static_cast<int>(y1 - y0);
    return true;
}

// Fills with colors[1], the colour used for plain rectangles. A rectangle wholly outside the
// target counts as success.
int fill_rect(playback_state* pst, const cmd_rect& r) {
    kx_device* tdev = pst->tdev;
    int x, y, w, h;
    if (!band_rect(pst, r, &x, &y, &w, &h)) return 0;
    const cmd_rect c{x, y, w, h};
    if (!pst->lop_enabled) return tdev->procs.fill_rectangle(tdev, c.x, c.y, c.width, c.height, pst->colors[1]);
    // The raster operation has no source bitmap here. Giving the same colour for both source
    // values makes the source a solid colour.
    const kx_color_index scolors[2] = {pst->colors[1], pst->colors[1]};
    // Both tile colours unset means that the tile carries its own pixel colours; the device is
    // told so by a null pointer in place of the pair.
    const bool no_tcolors = pst->tile_colors[0] == kx_no_color_index && pst->tile_colors[1] == kx_no_color_index;
    return tdev->procs.strip_copy_rop(tdev, nullptr, 0, 0, kx_no_bitmap_id, scolors, pst->tile.data ? &pst->tile : nullptr,
                                      no_tcolors ? nullptr : pst->tile_colors, c.x, c.y, c.width, c.height,
                                      pst->phase.x, pst->phase.y, pst->lop);
}

// A copy command: its bitmap read, then drawn.
int read_copy(playback_state* pst, playback_buffer* cbuf, std::uint8_t op, const std::uint8_t** pptr) {
    const std::uint8_t* at = *pptr - 1;
    cmd_copy_header h{};
    const std::uint8_t* p = cmd_get_copy(*pptr, cbuf->end, op, pst->color_is_alpha, &h);
    if (!p) return invalid_op(pst, cbuf, op, at);
    kx_device* tdev = pst->tdev;
    const bool mono = h.op == band_op_copy_mono;
    int depth = mono ? 1 : (h.alpha ? h.alpha_depth : tdev->color_info.depth);
    const std::uint8_t* bits;
    std::uint32_t raster, width, height;
    // The bitmap is the current tile from the cache and no pixels follow in the stream. Size,
    // raster and depth are then the tile's, replacing the depth chosen above.
    if (h.use_tile) {
        if (!pst->tile.data) return unsafe_op(pst, cbuf, op, at);
        bits = pst->tile.data;
        raster = pst->tile.raster;
        width = static_cast<std::uint32_t>(pst->tile.size.x);
        height = static_cast<std::uint32_t>(pst->tile.size.y);
        depth = pst->tile_depth;
    } else {
        width = h.width;
        height = h.height;
        // A negative depth is counted as 0 here, since converting it to unsigned would give a huge
        // number; the check below then refuses it.
        const std::uint64_t row_bits = std::uint64_t{width} * static_cast<std::uint32_t>(std::max(depth, 0));
        const std::uint64_t full = (row_bits + 63) / 64 * 8;
        // A copy's bitmap decodes to at most the scratch buffer.
        // (An empty row with rows to read would loop over every row count.)
        if (depth <= 0 || depth > 64 || full * height > data_bits_size || (full == 0 && height > 0))
            return unsafe_op(pst, cbuf, op, at);
        raster = static_cast<std::uint32_t>(full);
        const std::uint32_t short_width = static_cast<std::uint32_t>((row_bits + 7) / 8);
        if (h.compression != cmd_compress_none) {
            int code = ensure_bytes(cbuf, &p, full * height);
            if (code < 0) return code;
            p = decode_bits(pst->mem, h.compression, p, cbuf->end, raster, height, pst->data_bits);
            if (!p) return unsafe_op(pst, cbuf, op, at);
            bits = pst->data_bits;
        } else {
            // This must match how the rows were stored. Rows of up to 6 bytes, and single rows,
            // are packed; wider ones are padded except for the last. At depth 1, three rows 40
            // wide take 3 * 5, or 15 bytes, while three rows 100 wide take 2 * 16 + 13, or 45.
            const bool all_short = short_width <= 6 || height == 1;
            const std::uint64_t stored = height == 0 ? 0
                                         : all_short ? std::uint64_t{short_width} * height
                                                     : (height - 1) * full + short_width;
            int code = ensure_bytes(cbuf, &p, stored);
            if (code < 0) return code;
            // Packed rows must be spread out in the scratch buffer. Other bitmaps are used where
            // they lie if all of their data is loaded and even the unstored padding of the last
            // row falls inside the buffer array, as the device is given the full raster. The
            // remaining ones are copied to the scratch buffer.
            if (all_short && height > 1) {
                p = cmd_read_short_bits(cbuf, pst->data_bits, short_width, height, raster, p);
                bits = pst->data_bits;
            } else if (static_cast<std::uint64_t>(cbuf->end - p) >= stored &&
                       p + full * height <= cbuf->data + cbuf_size) {
                bits = p;   // in place
                p += stored;
            } else {
                p = cmd_read_data(cbuf, pst->data_bits, static_cast<std::uint32_t>(stored), p);
                bits = pst->data_bits;
            }
            if (!p) return kq_error_ioerror;
        }
    }
    *pptr = p;
    // A copy's rectangle is the base of the next relative rectangle.
    pst->rect = cmd_rect{h.x, h.y, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
    // The x offset set by a misc command holds for a single copy. It is cleared here, before the
    // test for drawing, so that it cannot leak into a later copy.
    const int data_x = pst->data_x;
    pst->data_x = 0;
    if (!pst->drawing) return 0;
    // Keeps the width left after the offset from going negative. The cast also turns a negative
    // offset into a large number, which is refused as well.
    if (static_cast<std::uint32_t>(data_x) > width) return unsafe_op(pst, cbuf, op, at);
    // Far outside the band (and out of int range once moved): nothing to draw.
    const std::int64_t x64 = std::int64_t{h.x} - pst->x0, y64 = std::int64_t{h.y} - pst->y0;
    if (x64 < -(std::int64_t{1} << 30) || x64 > (std::int64_t{1} << 30) || y64 < -(std::int64_t{1} << 30) ||
        y64 > (std::int64_t{1} << 30))
        return 0;
    const int x = static_cast<int>(x64), y = static_cast<int>(y64);
    const int w = static_cast<int>(width) - data_x, hh = static_cast<int>(height);
    const bool no_tcolors = pst->tile_colors[0] == kx_no_color_index && pst->tile_colors[1] == kx_no_color_index;
    const kx_strip_bitmap* texture = pst->tile.data ? &pst->tile : nullptr;
    if (mono) {
        // An enabled logical operation takes precedence. Otherwise a tile used as a mask, or an
        // active clip, is painted with the full device colour; a plain bitmap uses the simple
        // two-colour copy.
        if (pst->lop_enabled)
            return tdev->procs.strip_copy_rop(tdev, bits, data_x, raster, kx_no_bitmap_id, pst->colors, texture,
                                              no_tcolors ? nullptr : pst->tile_colors, x, y, w, hh, pst->phase.x,
                                              pst->phase.y, pst->lop);
        if (h.use_tile || pst->active_clip)
            return kx_image_fill_masked(tdev, bits, data_x, static_cast<int>(raster), kx_no_bitmap_id, x, y, w, hh,
                                        &pst->dev_color, 1, pst->imager.log_op, pst->active_clip);
        return tdev->procs.copy_mono(tdev, bits, data_x, static_cast<int>(raster), kx_no_bitmap_id, x, y, w, hh,
                                     pst->colors[0], pst->colors[1]);
    }
    if (h.alpha)
        return tdev->procs.copy_alpha(tdev, bits, data_x, static_cast<int>(raster), kx_no_bitmap_id, x, y, w, hh,
                                      pst->colors[1], depth);
    // The source colours are null because the bitmap already holds pixel values, unlike the
    // one-bit case above.
    if (pst->lop_enabled)
        return tdev->procs.strip_copy_rop(tdev, bits, data_x, raster, kx_no_bitmap_id, nullptr, texture,
                                          no_tcolors ? nullptr : pst->tile_colors, x, y, w, hh, pst->phase.x,
                                          pst->phase.y, pst->lop);
    return tdev->procs.copy_color(tdev, bits, data_x, static_cast<int>(raster), kx_no_bitmap_id, x, y, w, hh);
}

// Extended commands; playback_stop when setup-mode playback is complete.
constexpr int playback_stop = 1;
// Handles the opcodes 0xd0 to 0xdf. Each case leaves q at the byte after its command, and *pptr
// takes it over only when the command succeeded. Helpers and hooks that may refill the buffer work
// on p instead, because q would otherwise point at moved data.
int play_extended(playback_state* pst, playback_buffer* cbuf, std::uint8_t op, const std::uint8_t** pptr,
                  const std::uint8_t* at, int action) {
    const std::uint8_t* p = *pptr;
    const std::uint8_t* q = nullptr;
    int code = 0;
    switch (op) {
        case band_op_fill_adjust: {
            std::int32_t ax = 0, ay = 0;
            q = cmd_get_fill_adjust(p, cbuf->end, &ax, &ay);
            if (!q) return invalid_op(pst, cbuf, op, at);
            // A state's fill adjust is 0 to half a pixel; beyond it the fill
            // engine's boxes leave the fixed range.
            if (ax < 0 || ax > fixed_half || ay < 0 || ay > fixed_half)
                return bad_op(pst, cbuf, op, at, kq_error_rangecheck);
            pst->imager.fill_adjust = {ax, ay};
            break;
        }
        case band_op_ctm: {
            kq_matrix m{};
            if (cbuf->end - p < 1) return invalid_op(pst, cbuf, op, at);
            // The matrix reader takes no end pointer, so its result is compared with the end
            // afterwards. Until then it may have read bytes behind the data, which are still
            // inside the buffer.
            q = cmd_read_matrix(&m, p);
            if (q > cbuf->end) return invalid_op(pst, cbuf, op, at);
            // The recorded matrix places things on the page. Subtracting the band's origin moves
            // them into the band: a ty of 1200 with y0 1000 becomes 200.
            m.tx -= static_cast<float>(pst->x0);
            m.ty -= static_cast<float>(pst->y0);
            code = kq_imager_setmatrix(&pst->imager, &m);
            break;
        }
        case band_op_misc2: {
            std::uint32_t mask = 0;
            cmd_misc2_fields f{};
            q = cmd_get_misc2(p, cbuf->end, &mask, &f);
            if (!q) return invalid_op(pst, cbuf, op, at);
            apply_misc2(&pst->imager, mask, f, &pst->segment_notes);
            break;
        }
        case band_op_dash: {
            cmd_dash d{};
            q = cmd_get_dash(p, cbuf->end, &d);
            if (!q) return invalid_op(pst, cbuf, op, at);
            // The pattern is allocated from the playback's memory, and end_playback frees it.
            code = kx_set_dash(&pst->imager.line_params.dash_params, d.pattern, static_cast<std::uint32_t>(d.count),
                               d.offset, pst->mem);
            if (code >= 0) {
                pst->imager.line_params.dash_params.adapt = d.adapt;
                code = kx_set_dot_length(&pst->imager.line_params, d.dot_length, d.dot_length_absolute);
                kq_matrix& o = pst->imager.line_params.dot_orientation;
                // The orientation is reset by each dash command, so an earlier along-y setting
                // does not persist. The swapped matrix used for along-y exchanges the two axes.
                kq_make_identity(&o);
                if (d.dot_along_y) {
                    o.xx = o.yy = 0;
                    o.xy = o.yx = 1;
                }
            }
            break;
        }
        case band_op_color_space:
            code = read_set_color_space(pst, cbuf, &p, at);
            q = p;
            break;
        case band_op_clip_on:
        case band_op_clip_off:
        case band_op_clip_begin:
        case band_op_clip_end:
            code = run_hook(clist_playback_hook_table.clip, pst, cbuf, op, &p);
            q = p;
            break;
        case band_op_image_rect:
        case band_op_image:
        case band_op_image_data:
        case band_op_image_plane_data:
            code = run_hook(clist_playback_hook_table.image, pst, cbuf, op, &p);
            q = p;
            break;
        case band_op_extended: {
            if (p >= cbuf->end) return invalid_op(pst, cbuf, op, at);
            const std::uint8_t sub = *p++;
            switch (sub) {
                case band_ext_put_params:
                    code = read_put_params(pst, cbuf, &p, at);
                    q = p;
                    if (code < 0) return code;
                    // A list that applied with 0 completes setup-mode playback.
                    if (code == 0 && action == playback_action_setup) {
                        *pptr = q;
                        return playback_stop;
                    }
                    // A positive result only means that there is more to play, so it is dropped
                    // and does not look like playback_stop to the caller.
                    code = 0;
                    break;
                case band_ext_drawing_color:
                    code = read_drawing_color(pst, cbuf, &p, at);
                    q = p;
                    break;
                case band_ext_compositor:
                    // The hook expects to read the extension byte itself, so the position goes
                    // back to just after the opcode.
                    p = at + 1;
                    code = run_hook(clist_playback_hook_table.compositor, pst, cbuf, op, &p);
                    q = p;
                    break;
                case band_ext_halftone_size: {
                    std::uint32_t size = 0;
                    q = cmd_get_w(p, cbuf->end, &size);
                    if (!q) return invalid_op(pst, cbuf, op, at);
                    code = read_alloc_ht_buff(pst, size);
                    break;
                }
                case band_ext_halftone_segment:
                    code = read_ht_segment(pst, cbuf, &p);
                    q = p;
                    break;
                default: return invalid_op(pst, cbuf, op, at);
            }
            break;
        }
        default: return invalid_op(pst, cbuf, op, at);
    }
    if (code < 0) return code;
    *pptr = q;
    return 0;
}

// The command loop over what the buffer and the stream hold; 1 when it
// stopped at the band's end-of-page byte.
int play_commands(playback_state* pst, playback_buffer* cbuf, const std::uint8_t** pptr, int action, bool* end_page) {
    // Plays until the data ends, the page ends, a setup list is applied or a command fails. The
    // first three return 0, and *end_page tells the end-of-page case apart. On a failure that
    // returns directly, *pptr is not updated.
    const std::uint8_t* p = *pptr;
    const int color_bytes = cmd_color_bytes(pst->tdev ? pst->tdev->color_info.depth : pst->cdev->color_info.depth);
    int code = 0;
    for (;;) {
        // Refilling happens between commands only, when few bytes remain. After the stream has
        // ended, the commands between warn_limit and end still play, and the loop stops when p
        // reaches end. A normal end of data then gives 0, and a stream failure gives an I/O error.
        if (p >= cbuf->warn_limit) {
            if (cbuf->end_status >= 0) {
                code = top_up_cbuf(cbuf, &p);
                if (code < 0) break;
            }
            if (p >= cbuf->end) {
                code = cbuf->end_status == status_eod ? 0 : kq_error_ioerror;
                break;
            }
        }
        const std::uint8_t* at = p;
        const std::uint8_t op = *p++;
        const std::uint8_t* q = nullptr;
        switch (op >> 4) {
            case 0x0:
                switch (op) {
                    case band_op_end_run: continue;
                    case band_op_end_page:
                        *end_page = true;
                        *pptr = p;
                        return 0;
                    case band_op_tile_size: {
                        cmd_tile_size ts{};
                        q = cmd_get_tile_size(p, cbuf->end, clist_holds_pattern_tile(pst->cdev), &ts);
                        if (!q) return invalid_op(pst, cbuf, op, at);
                        auto& tp = pst->tile_params;
                        // The products are formed in 64 bits and limited to 0xffff, since the slot
                        // header holds sizes of 16 bits.
                        const std::uint64_t w = std::uint64_t{ts.rep_width} * ts.x_reps;
                        const std::uint64_t h = std::uint64_t{ts.rep_height} * ts.y_reps;
                        if (w > 0xffff || h > 0xffff || ts.depth <= 0) return unsafe_op(pst, cbuf, op, at);
                        tp.depth = ts.depth;
                        tp.width = static_cast<std::uint32_t>(w);
                        tp.height = static_cast<std::uint32_t>(h);
                        tp.raster = static_cast<std::uint32_t>((w * static_cast<std::uint32_t>(ts.depth) + 63) / 64 * 8);
                        tp.x_reps = ts.x_reps;
                        tp.y_reps = ts.y_reps;
                        tp.rep_shift = ts.rep_shift;
                        // The shift from one whole stored tile to the next is that of all its
                        // vertical repetitions, modulo rep_width: a rep_shift of 3 with y_reps 4
                        // and rep_width 8 gives 12 mod 8, which is 4. The test on rep_width also
                        // avoids a division by zero.
                        tp.shift = ts.rep_shift && ts.rep_width ? (ts.rep_shift * ts.y_reps) % ts.rep_width : 0;
                        tp.id = ts.id;
                        p = q;
                        continue;
                    }
                    case band_op_tile_phase: {
                        std::uint32_t x = 0, y = 0;
                        q = cmd_get_w(cmd_get_w(p, cbuf->end, &x), cbuf->end, &y);
                        if (!q) return invalid_op(pst, cbuf, op, at);
                        pst->tile_phase = {static_cast<int>(x), static_cast<int>(y)};
                        // The new phase has to reach the current tile at once, since the next
                        // drawing command may use it without selecting a tile.
                        set_phase(pst);
                        p = q;
                        continue;
                    }
                    case band_op_tile_bits:
                    case band_op_bits:
                        code = read_tile_bits(pst, cbuf, op, &p);
                        if (code < 0) return code;
                        continue;
                    case band_op_tile_color:
                        // A prefix for one colour: the next colour command writes to the tile
                        // colours and then points set_colors back at the ordinary ones.
                        pst->set_colors = pst->tile_colors;
                        continue;
                    case band_op_misc: {
                        cmd_misc_op m{};
                        q = cmd_get_misc(p, cbuf->end, &m);
                        // A map form outside the seven maps is refused.
                        if (!q) return p < cbuf->end && (*p & 0xc0) == band_misc_map ? unsafe_op(pst, cbuf, op, at)
                                                                                      : invalid_op(pst, cbuf, op, at);
                        switch (m.kind) {
                            case band_misc_lop:
                                pst->lop = m.lop;
                                // The operation is remembered even while disabled, so that the
                                // later lop_on command can put it in force.
                                if (pst->lop_enabled) pst->imager.log_op = m.lop;
                                break;
                            case band_misc_data_x: pst->data_x = static_cast<int>(m.data_x); break;
                            case band_misc_map:
                                code = read_set_misc_map(m, &pst->imager, pst->mem);
                                if (code < 0) return code;
                                break;
                            default:
                                // The hook parses the command from just after the opcode, so what
                                // cmd_get_misc read is discarded and q is not used.
                                p = at + 1;
                                code = run_hook(clist_playback_hook_table.dev_halftone, pst, cbuf, op, &p);
                                if (code < 0) return code;
                                continue;
                        }
                        p = q;
                        continue;
                    }
                    case band_op_lop_on:
                        pst->lop_enabled = true;
                        pst->imager.log_op = pst->lop;
                        continue;
                    case band_op_lop_off:
                        pst->lop_enabled = false;
                        pst->imager.log_op = lop_default;
                        continue;
                    case band_op_delta_color0:
                    case band_op_delta_color1: {
                        // c already holds the current value, to which the delta is applied, so it
                        // has to be taken before set_colors is reset.
                        kx_color_index* c = &pst->set_colors[op - band_op_delta_color0];
                        q = cmd_get_color_delta(p, cbuf->end, color_bytes, c);
                        if (!q) return invalid_op(pst, cbuf, op, at);
                        pst->set_colors = pst->colors;
                        p = q;
                        continue;
                    }
                    // Does not draw. It decides how cmd_get_copy interprets the copy commands that
                    // follow, until the opposite opcode arrives.
                    case band_op_copy_color: pst->color_is_alpha = false; continue;
                    case band_op_copy_alpha: pst->color_is_alpha = true; continue;
                    default: return invalid_op(pst, cbuf, op, at);
                }
            case 0x1:
            case 0x2: {
                // High nibble 1 sets colour 0 and 2 sets colour 1; the low nibble goes to the
                // decoder. For example, 0x23 sets colour 1 and passes 3.
                kx_color_index* c = &pst->set_colors[(op >> 4) - 1];
                q = cmd_get_color(p, cbuf->end, op & 0x0f, color_bytes, c);
                if (!q) return invalid_op(pst, cbuf, op, at);
                pst->set_colors = pst->colors;
                p = q;
                continue;
            }
            case 0x3: case 0x4: case 0x5: case 0x6: case 0x7: case 0x8: {
                bool fillpage = false;
                // pst->rect is both the starting point and the result, as short forms are coded
                // relative to the previous rectangle. It must therefore be updated even when
                // nothing is drawn, or the following rectangles would be misplaced.
                q = cmd_get_rect(p, cbuf->end, op, &pst->rect, &fillpage);
                if (!q) return invalid_op(pst, cbuf, op, at);
                p = q;
                if (!pst->drawing) continue;
                if (fillpage) {
                    code = pst->tdev->procs.fillpage(pst->tdev, &pst->imager, &pst->dev_color);
                } else if (op < band_op_tile_rect) {
                    code = fill_rect(pst, pst->rect);
                } else {
                    if (!pst->tile.data) return unsafe_op(pst, cbuf, op, at);
                    int x, y, w, h;
                    if (band_rect(pst, pst->rect, &x, &y, &w, &h))
                        code = pst->tdev->procs.strip_tile_rectangle(pst->tdev, &pst->tile, x, y, w, h,
                                                                     pst->tile_colors[0], pst->tile_colors[1],
                                                                     pst->phase.x, pst->phase.y);
                }
                if (code < 0) return code;
                continue;
            }
            case 0x9:
            case 0xa:
                code = read_copy(pst, cbuf, op, &p);
                if (code < 0) return code;
                continue;
            case 0xb:
            case 0xc: {
                // Relative forms count from the current index. The new index is stored only after
                // its slot has been found.
                std::uint32_t index = pst->tile_index;
                q = cmd_get_tile_index(p, cbuf->end, op, &index);
                if (!q) return invalid_op(pst, cbuf, op, at);
                tile_slot* slot = slot_of(pst, index);
                if (!slot) return unsafe_op(pst, cbuf, op, at);
                pst->tile_index = index;
                select_tile(pst, slot);
                p = q;
                continue;
            }
            case 0xd:
                code = play_extended(pst, cbuf, op, &p, at, action);
                if (code < 0) return code;
                if (code == playback_stop) {
                    *pptr = p;
                    return 0;
                }
                continue;
            case 0xe:
            case 0xf:
                if (!cmd_opcode_is_valid(op)) return invalid_op(pst, cbuf, op, at);
                code = run_hook(clist_playback_hook_table.path, pst, cbuf, op, &p);
                if (code < 0) return code;
                continue;
            default:
                break;
        }
        return invalid_op(pst, cbuf, op, at);
    }
    *pptr = p;
    return code;
}

}  // namespace

int clist_playback_bad_op(const playback_state* pst, const playback_buffer* cbuf, std::uint8_t op,
                          const std::uint8_t* at, int code) {
    return bad_op(pst, cbuf, op, at, code);
}

// Sets one transfer, black generation or undercolour removal map from a decoded misc command. The
// effective transfer functions are rebuilt at the end, so they follow each successful change.
int read_set_misc_map(const cmd_misc_op& m, kq_imager_state* pis, kq_memory_t* mem) {
    const int index = m.map_index;
    kx_transfer_map** slot = map_slot(pis, index);
    if (!slot || m.map_type > band_map_sampled) return kq_error_rangecheck;
    if (index == band_map_transfer) {
        // The default transfer replaces the colour components' maps.
        kx_transfer_colored* rgb[3] = {&pis->transfer.red, &pis->transfer.green, &pis->transfer.blue};
        const char* names[3] = {"cmd_select_map(red)", "cmd_select_map(green)", "cmd_select_map(blue)"};
        for (int k = 0; k < 3; ++k) {
            rc_decrement(rgb[k]->map, names[k]);
            // After these three are emptied, the gray map changed below is the only transfer map
            // left in the state.
            rgb[k]->map = nullptr;
            rgb[k]->comp = -1;
        }
    }
    // This test and the next rely on the order of the band_map constants: the transfer indices
    // come first, with red to gray as one block that ends at band_map_transfer_gray.
    const bool is_transfer = index <= band_map_transfer_gray;
    if (index >= band_map_transfer_red && index <= band_map_transfer_gray) {
        kx_transfer_colored* tc = index == band_map_transfer_red     ? &pis->transfer.red
                                  : index == band_map_transfer_green ? &pis->transfer.green
                                  : index == band_map_transfer_blue  ? &pis->transfer.blue
                                                                     : &pis->transfer.gray;
        tc->comp = m.component;
    }
    // Black generation and undercolour removal may be absent, so no map clears the slot. A
    // transfer slot instead gets an identity map below, so it does not become null.
    if (m.map_type == band_map_none && !is_transfer) {
        rc_decrement(*slot, map_cname(index));
        *slot = nullptr;
    } else {
        kx_transfer_map* map = *slot;
        // A map that other holders share, or that came from other memory, must not be changed in
        // place, because the change would show up elsewhere. It is replaced by a fresh one, and
        // the old reference is dropped only once that allocation has succeeded.
        if (!map || map->rc.ref_count > 1 || map->rc.memory != mem) {
            kx_transfer_map* fresh = kx_transfer_map_new_identity(mem, map_cname(index));
            if (!fresh) return kq_error_vmerror;
            rc_decrement(map, map_cname(index));
            *slot = map = fresh;
        }
        if (m.map_type == band_map_sampled) {
            map->proc = kq_mapped_transfer;
            // The samples are stored as 2-byte integers, so entry i starts at byte 2 * i.
            for (int i = 0; i < transfer_map_size; ++i) map->values[i] = cmd_load_int16(m.map_data + 2 * i);
        } else {
            kx_set_identity_transfer(map);
        }
    }
    kx_imager_set_effective_xfer(pis);
    return 0;
}

kq_imager_state clist_imager_state_initial() {
    static const kq_imager_state initial = [] {
        kq_imager_state s = kx_imager_state_template();
        const kq_matrix ctm{300.0f / 72, 0, 0, -300.0f / 72, 0, 0};
        kq_imager_setmatrix(&s, &ctm);
        return s;
    }();
    return initial;
}

namespace {

// Sets up the state for one run. It may return partway with an error, and the caller still runs
// end_playback; that is why everything is cleared first and imager_made is set only after the
// imager state exists.
int start_playback(playback_state* pst, int action, kx_device_clist* cdev, kx_device* target, int x0, int y0,
                   kq_memory_t* mem) {
    *pst = playback_state{};
    pst->cdev = cdev;
    pst->target = target;
    pst->band_target = target;
    // Setup-mode playback may have no target; commands that need a device then use the band-list
    // device itself.
    pst->tdev = target ? target : static_cast<kx_device*>(cdev);
    pst->drawing = action == playback_action_render;
    pst->mem = mem;
    pst->x0 = x0;
    pst->y0 = y0;
    pst->colors[0] = pst->colors[1] = kx_no_color_index;
    pst->tile_colors[0] = pst->tile_colors[1] = kx_no_color_index;
    pst->set_colors = pst->colors;
    pst->lop = lop_default;
    color_set_null(&pst->dev_color);
    pst->imager = clist_imager_state_initial();
    int code = kq_imager_state_initialize(&pst->imager, mem);
    if (code < 0) return code;
    pst->imager_made = true;
    if (cdev->icc_cache_cl) {
        // Replaces the state's own link cache with the device's, so that bands share its links.
        // The added reference balances the release made with the imager state.
        rc_decrement(pst->imager.icc_link_cache, "clist_plaback_band");
        pst->imager.icc_link_cache = cdev->icc_cache_cl;
        rc_increment(cdev->icc_cache_cl);
    }
    if (target) kx_set_cmap_procs(&pst->imager, target);
    // The same value set_phase gives for a tile phase of 0, so drawing before the first tile
    // command is already aligned with the page.
    pst->imager.screen_phase[0] = pst->imager.screen_phase[1] = kq_int_point{-x0, -y0};
    pst->color_space = kq_cspace_new_DeviceGray(mem);
    if (!pst->color_space) return kq_error_vmerror;
    pst->data_bits = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, data_bits_size, "clist_playback_band(data_bits)"));
    if (!pst->data_bits) return kq_error_vmerror;
    return 0;
}

// Undoes start_playback and releases what the commands left behind, including after a failure
// partway. Pointers released here are set to null. The path, compositor and image parts go first,
// while the imager state still exists.
void end_playback(playback_state* pst) {
    clist_playback_paths_free(pst);
    clist_playback_compositors_free(pst);
    clist_playback_image_free(pst);
    if (pst->ht_buff.data) kq_free_object(pst->mem, pst->ht_buff.data, "clist_playback_band(ht_buff)");
    pst->ht_buff.data = nullptr;
    if (pst->color_space) rc_decrement_cs(pst->color_space, "clist_playback_band");
    pst->color_space = nullptr;
    // The dash pattern and the pattern cache hang from the imager state, so they are released only
    // if it was made, and before the state itself.
    if (pst->imager_made) {
        kx_dash_params& dash = pst->imager.line_params.dash_params;
        if (dash.pattern) kq_free_object(pst->mem, dash.pattern, "clist_playback_band");
        dash.pattern = nullptr;
        // Pattern tiles loaded while playing the band live in a cache the
        // playback's imager state made for itself.
        kx_pattern_cache_free(pst->imager.pattern_cache);
        pst->imager.pattern_cache = nullptr;
        kq_imager_state_release(&pst->imager);
        pst->imager_made = false;
    }
    if (pst->data_bits) kq_free_object(pst->mem, pst->data_bits, "clist_playback_band(data_bits)");
    pst->data_bits = nullptr;
}

}  // namespace

// Plays one band from the stream, in setup or render mode; rendering requires a target. It returns
// 0 or a negative error. The buffer lives across runs while the state is made anew for each, so a
// following run starts at the byte where the last one stopped, with default settings.
int clist_playback_band(int action, kx_device_clist* cdev, stream* s, kx_device* target, int x0, int y0,
                        kq_memory_t* mem) {
    if (!cdev || !s || !mem || (action == playback_action_render && !target)) return kq_error_rangecheck;
    playback_buffer cbuf;
    // The compact matrix is decoded from a fixed 25 bytes, which may reach
    // past the valid data: they are never left uninitialised.
    std::memset(cbuf.data, 0, sizeof cbuf.data);
    cbuf.size = cbuf_size;
    cbuf.s = s;
    cbuf.end_status = 0;
    // The buffer starts out as used up: the position equals the end, so the first pass of the
    // command loop fills it completely.
    const std::uint8_t* ptr = cbuf.data + cbuf.size;
    set_cb_end(&cbuf, ptr);
    // The reader's tile table: slots stored by this band's commands only.
    std::memset(cdev->tile_table, 0, (static_cast<std::size_t>(cdev->tile_hash_mask) + 1) * sizeof(std::uint64_t));
    auto* pst = static_cast<playback_state*>(kq_alloc_bytes(mem, sizeof(playback_state), "clist_playback_band"));
    if (!pst) return kq_error_vmerror;
    int code;
    for (;;) {
        bool end_page = false;
        code = start_playback(pst, action, cdev, target, x0, y0, mem);
        if (code >= 0) code = play_commands(pst, &cbuf, &ptr, action, &end_page);
        // Runs even if start_playback failed, because that may leave some allocations behind.
        end_playback(pst);
        if (code < 0 || action == playback_action_setup || end_page) break;
        // Data after a run that did not end the page is played anew.
        if (ptr >= cbuf.end && cbuf.end_status < 0) break;
    }
    kq_free_object(mem, pst, "clist_playback_band");
    // Positive results are internal signals, and callers see 0 for them.
    return code < 0 ? code : 0;
}

}  // namespace corvane
