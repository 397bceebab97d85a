// PCL XL raster data: the colour space of a bitmap, raster patterns (their
// records, dictionaries and cached tiles), images drawn at the current
// point, raster patterns defined by id, and scan lines filled with the
// brush.  Image and pattern rows share one row decoder (uncompressed,
// run-length, JPEG and delta-row blocks).
#include <algorithm>
#include <cstring>

#include "base/color/indexed_cspace.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/image/image_types.h"
#include "base/memory/memory.h"
#include "base/path/path_construct.h"
#include "base/pattern/pattern_cache.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/state_rop.h"
#include "base/stream/filter_dct.h"
#include "base/stream/filter_rle.h"
#include "base/stream/jpeg_glue.h"
#include "base/state/state_color.h"
#include "pclxl/pxl_color.h"
#include "pclxl/pxl_operators.h"
#include "pl/pl_services.h"

namespace corvane {

const kq_struct_type_t st_px_pattern = kq_make_struct_type<px_pattern_t>("px_pattern_t");

// ---- Bitmap colour spaces -------------------------------------------------------------

int px_image_color_space(kq_image1_t* image, const px_bitmap_params_t* params, const std::uint8_t* palette,
                         std::uint32_t palette_size, kq_state* pgs) {
    kq_memory_t* mem = kq_state_memory(pgs);
    kq_color_space* base = nullptr;
    // Cases 5 and 6 share the sRGB space. Any other value ends in an error before anything has
    // been allocated, so the early returns here have nothing to release.
    switch (params->color_space) {
    case 1: base = kq_cspace_new_DeviceGray(mem); break;
    case 2: base = kq_cspace_new_DeviceRGB(mem); break;
    case 5:
    case 6:
        if (pl_cspace_init_SRGB(&base, pgs) < 0) return errorInsufficientMemory;
        break;
    default: return errorIllegalAttributeValue;
    }
    if (!base) return errorInsufficientMemory;
    kq_color_space* pcs = base;
    if (params->indexed) {
        // The indexed space gets its own copy of the palette, so it does not depend on the
        // caller's buffer after this call.
        auto* table = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, palette_size, "px_image_color_space(palette)"));
        if (!table) {
            rc_decrement_cs(base, "px_image_color_space");
            return errorInsufficientMemory;
        }
        if (palette_size) std::memcpy(table, palette, palette_size);
        // The entry count comes from the depth: 4 bits give 16 entries, 8 bits give 256. The local
        // reference to the base is dropped afterwards on both outcomes, while the table is freed
        // here only on failure; after success it belongs to the indexed space.
        const int code = kq_cspace_build_Indexed(&pcs, base, 1 << params->depth, table, palette_size, mem);
        rc_decrement_cs(base, "px_image_color_space");
        if (code < 0) {
            kq_free_object(mem, table, "px_image_color_space(palette)");
            return code == kq_error_vmerror ? errorInsufficientMemory : errorImagePaletteMismatch;
        }
    }
    // From here on the image carries the colour space reference, which free_image_enum drops
    // later. The error returns above come before this point and leave the image untouched.
    kq_image_t_init_adjust(image, pcs, true);
    image->BitsPerComponent = params->depth;
    if (params->indexed) {
        // A decode range of 0 to 15 for 4-bit samples (0 to 255 for 8-bit ones) makes a sample
        // value serve directly as its palette index, without scaling.
        image->Decode[0] = 0;
        image->Decode[1] = static_cast<float>((1 << params->depth) - 1);
    }
    // An sRGB image starts from sRGB black when the current colour has
    // components (the colour an image combines with).
    if ((params->color_space == 5 || params->color_space == 6) && pgs->color[0].color_space &&
        kq_color_space_num_components(pgs->color[0].color_space) > 0)
        pl_setSRGBcolor(pgs, 0, 0, 0);
    return 0;
}

// ---- Raster pattern records -----------------------------------------------------------

void rc_free_px_pattern(kq_memory_t* memory, void* object, const char*) {
    auto* pattern = static_cast<px_pattern_t*>(object);
    // Gives back what pxBeginRastPattern charged to the budget. The pointer leads to a field of
    // px_state_t, so that state has to outlive the patterns charged to it.
    if (pattern->bytes_held) *pattern->bytes_held -= pattern->bytes;
    if (pattern->palette) kq_free_object(memory, pattern->palette, "rc_free_px_pattern(palette)");
    if (pattern->data) kq_free_object(memory, pattern->data, "rc_free_px_pattern(data)");
    kq_free_object(memory, pattern, "rc_free_px_pattern");
}

// Drops one reference instead of freeing, so a pattern still held elsewhere survives its removal.
void px_free_pattern(kq_memory_t*, void* object, const char* client_name) {
    auto* pattern = static_cast<px_pattern_t*>(object);
    rc_decrement(pattern, client_name);
}

// Builds a fixed four-byte key, high byte first, so that the result does not depend on the
// machine's byte order: id 258 gives 0, 0, 1, 2. Negative ids are legal, and -1 gives four bytes
// of 255. Code that looks up a pattern has to use the same key form.
void px_pattern_key(std::int32_t id, std::uint8_t key[4]) {
    const auto u = static_cast<std::uint32_t>(id);
    key[0] = static_cast<std::uint8_t>(u >> 24);
    key[1] = static_cast<std::uint8_t>(u >> 16);
    key[2] = static_cast<std::uint8_t>(u >> 8);
    key[3] = static_cast<std::uint8_t>(u);
}

