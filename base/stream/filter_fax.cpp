// CCITT fax filters: parameters, their reading and writing, and the set-up
// and release of both states.  The coding itself is in filter_fax_encode.cpp
// and filter_fax_decode.cpp.
#include "base/stream/filter_fax.h"

#include <algorithm>
#include <cstring>

#include "base/core/errors.h"

namespace corvane {

// Prepares the states that the fax coder and decoder work on and takes them down again. The calls
// go defaults, optional parameter reading, init, processing, release; init derives the row size
// and buffers from the parameters, so these must be settled before it. Both states share one
// parameter block, checked by the same function on reading and again in init. The encoder carves
// its buffers out of a single block, while the decoder allocates each separately, and the two
// release functions differ accordingly.
const kq_struct_type_t st_CFE_state = kq_make_struct_type<stream_CFE_state>("CCITTFaxEncode state");
const kq_struct_type_t st_CFD_state = kq_make_struct_type<stream_CFD_state>("CCITTFaxDecode state");

const stream_template s_CFE_template = {
    &st_CFE_state,        // stype
    s_CFE_init,           // init
    s_CFE_process,        // process
    1,                    // min_in_size
    1,                    // min_out_size
    s_CFE_release,        // release
    s_CFE_set_defaults,   // set_defaults
    nullptr,              // reinit
};

const stream_template s_CFD_template = {
    &st_CFD_state,        // stype
    s_CFD_init,           // init
    s_CFD_process,        // process
    1,                    // min_in_size
    1,                    // min_out_size
    s_CFD_release,        // release
    s_CFD_set_defaults,   // set_defaults
    nullptr,              // reinit
};

#define CF_ITEM(member, key, type) kq_param_item_for(stream_CF_params, member, key, type)
// This one table drives both reading and writing, so a new parameter needs its entry here, its
// default in s_CF_set_defaults_params and, if it has limits, a test in params_valid.
const kq_param_item s_CF_param_items[] = {
    CF_ITEM(Uncompressed,           "Uncompressed",           kq_param_type_bool),
    CF_ITEM(K,                      "K",                      kq_param_type_int),
    CF_ITEM(EndOfLine,              "EndOfLine",              kq_param_type_bool),
    CF_ITEM(EncodedByteAlign,       "EncodedByteAlign",       kq_param_type_bool),
    CF_ITEM(Columns,                "Columns",                kq_param_type_int),
    CF_ITEM(Rows,                   "Rows",                   kq_param_type_int),
    CF_ITEM(EndOfBlock,             "EndOfBlock",             kq_param_type_bool),
    CF_ITEM(BlackIs1,               "BlackIs1",               kq_param_type_bool),
    CF_ITEM(DamagedRowsBeforeError, "DamagedRowsBeforeError", kq_param_type_int),
    CF_ITEM(FirstBitLowOrder,       "FirstBitLowOrder",       kq_param_type_bool),
    CF_ITEM(DecodedByteAlign,       "DecodedByteAlign",       kq_param_type_int),
    kq_param_item_end,
};
#undef CF_ITEM

void s_CF_set_defaults_params(stream_CF_params* p) {
    p->Uncompressed = 0;
    p->K = 0;
    p->EndOfLine = 0;
    p->EncodedByteAlign = 0;
    p->Columns = 1728;
    // Zero gives no row count: the decoder's init then sets rows_left to -1.
    p->Rows = 0;
    p->EndOfBlock = 1;
    p->BlackIs1 = 0;
    p->DamagedRowsBeforeError = 0;
    p->FirstBitLowOrder = 0;
    p->DecodedByteAlign = 1;
}

namespace {

bool in_range(std::int32_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v <= hi; }

bool params_valid(const stream_CF_params* p) {
    // The last test admits only powers of two: 8 & 7 is 0 and passes, 12 & 11 is 8 and fails.
    // Columns may be 0 here, but both init functions refuse it.
    const std::int32_t a = p->DecodedByteAlign;
    return in_range(p->K, -1000000, 1000000) && in_range(p->Columns, 0, cf_max_columns) &&
           in_range(p->Rows, 0, 1000000) && in_range(p->DamagedRowsBeforeError, 0, 1000000) &&
           in_range(a, 1, 16) && (a & (a - 1)) == 0;
}

// Clears the state after its header and sets the default parameters.
void cf_set_defaults(stream_CF_state* ss, std::size_t size) {
    // The size is passed in because ss has the shared base type, whose own size would miss the
    // encoder's or decoder's fields. Clearing also makes the buffer pointers null, so release on a
    // state that was never initialised frees nothing. It overwrites pointers without freeing, so
    // live buffers must be released first.
    std::memset(reinterpret_cast<char*>(ss) + sizeof(stream_state), 0, size - sizeof(stream_state));
    s_CF_set_defaults_params(&ss->params);
    ss->error_text[0] = 0;
}

}  // namespace

std::uint32_t cf_raster(const stream_CF_params* p) {
    if (p->Columns < 1 || p->Columns > cf_max_columns || p->DecodedByteAlign < 1) return 0;
    // 1728 columns give 216 bytes and 1729 give 217. Aligned to 16, 216 becomes (216 + 15) & ~15 =
    // 224.
    const std::uint32_t bytes = (static_cast<std::uint32_t>(p->Columns) + 7) / 8;
    const std::uint32_t align = static_cast<std::uint32_t>(p->DecodedByteAlign);
    if ((align & (align - 1)) == 0) return (bytes + align - 1) & ~(align - 1);
    // For alignments that are not powers of two, which init refuses but a direct caller may pass:
    // 217 bytes aligned to 3 give 219.
    return (bytes + align - 1) / align * align;
}

int s_CF_put_params(kq_param_list* list, stream_CF_state* ss) {
    // Reading goes into a copy, so a failed read or a value out of range leaves the state as it
    // was.
    stream_CF_params p = ss->params;
    const int code = kq_param_read_items(list, &p, s_CF_param_items);
    if (code < 0) return code;
    if (!params_valid(&p)) return kq_note_error(kq_error_rangecheck);
    ss->params = p;
    // The field outside params must follow it. The raster and buffers are not touched here; they
    // change only when init runs.
    ss->FirstBitLowOrder = p.FirstBitLowOrder;
    return code;
}

int s_CF_get_params(kq_param_list* list, const stream_CF_state* ss, bool all) {
    // Starts uninitialised, so s_CF_set_defaults_params must fill each member the table names, or
    // the comparison would read garbage.
    stream_CF_params defaults;
    s_CF_set_defaults_params(&defaults);
    return kq_param_write_items(list, &ss->params, all ? nullptr : &defaults, s_CF_param_items);
}

void s_CFE_set_defaults(stream_state* st) { cf_set_defaults(static_cast<stream_CFE_state*>(st), sizeof(stream_CFE_state)); }
void s_CFD_set_defaults(stream_state* st) { cf_set_defaults(static_cast<stream_CFD_state*>(st), sizeof(stream_CFD_state)); }

// Rows are kept with 8 spare bytes after them so that the scanners may look
// one byte past the last column.
int s_CFE_init(stream_state* st) {
    auto* ss = static_cast<stream_CFE_state*>(st);
    const stream_CF_params* p = &ss->params;
    // A row of no pixels would never consume input.
    if (p->Columns < 1 || p->Columns > cf_max_columns || !params_valid(p)) return status_error;
    ss->raster = cf_raster(p);
    ss->FirstBitLowOrder = p->FirstBitLowOrder;
    // Worst case of one coded row: 9 bits per 2 pixels in one-dimensional
    // coding; in two-dimensional coding a vertical code of at most 7 bits
    // per pixel.  Plus the start, an EOL with its fill and tag, and pending bits.
    const std::uint64_t cols = static_cast<std::uint64_t>(p->Columns);
    // For 1728 columns this is 972 + 24 = 996 bytes with K 0, and 1512 + 24 = 1536 otherwise.
    const std::uint64_t size = (p->K != 0 ? (7 * cols + 7) / 8 : (9 * cols + 15) / 16) + 24;
    ss->code_buf_size = static_cast<std::uint32_t>(size);
    // One block holds them all, code_buf first (the rows and lists are
    // exchanged as coding goes; code_buf stays the block's start).
    const bool list_changes = p->K != 0 && p->Columns <= cf_changes_max_columns;
    // Sizes are rounded up to 8 so that the 32-bit lists after the rows stay aligned. With 1728
    // columns and K -1, the block is 1536 for code, two rows of 224 and two lists of (1728 + 4) *
    // 4 = 6928, 15840 bytes in all.
    const std::uint64_t row_size = (static_cast<std::uint64_t>(ss->raster) + 8 + 7) & ~std::uint64_t{7};
    const std::uint64_t list_size = list_changes ? (cols + 4) * sizeof(std::int32_t) : 0;
    const std::uint64_t code_size = (size + 7) & ~std::uint64_t{7};
    const std::uint64_t total = code_size + row_size * (p->K != 0 ? 2 : 1) + 2 * list_size;
    // Old pointers are overwritten, not freed, so a second init needs a release before it. Nulling
    // them first also lets release run after a failed allocation.
    ss->row_buf = ss->prev_row = ss->code_buf = nullptr;
    ss->ref_changes = ss->cur_changes = nullptr;
    // The total is compared in 64 bits before the cast; a wrapped value would allocate a block
    // smaller than the layout below.
    auto* block = total <= UINT32_MAX ? static_cast<std::uint8_t*>(kq_alloc_bytes(
                                            ss->memory, static_cast<std::uint32_t>(total), "CFE buffers"))
                                      : nullptr;
    if (!block) return status_error;
    ss->code_buf = block;
    std::uint8_t* next = block + code_size;
    ss->row_buf = next;
    next += row_size;
    if (p->K != 0) {
        ss->prev_row = next;
        next += row_size;
    }
    if (list_changes) {
        ss->ref_changes = reinterpret_cast<std::int32_t*>(next);
        ss->cur_changes = reinterpret_cast<std::int32_t*>(next + list_size);
    }
    // A white row has no changing elements, so its list is just the four closing copies of
    // Columns.
    if (ss->ref_changes)   // the first reference row is white
        for (int i = 0; i < 4; ++i) ss->ref_changes[i] = p->Columns;
    // The 8 spare bytes are cleared too, since the scanners may look at them.
    std::memset(ss->row_buf, 0, ss->raster + 8);
    if (ss->prev_row) std::memset(ss->prev_row, 0, ss->raster + 8);   // white
    // Keeps a zero or negative K as it is and starts a positive one at 1: K 4 gives 1, K 0 gives
    // 0, K -1 gives -1.
    ss->k_left = std::min(p->K, 1);
    ss->read_left = ss->raster;
    ss->write_left = 0;
    ss->write_total = 0;
    ss->bit_buffer = 0;
    ss->bit_count = 0;
    ss->finished = 0;
    return 0;
}

int s_CFD_init(stream_state* st) {
    auto* ss = static_cast<stream_CFD_state*>(st);
    const stream_CF_params* p = &ss->params;
    if (p->Columns < 1 || p->Columns > cf_max_columns || !params_valid(p)) return status_error;
    ss->raster = cf_raster(p);
    ss->FirstBitLowOrder = p->FirstBitLowOrder;
    kq_memory_t* mem = ss->memory;
    ss->row_buf = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, ss->raster + 8, "CFD lbuf"));
    // With K 0 prev_row is not assigned and stays null from the defaults or the last release; the
    // tests further down rely on that.
    if (p->K != 0) ss->prev_row = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, ss->raster + 8, "CFD lprev"));
    const bool list_changes = p->K != 0 && p->Columns <= cf_changes_max_columns;
    // Nulled before the attempts, so that release sees either a valid list or null when only some
    // allocations succeed.
    ss->ref_changes = ss->cur_changes = nullptr;
    if (list_changes) {
        // Cannot overflow: at the widest listed row, 1048576 columns, it is 1048580 * 4 = 4194320
        // bytes.
        const std::uint32_t n = (static_cast<std::uint32_t>(p->Columns) + 4) * sizeof(std::int32_t);
        ss->ref_changes = static_cast<std::int32_t*>(kq_alloc_bytes(mem, n, "CFD lchanges"));
        ss->cur_changes = static_cast<std::int32_t*>(kq_alloc_bytes(mem, n, "CFD lchanges"));
    }
    // All allocations are judged together, and the ones that succeeded are given back through the
    // ordinary release.
    if (!ss->row_buf || (p->K != 0 && !ss->prev_row) || (list_changes && (!ss->ref_changes || !ss->cur_changes))) {
        s_CFD_release(st);
        return status_error;
    }
    if (ss->ref_changes)   // the first reference row is white
        for (int i = 0; i < 4; ++i) ss->ref_changes[i] = p->Columns;
    ss->ref_index = 0;
    ss->cur_count = 0;
    ss->row_damaged = 0;
    std::memset(ss->row_buf, 0, ss->raster + 8);
    if (ss->prev_row) std::memset(ss->prev_row, 0, ss->raster + 8);
    ss->k_left = 1;
    // Rows limits decoding only when EndOfBlock is off: Rows 100 gives 100 then, but -1 with
    // EndOfBlock on.
    ss->rows_left = (p->Rows < 1 || p->EndOfBlock) ? -1 : p->Rows;
    ss->row_pos = -1;
    ss->bits_in_byte = 0;
    ss->eol_count = 0;
    ss->copied = 0;
    // -1 has all bits set, so as a byte it is eight white pixels when 1 means white.
    ss->white_byte = p->BlackIs1 ? 0 : -1;
    ss->run_state = 0;
    ss->damaged_rows = 0;
    ss->skip_to_eol = 0;
    ss->row_count = 0;
    ss->a0 = -1;
    ss->color = 0;
    ss->run_acc = 0;
    ss->h_first = -1;
    ss->row_is_2d = 0;
    ss->row_ready = 0;
    ss->zeros = 0;
    ss->finished = 0;
    ss->reading_tag = 0;
    ss->bit_buffer = 0;
    ss->bit_count = 0;
    // Readers leave the last decoded byte until the end of data is known.
    ss->look_ahead = 1;
    return 0;
}