namespace {

// Picks tiles by the remainder of their id: level 0 matches ids divisible by 3, level 1 also those
// with remainder 1, and level 2 or more matches all. A negative level turns into a huge unsigned
// number and so matches all too.
bool px_pattern_purge_proc(const kx_color_tile* ctile, void* data) {
    const int level = *static_cast<const int*>(data);
    return static_cast<std::uint64_t>(ctile->uid.id) % 3 <= static_cast<std::uint64_t>(level);
}

}  // namespace

// Does nothing without a graphics state or a pattern cache. The level is passed by address, which
// is enough because it is needed only while the winnowing call runs.
void px_purge_pattern_cache(px_state_t* pxs, int level) {
    if (!pxs->pgs) return;
    if (kx_pattern_cache* cache = pxs->pgs->pattern_cache) kx_pattern_cache_winnow(cache, px_pattern_purge_proc, &level);
}

// ---- The row decoder ------------------------------------------------------------------------

namespace {

// The state of one image's or pattern's rows.
struct px_bitmap_enum_t {
    // The allocator of the row, the seed and the JPEG state; bitmap_release frees them through the
    // same one.
    kq_memory_t* mem;
    std::uint32_t data_per_row;        // row bytes
    std::uint8_t* row;                 // a padded row (room for the largest padding)
    std::uint32_t row_room;
    // The current block.
    int method;
    std::uint32_t padded;              // padded row length of methods 0 and 1
    std::uint32_t block_height;
    std::uint32_t rows_done;           // rows completed in the block
    // Carries a partly filled row from one call to the next, so a row may be split anywhere
    // between two pieces of input.
    std::uint32_t pos;                 // bytes of the current row so far
    // Run-length.
    stream_RLD_state rld;
    // The run-length state is set up once for an image or pattern and then reused by its later
    // blocks.
    bool rld_ready;
    // JPEG.
    stream_DCT_state* dct;
    bool block_in_hand;                // the rest of the data block is in the source
    bool jpeg_end_failed;              // the decoder failed at the end of the image
    // Delta row.
    std::uint8_t* seed;
    int delta_phase;                   // 0 count low, 1 count high, 2 command, 3 offset, 4 data
    std::uint32_t delta_left;          // bytes of the row's data left
    std::uint32_t delta_replace;       // bytes still to replace
    std::uint32_t delta_at;            // where the next replacement starts
    bool delta_row_started;
};
// begin_bitmap fills this record on the caller's stack and it is then copied whole into the image
// or pattern record. Its pointers are therefore plain ones, and bitmap_release does the freeing
// instead of a destructor.
static_assert(std::is_trivially_copyable_v<px_bitmap_enum_t>);

// Reports a decoder's error.
int stream_error(stream_state*, const char* message) {
    errprintf_nomem("pxl stream error %s\n", message);
    return 0;
}

// The decoder's own release has to run before its state is freed. Clearing the pointer makes a
// second call harmless, which matters because the end of a block, the start of the next one and
// bitmap_release all call this.
void free_dct(px_bitmap_enum_t* b) {
    if (!b->dct) return;
    b->dct->filter_class->release(b->dct);
    kq_free_object(b->mem, b->dct, "px DCT state");
    b->dct = nullptr;
}

// Works at any stage, even when no block was ever read, because begin_bitmap leaves all the
// pointers null. The two names are just labels for the allocator.
void bitmap_release(px_bitmap_enum_t* b, const char* row_name, const char* seed_name) {
    free_dct(b);
    if (b->row) kq_free_object(b->mem, b->row, row_name);
    if (b->seed) kq_free_object(b->mem, b->seed, seed_name);
    b->row = nullptr;
    b->seed = nullptr;
}

// The bitmap parameters of BeginImage and BeginRastPattern (the first five
// attributes of both) and the decoder's row size and buffer.
int begin_bitmap(px_bitmap_params_t* params, px_bitmap_enum_t* b, const px_args_t* par, const px_state_t* pxs) {
    const px_gstate_t* pxgs = pxs->pxgs;
    params->indexed = par->pv[0]->value.i == eIndexedPixel;
    // Anything other than the 1-bit and 4-bit values is taken as 8 bits.
    params->depth = par->pv[1]->value.i == e1Bit ? 1 : par->pv[1]->value.i == e4Bit ? 4 : 8;
    params->width = static_cast<std::uint32_t>(par->pv[2]->value.i);
    params->height = static_cast<std::uint32_t>(par->pv[3]->value.i);
    params->dest_width = px_value_real(par->pv[4], 0);
    params->dest_height = px_value_real(par->pv[4], 1);
    params->color_space = pxgs->color_space;
    if (params->indexed) {
        if (!pxgs->palette_data) return errorMissingPalette;
        const int comps = params->color_space == 1 ? 1 : 3;
        // The palette must fill the index range exactly: 4-bit gray needs 1 << 4 = 16 bytes, 8-bit
        // colour with three components needs 3 << 8 = 768. With this check no sample can index
        // past the table.
        if (pxgs->palette_size != static_cast<std::uint32_t>(comps << params->depth)) return errorImagePaletteMismatch;
    }
    const std::uint64_t row_bytes = px_bitmap_row_bytes(params);
    // Rows past the largest padding (255) still fit in 32 bits.
    if (row_bytes > 0x7fffff00u) return errorInsufficientMemory;
    *b = px_bitmap_enum_t{};
    b->mem = pxs->memory;
    b->data_per_row = static_cast<std::uint32_t>(row_bytes);
    // Leaves space for the longest padded row, rounded up to a multiple of 8. A row of 10 bytes
    // gets (10 + 255 + 7) rounded down to 272. The run-length decoder writes padding into this
    // buffer, so it must not shrink to data_per_row.
    b->row_room = static_cast<std::uint32_t>((row_bytes + 255 + 7) & ~std::uint64_t{7});
    return 0;
}

// Sets up the decoder for a block (ReadImage / ReadRastPattern attributes:
// StartLine, BlockHeight, CompressMode, PadBytesMultiple).
int begin_block(px_bitmap_enum_t* b, const px_args_t* par) {
    b->method = par->pv[2]->value.i;
    b->block_height = static_cast<std::uint32_t>(par->pv[1]->value.i);
    b->rows_done = 0;
    b->pos = 0;
    // A missing pad attribute means rows padded to a multiple of 4 bytes.
    const std::uint32_t p = par->pv[3] ? static_cast<std::uint32_t>(par->pv[3]->value.i) : 4;
    const std::uint32_t n = b->data_per_row;
    // Rounds the row up to a multiple of p, with 0 meaning no padding. Powers of two use a mask: n
    // = 10 and p = 4 give 13 & ~3 = 12. Other values need the division: n = 10 and p = 6 give 15 /
    // 6 * 6 = 12.
    if (p == 0)
        b->padded = n;
    else if ((p & (p - 1)) == 0)
        b->padded = (n + p - 1) & ~(p - 1);
    else
        b->padded = (n + p - 1) / p * p;
    if (!b->row) {
        b->row = static_cast<std::uint8_t*>(kq_alloc_bytes(b->mem, b->row_room, "pxReadImage(row)"));
        if (!b->row) return errorInsufficientMemory;
        std::memset(b->row, 0, b->row_room);
    }
    switch (b->method) {
    case eRLECompression:
        if (!b->rld_ready) {
            s_init_state(&b->rld, &s_RLD_template, b->mem);
            s_RLD_template.set_defaults(&b->rld);
            // A block ends when its rows are complete, whatever codes its data holds, so stopping
            // at an end-of-data code is turned off before init.
            b->rld.stop_at_eod = 0;
            b->rld.pending_count = 0;
            if (s_RLD_template.init(&b->rld) < 0) return -1;
            b->rld_ready = true;
        }
        break;
    case eJPEGCompression: {
        // Each JPEG block is a stream of its own, so a decoder left over from an unfinished block
        // is discarded and a new one is built.
        free_dct(b);
        b->jpeg_end_failed = false;
        auto* ss = static_cast<stream_DCT_state*>(s_alloc_state(b->mem, &st_DCT_state, "px DCT state"));
        if (!ss) return errorInsufficientMemory;
        s_init_state(ss, &s_DCTD_template, b->mem);
        s_DCTD_set_defaults(ss);
        ss->report_error = stream_error;
        // Without the glue the decoder is not complete enough for free_dct, which also calls its
        // release procedure, so here only the bare state is freed.
        if (s_DCTD_alloc_glue(ss) < 0) {
            kq_free_object(b->mem, ss, "px DCT state");
            return errorInsufficientMemory;
        }
        // Asks for output space of a whole row, and at least one byte. The change is made in the
        // decoder's own template copy, leaving the shared s_DCTD_template alone.
        ss->glue->template_copy.min_out_size = b->data_per_row ? b->data_per_row : 1;
        // Stored before init so that free_dct can find and release the decoder if init fails.
        b->dct = ss;
        if (ss->filter_class->init(ss) < 0) {
            free_dct(b);
            return errorInsufficientMemory;
        }
        break;
    }
    case eDeltaRowCompression:
        // Zeroed when first allocated, so the first delta row of an image is coded against a row
        // of zeros. Later delta blocks find the last delta row decoded. The size is at least one
        // byte, so an empty row still gets a valid pointer.
        if (!b->seed) {
            b->seed = static_cast<std::uint8_t*>(kq_alloc_bytes(b->mem, b->data_per_row ? b->data_per_row : 1,
                                                                "read_deltarow_bitmap_data"));
            if (!b->seed) return errorInsufficientMemory;
            std::memset(b->seed, 0, b->data_per_row);
        }
        b->delta_phase = 0;
        b->delta_row_started = false;
        break;
    // Uncompressed data need no setup. An unknown method also passes here and is refused by
    // read_bitmap.
    default: break;
    }
    return 0;
}

// Moves the three source fields in step. The count must not exceed the bytes available, since that
// field is unsigned and would wrap.
void take(px_args_t* par, std::uint32_t n) {
    par->source.data += n;
    par->source.available -= n;
    par->source.position += n;
}

// Notes, at each call of a reading operator, whether the rest of the data
// block lies in the bytes handed to it.
void note_block_end(px_bitmap_enum_t* b, const px_args_t* par) {
    b->block_in_hand = par->source.available >= px_parser_data_left(par->parser);
}

// After the image's last row, the JPEG decoder goes on to the end of the
// image (its end marker, and whatever it skips before one) through the rest
// of the data block, so that the block is used alike however its bytes
// arrived: 0 when the decoder is done, 43 while it waits for more of the
// block, or an error.  With the whole block in hand a missing end marker is
// supplied.
int finish_jpeg(px_bitmap_enum_t* b, px_args_t* par) {
    stream_DCT_state* ss = b->dct;
    // The decoder already failed while giving out the last row; the error held back then is
    // reported now.
    if (b->jpeg_end_failed) return errorIllegalDataValue;
    if (!ss || ss->phase >= 5) return 0;
    // Stream cursors point one byte before the next byte, and their limit is the last byte itself.
    // That explains the - 1 here and the + 1 when the bytes used are worked out.
    stream_cursor_read r{par->source.data - 1, par->source.data + par->source.available - 1};
    // Pointer and limit are equal, so there is no output room: the decoder can read on to its end
    // but cannot write into the row buffer.
    stream_cursor_write w{b->row - 1, b->row - 1};
    const int status = ss->filter_class->process(ss, &r, &w, b->block_in_hand);
    take(par, static_cast<std::uint32_t>(r.ptr + 1 - par->source.data));
    if (status < 0 && status != status_eod) return errorIllegalDataValue;
    return ss->phase >= 5 ? 0 : pxNeedDataInBlock;
}

// The next row of the block: 1 with *prow, 42 for more data (43 for more of
// the current data block), 0 when the block is complete, or an error.
int read_bitmap(px_bitmap_enum_t* b, const std::uint8_t** prow, px_args_t* par) {
    // The JPEG trailer is used up before completion is reported. If that has to wait for data,
    // rows_done stays at the limit and the next call comes straight back here.
    if (b->rows_done >= b->block_height) {
        if (b->method == eJPEGCompression) {
            const int code = finish_jpeg(b, par);
            if (code != 0) return code;
            free_dct(b);
        }
        return 0;
    }
    const std::uint32_t n = b->data_per_row;
    switch (b->method) {
    case eNoCompression: {
        // When no partial row is pending and a whole padded row is at hand, the row is handed out
        // in place, without copying.
        if (b->pos == 0 && par->source.available >= b->padded) {
            *prow = par->source.data;
            take(par, b->padded);
            ++b->rows_done;
            return 1;
        }
        // Gathers a split row. Padding is consumed but not stored: with n = 10, padded = 12, pos =
        // 8 and enough input, k is 4 and only 2 bytes are copied.
        const std::uint32_t k = std::min(par->source.available, b->padded - b->pos);
        if (b->pos < n) std::memcpy(b->row + b->pos, par->source.data, std::min(k, n - b->pos));
        take(par, k);
        b->pos += k;
        if (b->pos < b->padded) return pxNeedData;
        b->pos = 0;
        ++b->rows_done;
        *prow = b->row;
        return 1;
    }
    case eRLECompression: {
        stream_cursor_read r{par->source.data - 1, par->source.data + par->source.available - 1};
        // Here padding is part of the decoded output, so the room runs to the padded length and
        // not just to data_per_row. Output stops at the end of the row, and input the decoder has
        // not used stays in the source for the next row.
        stream_cursor_write w{b->row + b->pos - 1, b->row + b->padded - 1};
        const int status = s_RLD_template.process(&b->rld, &r, &w, false);
        const auto used = static_cast<std::uint32_t>(r.ptr + 1 - par->source.data);
        take(par, used);
        b->pos = static_cast<std::uint32_t>(w.ptr + 1 - b->row);
        if (status < 0 && status != status_eod) return -1;
        if (b->pos < b->padded) return pxNeedData;
        b->pos = 0;
        ++b->rows_done;
        *prow = b->row;
        return 1;
    }
    case eJPEGCompression: {
        stream_DCT_state* ss = b->dct;
        if (!ss) return -1;
        // The decoder's rows are checked against the image's before any
        // row is written: the first call has no output room.
        if (ss->phase < 3) {
            stream_cursor_read r{par->source.data - 1, par->source.data + par->source.available - 1};
            stream_cursor_write w{b->row - 1, b->row - 1};
            const int status = ss->filter_class->process(ss, &r, &w, false);
            take(par, static_cast<std::uint32_t>(r.ptr + 1 - par->source.data));
            if (status < 0 && status != status_eod) return errorIllegalDataValue;
            if (ss->phase < 3) return pxNeedData;
        }
        // A JPEG whose rows differ in length from the declared ones is refused: an 8-bit RGB image
        // 100 pixels wide needs exactly 300 bytes. The row buffer and the consumers of rows count
        // on data_per_row.
        if (ss->row_size != n) return errorIllegalDataValue;
        stream_cursor_read r{par->source.data - 1, par->source.data + par->source.available - 1};
        // The room left is the rest of one row, so pos lets a row be completed over several calls.
        stream_cursor_write w{b->row + b->pos - 1, b->row + n - 1};
        const int status = ss->filter_class->process(ss, &r, &w, false);
        take(par, static_cast<std::uint32_t>(r.ptr + 1 - par->source.data));
        b->pos = static_cast<std::uint32_t>(w.ptr + 1 - b->row);
        // Once the data has run out the decoder makes up every row left
        // from nothing: a few bytes could declare 65000 x 65000 pixels.  A
        // block whose data ends more than an MCU row (16 lines) before its
        // image is refused; a short last MCU row still prints.
        if (const jpeg_decompress_data* jdd = ss->decompress;
            jdd && jdd->data_ran_out && jdd->dinfo.output_height - jdd->dinfo.output_scanline > 16)
            return errorIllegalDataValue;
        if (status < 0 && status != status_eod) {
            // A failure past the last row (at the end of the image) comes
            // after that row, as it does when the end arrives later.
            if (b->pos < n || ss->phase < 4) return errorIllegalDataValue;
            // The finished row is still delivered; finish_jpeg turns this flag into an error once
            // the block's rows are done.
            b->jpeg_end_failed = true;
        }
        // With the row incomplete, the end of the JPEG data is an error, while any other status
        // here just means more input is needed.
        if (b->pos < n) return status == status_eod ? errorIllegalDataValue : pxNeedData;
        b->pos = 0;
        ++b->rows_done;
        *prow = b->row;
        return 1;
    }
    // A row is a two-byte count, low byte first, then that many bytes of commands and data. Take
    // 3, 0, 34, A, B: the count is 3, command 34 means replace (34 >> 5) + 1 = 2 bytes at offset
    // 34 & 31 = 2, so A and B go to columns 2 and 3 and the row is complete.
    case eDeltaRowCompression:
        for (;;) {
            // Starting from a copy of the seed is what makes bytes not mentioned in the data
            // repeat the row above.
            if (!b->delta_row_started) {
                std::memcpy(b->row, b->seed, n);
                b->delta_row_started = true;
                b->delta_phase = 0;
                b->delta_at = 0;
            }
            // Tested before asking for input, so a row that ends with the last available byte is
            // delivered at once. A count of zero also ends here and repeats the seed unchanged. A
            // replacement cut short by the count is dropped, as the next row starts again at phase
            // 0.
            if (b->delta_phase >= 2 && b->delta_left == 0) {
                // The row is complete: it becomes the seed.
                std::memcpy(b->seed, b->row, n);
                b->delta_row_started = false;
                ++b->rows_done;
                *prow = b->row;
                return 1;
            }
            if (par->source.available == 0) return pxNeedData;
            const std::uint8_t c = *par->source.data;
            take(par, 1);
            switch (b->delta_phase) {
            case 0:
                b->delta_left = c;
                b->delta_phase = 1;
                break;
            case 1:
                b->delta_left |= std::uint32_t{c} << 8;
                b->delta_phase = 2;
                break;
            case 2:
                --b->delta_left;
                b->delta_replace = (c >> 5) + 1u;
                // Offsets are relative to the end of the previous replacement, because writing
                // data moves delta_at forward too.
                b->delta_at += c & 31u;
                // An offset of 31 continues in further bytes, added until one is not 255: 31, 255,
                // 10 makes 296. The row count limits these to under 65536 bytes, so the 32-bit sum
                // cannot overflow.
                b->delta_phase = (c & 31u) == 31 ? 3 : 4;
                break;
            case 3:
                --b->delta_left;
                b->delta_at += c;
                if (c != 255) b->delta_phase = 4;
                break;
            default:
                --b->delta_left;
                // The position is checked when a byte is stored, not when the offset is added. An
                // offset past the row end is therefore an error only if data follow it.
                if (b->delta_at >= n) return -1;
                b->row[b->delta_at++] = c;
                if (--b->delta_replace == 0) b->delta_phase = 2;
                break;
            }
        }
    default: return -1;
    }
}

// ---- Images ------------------------------------------------------------------------------

struct px_image_enum_t {
    kq_image1_t image;
    // May be null; rows are then decoded and counted but not passed on.
    kx_image_enum_common_t* info;
    px_bitmap_enum_t benum;
    int last_method;
};
static_assert(std::is_trivially_copyable_v<px_image_enum_t>);
const kq_struct_type_t st_px_image_enum = kq_make_struct_type<px_image_enum_t>("px_image_enum_t");

// Does not end the image itself: when info is set, the caller has to call kx_image_end first,
// while the image and its colour space still exist.
void free_image_enum(px_state_t* pxs, px_image_enum_t* e) {
    bitmap_release(&e->benum, "pxEndImage(row)", "pxEndImage(seedrow)");
    if (e->image.ColorSpace) rc_decrement_cs(e->image.ColorSpace, "pxEndImage(image.ColorSpace)");
    kq_free_object(pxs->memory, e, "pxEndImage(pxenum)");
}

// ---- Raster patterns ------------------------------------------------------------------------

struct px_pattern_enum_t {
    px_bitmap_enum_t benum;
    std::int32_t pattern_id;
    int persistence;
    // Holds the creating reference until pxEndRastPattern hands it to a dictionary.
    px_pattern_t* pattern;
    std::uint32_t start_line;
};
static_assert(std::is_trivially_copyable_v<px_pattern_enum_t>);
const kq_struct_type_t st_px_pattern_enum = kq_make_struct_type<px_pattern_enum_t>("px_pattern_enum_t");

// Drops the pattern too if no dictionary has taken it over, which is how a failed or abandoned
// definition is undone.
void free_pattern_enum(px_state_t* pxs, px_pattern_enum_t* e) {
    bitmap_release(&e->benum, "pxEndRastPattern(row)", "pxEndRastPattern(seedrow)");
    if (e->pattern) rc_decrement(e->pattern, "pxEndRastPattern(pattern)");
    kq_free_object(pxs->memory, e, "pxEndRastPattern(pxenum)");
}

// Black, or the brush when it paints or the raster operation uses it.
int image_color(px_state_t* pxs) {
    const int rop = kq_currentrasterop(pxs->pgs);
    // The operation ignores the brush when its two four-bit halves are equal. For 0xCC both are
    // 12, so a null brush leaves black; for 0xF0 they are 15 and 0, so the brush is set even when
    // it is null.
    int code;
    if (pxs->pxgs->brush.type != pxpNull || ((rop >> 4) & 0xf) != (rop & 0xf))
        code = px_set_paint(&pxs->pxgs->brush, pxs);
    else
        code = pxs->useciecolor ? pl_setSRGBcolor(pxs->pgs, 0, 0, 0) : kq_setgray(pxs->pgs, 0);
    if (code < 0) return code;
    return px_set_halftone(pxs);
}

}  // namespace

// The order matters: image_color has to come before px_image_color_space, which looks at the
// current colour and may replace it with sRGB black. The image is registered in the state only
// after all steps have succeeded.
int pxBeginImage(px_args_t* par, px_state_t* pxs) {
    kq_point cp;
    if (kq_currentpoint(pxs->pgs, &cp) < 0) return errorCurrentCursorUndefined;
    int code = image_color(pxs);
    if (code < 0) return code;
    px_bitmap_params_t params;
    px_bitmap_enum_t benum;
    if ((code = begin_bitmap(&params, &benum, par, pxs)) < 0) return code;
    auto* e = kq_alloc_struct_object<px_image_enum_t>(pxs->memory, &st_px_image_enum, "setup_bitmap(pxenum)");
    if (!e) return errorInsufficientMemory;
    *e = px_image_enum_t{};
    e->benum = benum;
    e->last_method = -1;
    code = px_image_color_space(&e->image, &params, pxs->pxgs->palette_data, pxs->pxgs->palette_size, pxs->pgs);
    if (code < 0) {
        // px_image_color_space has already dropped its references when it fails, so the record
        // must show none for free_image_enum to drop again.
        e->image.ColorSpace = nullptr;
        free_image_enum(pxs, e);
        return code;
    }
    e->image.Width = static_cast<std::int32_t>(params.width);
    e->image.Height = static_cast<std::int32_t>(params.height);
    // The matrix maps user space to image pixels, so it scales by pixels per unit. With 100 pixels
    // over a width of 50 and the current point at x = 10, sx is 2 and the offset -20: x = 10 falls
    // on column 0 and x = 60 on column 100.
    const double sx = params.width / params.dest_width, sy = params.height / params.dest_height;
    e->image.ImageMatrix = kq_matrix{static_cast<float>(sx), 0, 0, static_cast<float>(sy),
                                     static_cast<float>(-cp.x * sx), static_cast<float>(-cp.y * sy)};
    e->image.combine_with_color = 1;
    e->image.Interpolate = pxs->interpolate;
    code = pl_begin_image(pxs->pgs, &e->image, &e->info);
    if (code < 0) {
        free_image_enum(pxs, e);
        return code;
    }
    pxs->image_enum = e;
    return 0;
}