void s_CFE_release(stream_state* st) {
    auto* ss = static_cast<stream_CFE_state*>(st);
    // code_buf is the start of the one block holding the buffers.
    if (ss->code_buf) kq_free_object(ss->memory, ss->code_buf, "CFE buffers(close)");
    // The rows and lists lie inside the freed block, so they are only nulled. With code_buf null,
    // a second release does nothing.
    ss->prev_row = ss->code_buf = ss->row_buf = nullptr;
    ss->ref_changes = ss->cur_changes = nullptr;
}

void s_CFD_release(stream_state* st) {
    auto* ss = static_cast<stream_CFD_state*>(st);
    kq_memory_t* mem = ss->memory;
    // Each buffer is its own allocation here. The null checks serve K 0, rows too wide for lists,
    // repeated release and a partly failed init.
    if (ss->cur_changes) kq_free_object(mem, ss->cur_changes, "CFD lchanges(close)");
    if (ss->ref_changes) kq_free_object(mem, ss->ref_changes, "CFD lchanges(close)");
    if (ss->prev_row) kq_free_object(mem, ss->prev_row, "CFD lprev(close)");
    if (ss->row_buf) kq_free_object(mem, ss->row_buf, "CFD lbuf(close)");
    ss->prev_row = ss->row_buf = nullptr;
    ss->ref_changes = ss->cur_changes = nullptr;
}

}  // namespace corvane