// The first call, in phase 0, only sets up the block and asks for data. Later calls decode as many
// rows as the input allows and return read_bitmap's code when it runs dry, finishes or fails.
int pxReadImage(px_args_t* par, px_state_t* pxs) {
    auto* e = static_cast<px_image_enum_t*>(pxs->image_enum);
    if (!e) return errorIllegalOperatorSequence;
    // An empty block succeeds without touching the decoder.
    if (par->pv[1]->value.i == 0) return 0;
    int code;
    if (par->phase == 0) {
        if ((code = begin_block(&e->benum, par)) < 0) return code;
        e->last_method = e->benum.method;
        par->phase = 1;
        return pxNeedData;
    }
    note_block_end(&e->benum, par);
    for (;;) {
        const std::uint8_t* row = nullptr;
        code = read_bitmap(&e->benum, &row, par);
        if (code != 1) return code;
        // Set as soon as one row has been decoded, even if drawing it then fails.
        pxs->have_page = true;
        if (e->info) {
            code = kx_image_data(e->info, &row, 0, e->benum.data_per_row, 1);
            // Positive results are ignored and the loop goes on, so the rest of the block's data
            // is still consumed.
            if (code < 0) return code;
        }
    }
}

// Ending without an open image succeeds quietly. The state's pointer is cleared first, so an error
// from kx_image_end cannot leave it pointing at a freed record.
int pxEndImage(px_args_t*, px_state_t* pxs) {
    auto* e = static_cast<px_image_enum_t*>(pxs->image_enum);
    if (!e) return 0;
    pxs->image_enum = nullptr;
    const int code = e->info ? kx_image_end(e->info, 1) : 0;
    free_image_enum(pxs, e);
    return code;
}

int pxBeginRastPattern(px_args_t* par, px_state_t* pxs) {
    px_bitmap_params_t params;
    px_bitmap_enum_t benum;
    int code = begin_bitmap(&params, &benum, par, pxs);
    if (code < 0) return code;
    // The data are sized in 64 bits and kept within what one allocation
    // may ask for.
    const std::uint64_t size = std::uint64_t{benum.data_per_row} * params.height;
    if (size == 0 || size > 0x7fffffffu) return errorInsufficientMemory;
    // Within the budget with the patterns held (a pattern being replaced is
    // still held until its successor is complete).
    const std::uint64_t bytes = size + (params.indexed ? pxs->pxgs->palette_size : 0);
    // The amount held is capped at the budget before subtracting, as the unsigned difference would
    // otherwise wrap. With a budget of 100 and 120 held, 0 is left and the new pattern is refused.
    if (bytes > pxs->raster_pattern_budget - std::min(pxs->raster_pattern_bytes, pxs->raster_pattern_budget))
        return errorInsufficientMemory;
    auto* pattern = kq_alloc_struct_object<px_pattern_t>(pxs->memory, &st_px_pattern, "raster pattern");
    auto* data = static_cast<std::uint8_t*>(kq_alloc_bytes(pxs->memory, static_cast<std::uint32_t>(size), "raster pattern data"));
    std::uint8_t* palette = nullptr;
    if (params.indexed && pxs->pxgs->palette_size)
        palette = static_cast<std::uint8_t*>(kq_alloc_bytes(pxs->memory, pxs->pxgs->palette_size, "raster pattern palette"));
    auto* e = kq_alloc_struct_object<px_pattern_enum_t>(pxs->memory, &st_px_pattern_enum, "raster pattern enum");
    // All four allocations are tested together. The reference count is not yet set up, so the
    // pieces are freed one by one here and not through rc_free_px_pattern.
    if (!pattern || !data || (params.indexed && !palette) || !e) {
        if (pattern) kq_free_object(pxs->memory, pattern, "raster pattern");
        if (data) kq_free_object(pxs->memory, data, "raster pattern data");
        if (palette) kq_free_object(pxs->memory, palette, "raster pattern palette");
        if (e) kq_free_object(pxs->memory, e, "raster pattern enum");
        return errorInsufficientMemory;
    }
    *pattern = px_pattern_t{};
    rc_init_free(pattern, pxs->memory, 1, rc_free_px_pattern);
    pattern->params = params;
    pattern->bytes = bytes;
    pattern->bytes_held = &pxs->raster_pattern_bytes;
    // Charged only now that the release procedure is in place, so that the same amount is given
    // back exactly once.
    pxs->raster_pattern_bytes += bytes;
    // Rows are stored by line number, so lines that no block supplies stay zero.
    std::memset(data, 0, static_cast<std::size_t>(size));
    pattern->data = data;
    if (palette) {
        // Copied so that a later palette change in the graphics state does not alter the stored
        // pattern.
        std::memcpy(palette, pxs->pxgs->palette_data, pxs->pxgs->palette_size);
        pattern->palette = palette;
        pattern->palette_size = pxs->pxgs->palette_size;
    }
    // A fresh id for each definition, separate from the pattern_id used as the key, so that two
    // definitions under one key can be told apart.
    pattern->id = kq_next_ids(pxs->memory, 1);
    *e = px_pattern_enum_t{};
    e->benum = benum;
    e->pattern_id = par->pv[5]->value.i;
    e->persistence = par->pv[6]->value.i;
    e->pattern = pattern;
    pxs->pattern_enum = e;
    return 0;
}

int pxReadRastPattern(px_args_t* par, px_state_t* pxs) {
    auto* e = static_cast<px_pattern_enum_t*>(pxs->pattern_enum);
    if (!e) return errorIllegalOperatorSequence;
    if (par->pv[1]->value.i == 0) return 0;
    int code;
    if (par->phase == 0) {
        if ((code = begin_block(&e->benum, par)) < 0) return code;
        // Unlike pxReadImage, which takes rows in the order they come, patterns use StartLine to
        // place a block.
        e->start_line = static_cast<std::uint32_t>(par->pv[0]->value.i);
        par->phase = 1;
        return pxNeedData;
    }
    note_block_end(&e->benum, par);
    for (;;) {
        const std::uint8_t* row = nullptr;
        code = read_bitmap(&e->benum, &row, par);
        if (code != 1) return code;
        const std::uint64_t line = std::uint64_t{e->start_line} + e->benum.rows_done - 1;
        // Rows below the pattern's height limit are stored; others are decoded and dropped, which
        // keeps the copy inside the buffer and still uses up the data.
        if (line < e->pattern->params.height)
            std::memcpy(e->pattern->data + line * e->benum.data_per_row, row, e->benum.data_per_row);
    }
}

int pxEndRastPattern(px_args_t*, px_state_t* pxs) {
    auto* e = static_cast<px_pattern_enum_t*>(pxs->pattern_enum);
    if (!e) return 0;
    pxs->pattern_enum = nullptr;
    std::uint8_t key[4];
    px_pattern_key(e->pattern_id, key);
    // Persistence 0 stores the pattern with the graphics state, 1 with the page, and other values
    // with the session.
    pl_dict_t* dict = e->persistence == 0   ? &pxs->pxgs->temp_pattern_dict
                      : e->persistence == 1 ? &pxs->page_pattern_dict
                                            : &pxs->session_pattern_dict;
    int code = pl_dict_put(dict, key, 4, e->pattern);
    if (code < 0) {
        code = errorInsufficientMemory;
    } else {
        e->pattern = nullptr;   // the dictionary holds it now
        code = 0;
    }
    // If the dictionary refused the pattern, the record still has its reference, and this call
    // frees the pattern and returns its bytes to the budget.
    free_pattern_enum(pxs, e);
    return code;
}

// ---- Scan lines -------------------------------------------------------------------------------

int pxBeginScan(px_args_t*, px_state_t* pxs) {
    const int code = px_set_paint(&pxs->pxgs->brush, pxs);
    if (code < 0) return code;
    return kq_newpath(pxs->pgs);
}

// pxScanLineRel draws its rectangles before it returns for completion or for more data, so nothing
// is pending here.
int pxEndScan(px_args_t*, px_state_t*) { return 0; }

// Can stop at any header or pair and go on later: the phase is kept in the arguments, and the
// position, pair type and remaining counts in the state. Rectangles live in a local array, so they
// are flushed before each wait for data that follows drawing.
int pxScanLineRel(px_args_t* par, px_state_t* pxs) {
    // A missing line count means one line.
    const std::uint32_t lines = par->pv[0] ? static_cast<std::uint32_t>(par->pv[0]->value.i) : 1;
    const bool big = pxs->data_source_big_endian;
    if (par->phase == 0) {
        par->phase = 1;
        return pxNeedData;
    }
    // Phase 1: the format byte; then 2 with a line header to read, and
    // 3 + pairs left while a line's pairs are read.  The line count is
    // kept in the args' position-independent fields below.
    kq_rect rects[20];
    int count = 0;
    int code = 0;
    auto flush = [&]() {
        if (count == 0) return 0;
        pxs->have_page = true;
        const int c = kq_rectfill(pxs->pgs, rects, count);
        count = 0;
        return c;
    };
    for (;;) {
        if (par->phase == 1) {
            if (par->source.available < 1) return pxNeedData;
            if (*par->source.data != 3) return errorIllegalDataValue;
            take(par, 1);
            par->phase = 2;
            // Set once, with the format byte, so a call resumed in the middle does not start the
            // count again.
            pxs->scan_lines_left = lines;
        }
        if (par->phase == 2) {
            if (pxs->scan_lines_left == 0) break;
            // A header is taken whole or not at all: two bytes each for x, y and the pair count,
            // and one for the pair type. A partial header stays in the source.
            if (par->source.available < 7) {
                code = flush();
                return code < 0 ? code : pxNeedData;
            }
            const std::uint8_t* p = par->source.data;
            const int x0 = sint16at(p, big);
            const int y = sint16at(p + 2, big);
            const std::uint32_t pairs = uint16at(p + 4, big);
            const int type = p[6];
            if (pairs == 0 || (type != 0 && type != 2)) return errorIllegalDataValue;
            take(par, 7);
            pxs->scan_x = x0;
            // A line becomes a band one unit high centred on y: y = 10 covers 9.5 to 10.5.
            pxs->scan_y0 = y - 0.5;
            pxs->scan_y1 = y + 0.5;
            pxs->scan_pair_type = type;
            pxs->scan_pairs_left = pairs;
            par->phase = 3;
        }
        if (par->phase == 3) {
            // Type 0 pairs are two single bytes, type 2 pairs two 16-bit values in the stream's
            // byte order.
            const std::uint32_t size = pxs->scan_pair_type == 0 ? 2 : 4;
            while (pxs->scan_pairs_left > 0) {
                if (par->source.available < size) {
                    code = flush();
                    return code < 0 ? code : pxNeedData;
                }
                const std::uint8_t* p = par->source.data;
                const int a = size == 2 ? p[0] : uint16at(p, big);
                const int w = size == 2 ? p[1] : uint16at(p + 2, big);
                take(par, size);
                // A pair is a gap and a length, counted from the end of the previous run. From x =
                // 100, the pairs (5, 10) and (3, 4) fill 105 to 115 and 118 to 122.
                const double x0 = pxs->scan_x + a, x1 = x0 + w;
                rects[count++] = kq_rect{{x0, pxs->scan_y0}, {x1, pxs->scan_y1}};
                pxs->scan_x = static_cast<int>(x1);
                --pxs->scan_pairs_left;
                // The array is emptied as soon as it is full, so the next store never goes past
                // its 20 entries.
                if (count == 20 && (code = flush()) < 0) return code;
            }
            --pxs->scan_lines_left;
            par->phase = 2;
        }
    }
    return flush();
}

// Discards whatever an interrupted job left open. Pointers are cleared as things are released, so
// calling it again does nothing more.
void px_image_cleanup(px_state_t* pxs) {
    if (pxs->download_dither) {
        kq_free_object(pxs->memory, pxs->download_dither, "px_image_cleanup(dither matrix)");
        pxs->download_dither = nullptr;
        pxs->download_dither_size = 0;
    }
    if (auto* e = static_cast<px_image_enum_t*>(pxs->image_enum)) {
        pxs->image_enum = nullptr;
        // The result is ignored, since the image is being abandoned and there is no caller to
        // report to.
        if (e->info) kx_image_end(e->info, 0);
        free_image_enum(pxs, e);
    }
    if (auto* e = static_cast<px_pattern_enum_t*>(pxs->pattern_enum)) {
        pxs->pattern_enum = nullptr;
        // The unfinished pattern was never put into a dictionary, so dropping the record's
        // reference also takes it off the budget.
        free_pattern_enum(pxs, e);
    }
}

}  // namespace corvane
