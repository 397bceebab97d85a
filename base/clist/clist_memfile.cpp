// In-memory band files: blocks, compression, reader instances and names.
//
// Layout of a file: a chain of logical blocks.  An uncompressed logical block
// owns one physical block with its 16224 bytes.  After compression starts,
// every logical block but the last is compressed: its data is a zlib stream
// starting at phys_pdata inside the shared chain of compressed physical
// blocks and ending in that block or the next one.  The last logical block is
// always uncompressed, so compressed blocks are always full.
#include "base/clist/clist_memfile.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/core/lib_seams.h"
#include "base/stream/filter_flate.h"

namespace corvane {

// Compared with total_space, which counts the block memory taken since the file was last made
// empty and is not reduced when blocks are freed, so it can run ahead of the file's length.
// next_write_block makes the test with ">" and only when it appends a block.
std::int64_t memfile_compress_threshold = 500000000;
// The highest position a write may reach. A write that ends exactly here is accepted; one byte
// more sets kq_error_vmerror in memfile_fwrite_chars and copies nothing.
std::int64_t memfile_length_limit = std::numeric_limits<std::int32_t>::max();

const kq_struct_type_t st_MEMFILE = kq_make_struct_type<MEMFILE>("MEMFILE");

const stream_template& clist_compressor_template = s_zlibE_template;
const stream_template& clist_decompressor_template = s_zlibD_template;

// The filter defaults (zlib format, window 15, default level, memory level 8,
// default strategy) and the class.
void clist_compressor_init(stream_state* st) {
    // st->memory is read as an argument here, so it must be set before the call.
    s_init_state(st, &clist_compressor_template, st->memory);
    clist_compressor_template.set_defaults(st);
}
void clist_decompressor_init(stream_state* st) {
    s_init_state(st, &clist_decompressor_template, st->memory);
    clist_decompressor_template.set_defaults(st);
}

// The initializer is positional: each entry must stand at the place its field has in
// clist_io_procs_t. Some neighbours share a signature, such as fwrite_chars/fread_chars in part
// and ferror_code alone, so the compiler does not reliably catch a swap of meaning.
const clist_io_procs_t clist_io_procs_memory = {
    memfile_fopen,                // fopen
    memfile_fclose,               // fclose
    memfile_unlink,               // unlink
    memfile_fwrite_chars,         // fwrite_chars
    memfile_fread_chars,          // fread_chars
    memfile_set_memory_warning,   // set_memory_warning
    memfile_ferror_code,          // ferror_code
    memfile_ftell,                // ftell
    memfile_rewind,               // rewind
    memfile_fseek,                // fseek
};

namespace {

// 64-bit on purpose: products of a block number and the block size outgrow 32 bits. Block 140000
// starts at 140000 * 16224 = 2271360000, above the signed 32-bit maximum of 2147483647.
constexpr std::int64_t kBlock = memfile_block_size;

// ---- Messages ------------------------------------------------------------------

void memfile_message(const kq_memory_t* mem, const char* text) {
    emprintf_program_ident(mem, kq_program_name(), kq_revision_number());
    errprintf(mem, "%s", text);
}

// ---- Registry of named files -------------------------------------------------------
//
// Names carry a registry number, never an address: a name is looked up here
// and only a live file is ever returned.

std::mutex memfile_registry_lock;
// Head of a doubly linked list through reg_next and reg_prev; it is read and changed with
// memfile_registry_lock held.
MEMFILE* memfile_registry_head = nullptr;
// Starts at 1 because id 0 marks a record that is not in the registry. Numbers are handed out
// upwards and not reused, so the name of a deleted file does not come to mean a later one.
std::uint64_t memfile_registry_next_id = 1;

// Puts the file at the front of the list and gives it its number, so it has to run before
// write_name. Only files created by memfile_fopen come here; reader instances keep id 0.
void registry_add(MEMFILE* f) {
    std::lock_guard<std::mutex> hold(memfile_registry_lock);
    f->id = memfile_registry_next_id++;
    f->reg_prev = nullptr;
    f->reg_next = memfile_registry_head;
    if (memfile_registry_head) memfile_registry_head->reg_prev = f;
    memfile_registry_head = f;
}

void registry_remove(MEMFILE* f) {
    // A record that was not registered has no list links to repair. memfile_fopen reaches this
    // when creation fails before registry_add.
    if (f->id == 0) return;
    std::lock_guard<std::mutex> hold(memfile_registry_lock);
    // Without a predecessor the file can only be the head; the extra test leaves the head alone if
    // it is some other file.
    if (f->reg_prev)
        f->reg_prev->reg_next = f->reg_next;
    else if (memfile_registry_head == f)
        memfile_registry_head = f->reg_next;
    if (f->reg_next) f->reg_next->reg_prev = f->reg_prev;
    f->reg_next = f->reg_prev = nullptr;
    // Back to "not registered", which makes a second removal of the same record do nothing.
    f->id = 0;
}

// Writes the byte 0xFF and then the number in lower-case hexadecimal: id 26 gives 0xFF followed by
// "0x1a". registry_find parses exactly this form, so the two must change together.
void write_name(char* fname, const MEMFILE* f) {
    // The marker byte by which memfile_fopen and memfile_unlink recognise a band-file name before
    // they look it up.
    fname[0] = static_cast<char>(0xff);
    std::snprintf(fname + 1, clist_file_name_size - 1, "0x%" PRIx64, f->id);
}

// The file a name refers to, or none when the text after 0xFF is not a
// registry number of a live file.
MEMFILE* registry_find(const char* fname) {
    // The first byte is skipped unseen; callers have compared it with 0xFF already.
    const char* p = fname + 1;
    if (p[0] != '0' || p[1] != 'x') return nullptr;
    p += 2;
    std::uint64_t id = 0;
    int digits = 0;
    // Accumulates four bits per digit: for "1a", id goes 0, 1, then 1 * 16 + 10 = 26. Upper-case
    // digits are refused, since write_name does not produce them.
    for (; *p; ++p, ++digits) {
        int v;
        if (*p >= '0' && *p <= '9')
            v = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            v = *p - 'a' + 10;
        else
            return nullptr;
        // Sixteen digits fill the 64 bits. A seventeenth would shift the top digit out, and a
        // wrong name could then match a live file's number.
        if (digits >= 16) return nullptr;
        id = id << 4 | static_cast<std::uint64_t>(v);
    }
    // Refuses "0x" with nothing after it, and zero, the number of unregistered records.
    if (digits == 0 || id == 0) return nullptr;
    std::lock_guard<std::mutex> hold(memfile_registry_lock);
    for (MEMFILE* f = memfile_registry_head; f; f = f->reg_next)
        if (f->id == id) return f;
    return nullptr;
}

// ---- Blocks ---------------------------------------------------------------------

memfile_phys_blk* new_phys(void* p) {
    // Resets the header only; the data bytes keep whatever they held. The null data_limit matters:
    // memfile_is_compressed takes a set limit as the sign of a block in the compressed chain, so a
    // reused block must pass through here.
    auto* b = static_cast<memfile_phys_blk*>(p);
    b->link = nullptr;
    b->data_limit = nullptr;
    std::memset(b->pad, 0, sizeof b->pad);
    return b;
}

// Value-initialisation nulls all links. A null phys_pdata means "uncompressed, owns its physical
// block", which is how each new block starts.
memfile_log_blk* new_log(void* p) { return ::new (p) memfile_log_blk{}; }

// Takes a plain pointer because raw buffers, which live in allocations of the same size, are freed
// here too. total_space is not reduced.
void free_phys(MEMFILE* f, void* b, const char* cname) {
    kq_free_object(f->data_memory, b, cname);
}
void free_log(MEMFILE* f, memfile_log_blk* b, const char* cname) {
    kq_free_object(f->data_memory, b, cname);
}

// Start of the current block in the file.
std::int64_t block_start(const MEMFILE* f) { return f->log_curr_index * kBlock; }

// Takes a buffer out of the list without touching its log_blk, so a caller that evicts or frees it
// must clear the tie to the logical block itself.
void raw_unlink(MEMFILE* f, memfile_raw_buffer* rb) {
    if (rb->back)
        rb->back->fwd = rb->fwd;
    else
        f->raw_head = rb->fwd;
    if (rb->fwd)
        rb->fwd->back = rb->back;
    else
        f->raw_tail = rb->back;
    rb->fwd = rb->back = nullptr;
}
// The list is kept in order of use: the head is the buffer used last, the tail the one
// memfile_get_pdata evicts next.
void raw_push_front(MEMFILE* f, memfile_raw_buffer* rb) {
    rb->back = nullptr;
    rb->fwd = f->raw_head;
    if (f->raw_head) f->raw_head->back = rb;
    f->raw_head = rb;
    if (!f->raw_tail) f->raw_tail = rb;
}

// Releases a filter state's per-use data (what init allocated).
void release_filter(stream_zlib_state* st) {
    // The state object itself stays allocated. memfile_free_mem relies on this, as a file emptied
    // for rewriting goes on using the same state objects.
    if (st && st->filter_class && st->filter_class->release) st->filter_class->release(st);
}

void free_raw_buffers(MEMFILE* f) {
    while (memfile_raw_buffer* rb = f->raw_head) {
        raw_unlink(f, rb);
        // Unties the logical block first, so that it does not keep a pointer into freed memory.
        // The logical blocks must therefore still exist when this runs.
        if (rb->log_blk) rb->log_blk->raw_block = nullptr;
        free_phys(f, rb, "memfile_free_mem(raw)");
    }
}

// ---- Reserve ----------------------------------------------------------------------

int set_reserve(MEMFILE* f, int log_target, int phys_target) {
    // Each list is grown or shrunk to its target, so a call with 0, 0 empties both. When an
    // allocation fails, the blocks obtained so far stay in the list and the counts still match, so
    // a later call simply continues. Reserve blocks enter total_space only when they are used.
    while (f->reserve_log_blk_count < log_target) {
        void* p = kq_alloc_bytes(f->data_memory, sizeof(memfile_log_blk), "memfile_set_block_size");
        if (!p) return kq_error_vmerror;
        memfile_log_blk* b = new_log(p);
        b->link = f->reserve_log_blk_list;
        f->reserve_log_blk_list = b;
        ++f->reserve_log_blk_count;
    }
    while (f->reserve_log_blk_count > log_target) {
        memfile_log_blk* b = f->reserve_log_blk_list;
        f->reserve_log_blk_list = b->link;
        kq_free_object(f->data_memory, b, "memfile_set_block_size");
        --f->reserve_log_blk_count;
    }
    while (f->reserve_phys_blk_count < phys_target) {
        void* p = kq_alloc_bytes(f->data_memory, memfile_phys_alloc_size, "memfile_set_block_size");
        if (!p) return kq_error_vmerror;
        memfile_phys_blk* b = new_phys(p);
        b->link = f->reserve_phys_blk_list;
        f->reserve_phys_blk_list = b;
        ++f->reserve_phys_blk_count;
    }
    while (f->reserve_phys_blk_count > phys_target) {
        memfile_phys_blk* b = f->reserve_phys_blk_list;
        f->reserve_phys_blk_list = b->link;
        kq_free_object(f->data_memory, b, "memfile_set_block_size");
        --f->reserve_phys_blk_count;
    }
    return 0;
}

// ---- Compression ----------------------------------------------------------------

int start_compressor(MEMFILE* f) {
    // Sets the compressor up once per file content; memfile_free_mem clears the flag again. The
    // flag also steers next_write_block, which compresses each block as it fills once this is set
    // and phys_curr exists.
    if (f->compressor_initialized) return 0;
    stream_state* st = f->compress_state;
    if (!st || st->filter_class->init(st) < 0) return kq_error_vmerror;
    f->compressor_initialized = 1;
    return 0;
}

void reset_write_cursor(MEMFILE* f, memfile_phys_blk* b) {
    // Stream cursors point one byte before the next byte, and the limit is the last usable byte.
    // An empty block thus gives limit - ptr = 16224, its full size.
    f->wt.ptr = b->data - 1;
    f->wt.limit = b->data + kBlock - 1;
}

// Inflates a compressed logical block into a raw buffer's data.
int decompress_block(MEMFILE* f, memfile_log_blk* bp, std::uint8_t* out) {
    stream_state* st = f->decompress_state;
    // Each logical block is a complete zlib stream of its own, so the decoder has to start afresh.
    // This is what lets blocks be read in any order.
    if (st->filter_class->reinit(st) < 0) return kq_error_ioerror;
    stream_cursor_write w{out - 1, out + kBlock - 1};
    // Input runs from the start of this block's stream to the end of the data in the physical
    // block, which may include the streams of later logical blocks. The decoder's stream end and
    // the one-block output window keep those out of the result.
    f->rd.ptr = bp->phys_pdata - 1;
    f->rd.limit = bp->phys_blk->data_limit;
    int status = st->filter_class->process(st, &f->rd, &w, false);
    // Wanting more input with output space left means the stream crosses into the next physical
    // block.
    if (status == status_needs_input && w.ptr != w.limit) {
        // The block's data continues at the start of the next physical block.
        const memfile_phys_blk* next = bp->phys_blk->link;
        if (!next) return kq_error_ioerror;
        const std::ptrdiff_t left = f->rd.limit - f->rd.ptr;
        if (left > 0) {
            // Unconsumed input goes ahead of the next block's data in a
            // scratch buffer of its own; the blocks themselves are never
            // written by a reader.
            const std::ptrdiff_t more = next->data_limit - next->data + 1;
            if (left > kBlock || more < 0) return kq_error_ioerror;
            auto* scratch = static_cast<std::uint8_t*>(
                kq_alloc_bytes(f->memory, static_cast<std::uint32_t>(left + more), "memfile scratch"));
            if (!scratch) return kq_error_vmerror;
            std::memcpy(scratch, f->rd.ptr + 1, static_cast<std::size_t>(left));
            std::memcpy(scratch + left, next->data, static_cast<std::size_t>(more));
            // The scratch buffer holds the leftover bytes and the next block's data as one run,
            // and it has its own cursor, so the file's blocks stay unchanged for other readers.
            stream_cursor_read r{scratch - 1, scratch + left + more - 1};
            status = st->filter_class->process(st, &r, &w, false);
            kq_free_object(f->memory, scratch, "memfile scratch");
        } else {
            // The usual case: the first part was consumed completely, and decoding goes on
            // directly in the next block.
            f->rd.ptr = next->data - 1;
            f->rd.limit = next->data_limit;
            status = st->filter_class->process(st, &f->rd, &w, false);
        }
        // compress_log_blk spreads a stream over two physical blocks at most, so a need for a
        // third means the data does not fit that layout.
        if (status == status_needs_input && w.ptr != w.limit) {
            memfile_message(f->memory, "Decompression required more than one full block!\n");
            return kq_error_Fatal;
        }
    }
    // Reaching the end of the stream is success, not an error, although its code is told apart
    // here from the other negative ones.
    if (status < 0 && status != status_eod) return kq_error_ioerror;
    if (w.ptr != w.limit) return kq_error_ioerror;   // a compressed block always holds a full block
    return 0;
}

int make_raw_buffers(MEMFILE* f) {
    // Between 8 and 64 extra buffers, by file length, on top of the first one: a short file gets
    // up to 9 in all and a very long one up to 65.
    const std::int64_t n = std::min<std::int64_t>(64, std::max<std::int64_t>(8, f->log_length / memfile_raw_buffer_span));
    void* first;
    // The first buffer comes from the reserve when there is one, so that reading back still works
    // after memory has run out. memfile_set_memory_warning counts one extra physical block for
    // this as long as no raw buffers exist.
    if (f->reserve_phys_blk_list) {
        memfile_phys_blk* b = f->reserve_phys_blk_list;
        f->reserve_phys_blk_list = b->link;
        --f->reserve_phys_blk_count;
        first = b;
    } else {
        first = kq_alloc_bytes(f->data_memory, memfile_phys_alloc_size, "memfile raw buffer");
        // One buffer is the minimum for reading compressed blocks, so only this failure is an
        // error; the loop below may stop early.
        if (!first) return kq_error_vmerror;
    }
    f->total_space += memfile_phys_alloc_size;
    auto* rb = ::new (first) memfile_raw_buffer{};
    raw_push_front(f, rb);
    for (std::int64_t i = 0; i < n; ++i) {
        void* p = kq_alloc_bytes(f->data_memory, memfile_phys_alloc_size, "memfile raw buffer");
        if (!p) break;   // as many as memory allows
        f->total_space += memfile_phys_alloc_size;
        raw_push_front(f, ::new (p) memfile_raw_buffer{});
    }
    return 0;
}

// ---- Writing helpers --------------------------------------------------------------

// Cuts the file at the current position: every block after the current one
// is freed, and a compressed current block becomes uncompressed again with
// the compressed chain cut back to where its data started.
int truncate_at_position(MEMFILE* f) {
    // memfile_fwrite_chars calls this with a position above 0; position 0 is handled there by
    // emptying the whole file.
    memfile_log_blk* cur = f->log_curr_blk;
    if (cur->phys_pdata) {
        // The block's bytes are in its raw buffer (positioning put them there).
        if (!cur->raw_block) {
            const int code = memfile_get_pdata(f);
            if (code < 0) return code;
        }
        int code = 0;
        // Taken before anything is changed, so that running out of memory leaves the file as it
        // was.
        void* p = allocateWithReserve(f, memfile_phys_alloc_size, &code, "memfile newphys");
        if (!p) return code;
        memfile_phys_blk* own = new_phys(p);
        memfile_raw_buffer* rb = cur->raw_block;
        std::memcpy(own->data, rb->data, kBlock);
        // Offset of the position inside the block: position 20000 lies in block 1, which starts at
        // 16224, so the offset is 3776.
        const std::int64_t offset = f->log_curr_pos - block_start(f);
        // Cut the compressed chain where this block's data began.
        memfile_phys_blk* cp = cur->phys_blk;
        // All later physical blocks hold only data of this logical block or of ones after it, and
        // those are being dropped.
        for (memfile_phys_blk* b = cp->link; b;) {
            memfile_phys_blk* next = b->link;
            free_phys(f, b, "memfile_free_mem(pphys)");
            b = next;
        }
        cp->link = nullptr;
        f->phys_curr = cp;
        // Earlier logical blocks may have their streams in front of this point in the same
        // physical block. They stay, and the next compressed block is written right behind them.
        f->wt.ptr = cur->phys_pdata - 1;
        f->wt.limit = cp->data + kBlock - 1;
        cp->data_limit = f->wt.ptr;
        // The raw buffer stays in the list, but without an owner, since the block now has its
        // bytes in a physical block of its own.
        rb->log_blk = nullptr;
        cur->raw_block = nullptr;
        cur->phys_blk = own;
        cur->phys_pdata = nullptr;
        // Set from the position rather than kept, because memfile_get_pdata above may have moved
        // pdata to the start of the block.
        f->pdata = own->data + offset;
        if (code > 0) f->error_code = code;
    }
    for (memfile_log_blk* b = cur->link; b;) {
        memfile_log_blk* next = b->link;
        if (b->raw_block) {
            b->raw_block->log_blk = nullptr;
            b->raw_block = nullptr;
        }
        // Only an uncompressed block owns its physical block. A compressed one points into the
        // shared chain, which has been cut above; freeing through it would free a shared block.
        if (!b->phys_pdata) free_phys(f, b->phys_blk, "memfile_free_mem(phys_blk)");
        free_log(f, b, "memfile_free_mem(log_blk)");
        b = next;
    }
    cur->link = nullptr;
    // Index entries behind the current block point at records just freed. With block 2 current and
    // 10 entries, 3 remain valid.
    f->log_index_len = std::min(f->log_index_len, f->log_curr_index + 1);
    f->log_length = f->log_curr_pos;
    return 0;
}

// Appends a new logical block after the full current one.  0, 1 when a
// reserve block was used, or a negative code.
int next_write_block(MEMFILE* f) {
    memfile_log_blk* cur = f->log_curr_blk;
    int warn = 0;
    // Compression is already running: every block before the current one is compressed, and this
    // one follows now that it is full.
    if (f->compressor_initialized && f->phys_curr) {
        // The full block is compressed and its physical block reused for the
        // new one.  The record comes first, so that a failure leaves the
        // file as it was.
        int code = 0;
        void* p = allocateWithReserve(f, sizeof(memfile_log_blk), &code, "memfile newbp");
        if (!p) return code;
        warn = std::max(warn, code);
        // Remembered here because compress_log_blk redirects cur->phys_blk into the compressed
        // chain.
        memfile_phys_blk* oldphys = cur->phys_blk;
        code = compress_log_blk(f, cur);
        if (code < 0) {
            kq_free_object(f->data_memory, p, "memfile newbp");
            return code;
        }
        warn = std::max(warn, code);
        memfile_log_blk* nb = new_log(p);
        // The old contents now exist in compressed form, so the block can be overwritten. new_phys
        // clears its header for its new life as an uncompressed block.
        nb->phys_blk = new_phys(oldphys);
        cur->link = nb;
        f->log_curr_blk = nb;
        ++f->log_curr_index;
        f->pdata = nb->phys_blk->data;
        f->pdata_end = f->pdata + kBlock;
        return warn;
    }
    int code = 0;
    // Without running compression the new block needs both a physical block and a record; the
    // physical one is given back if the record cannot be had.
    void* pp = allocateWithReserve(f, memfile_phys_alloc_size, &code, "memfile newphys");
    if (!pp) return code;
    warn = std::max(warn, code);
    memfile_phys_blk* newphys = new_phys(pp);
    void* lp = allocateWithReserve(f, sizeof(memfile_log_blk), &code, "memfile newbp");
    if (!lp) {
        free_phys(f, newphys, "memfile newphys");
        return code;
    }
    warn = std::max(warn, code);
    memfile_log_blk* nb = new_log(lp);
    nb->phys_blk = newphys;
    cur->link = nb;
    f->log_curr_blk = nb;
    ++f->log_curr_index;
    f->pdata = newphys->data;
    f->pdata_end = f->pdata + kBlock;

    // The switch to compression happens here, after the new block has been linked in, so that
    // every block before it is full and can be compressed.
    if (f->ok_to_compress && f->total_space > memfile_compress_threshold) {
        code = start_compressor(f);
        if (code < 0) return code;
        // The new block's data goes into a block of its own, taken before
        // anything is compressed so that a failure leaves a readable file.
        pp = allocateWithReserve(f, memfile_phys_alloc_size, &code, "memfile newphys");
        if (!pp) return code;
        warn = std::max(warn, code);
        // The new physical block receives the compressed data of every block
        // before the new one.
        f->phys_curr = f->phys_chain = newphys;
        reset_write_cursor(f, newphys);
        nb->phys_blk = new_phys(pp);
        f->pdata = nb->phys_blk->data;
        f->pdata_end = f->pdata + kBlock;
        // Goes from the head in file order, because each stream is appended at the shared write
        // cursor and truncate_at_position counts on later blocks lying further along the chain.
        for (memfile_log_blk* bp = f->log_head; bp != nb; bp = bp->link) {
            memfile_phys_blk* oldphys = bp->phys_blk;
            code = compress_log_blk(f, bp);
            if (code < 0) return code;   // the block stays uncompressed
            warn = std::max(warn, code);
            // Freed only once the block's compressed form is complete; until then it holds the
            // only copy of the data.
            free_phys(f, oldphys, "memfile_next_blk(oldphys)");
        }
    }
    return warn;
}

}  // namespace

// ---- Internal procedures ---------------------------------------------------------

bool memfile_is_compressed(const MEMFILE* f) {
    // Looks at the first block alone: compression starts with it, and data_limit is set only on
    // blocks of the compressed chain. A reader's copied records point at the same physical blocks,
    // so the answer is the same for a reader.
    return f->log_head && f->log_head->phys_blk && f->log_head->phys_blk->data_limit != nullptr;
}

void* allocateWithReserve(MEMFILE* f, std::uint32_t size, int* code, const char* cname) {
    // The allocator is tried first and the reserve used only when it fails. code becomes 0 for a
    // normal allocation, 1 for a reserve block, or kq_error_vmerror with a null result. Writers
    // pass the 1 on to error_code as an early warning, while the write itself still succeeds.
    void* p = kq_alloc_bytes(f->data_memory, size, cname);
    if (p) {
        f->total_space += size;
        *code = 0;
        return p;
    }
    // The exact size decides which reserve list applies; any other size has no fallback. A block
    // from the reserve still carries its old link, so callers run it through new_log or new_phys.
    if (size == sizeof(memfile_log_blk) && f->reserve_log_blk_list) {
        memfile_log_blk* b = f->reserve_log_blk_list;
        f->reserve_log_blk_list = b->link;
        --f->reserve_log_blk_count;
        f->total_space += size;
        *code = 1;
        return b;
    }
    if (size == memfile_phys_alloc_size && f->reserve_phys_blk_list) {
        memfile_phys_blk* b = f->reserve_phys_blk_list;
        f->reserve_phys_blk_list = b->link;
        --f->reserve_phys_blk_count;
        f->total_space += size;
        *code = 1;
        return b;
    }
    *code = kq_error_vmerror;
    return nullptr;
}

// Overwrites the block pointers without freeing anything, so a file that already has blocks must
// go through memfile_free_mem first. The result is one empty uncompressed block with the write
// window open over all of it.
int memfile_init_empty(MEMFILE* f) {
    f->phys_curr = f->phys_chain = nullptr;
    f->log_head = f->log_curr_blk = nullptr;
    f->log_length = f->log_curr_pos = 0;
    f->log_curr_index = 0;
    f->raw_head = f->raw_tail = nullptr;
    f->compressor_initialized = 0;
    f->total_space = 0;
    // Allocated directly, so the first block neither draws on the reserve nor counts in
    // total_space.
    void* pp = kq_alloc_bytes(f->data_memory, memfile_phys_alloc_size, "memfile pphys");
    if (!pp) {
        memfile_message(f->memory, "memfile_init_empty: MALLOC for 'pphys' failed\n");
        return kq_error_vmerror;
    }
    void* lp = kq_alloc_bytes(f->data_memory, sizeof(memfile_log_blk), "memfile_init_empty");
    if (!lp) {
        kq_free_object(f->data_memory, pp, "memfile_init_empty");
        memfile_message(f->memory, "memfile_init_empty: MALLOC for log_curr_blk failed\n");
        return kq_error_vmerror;
    }
    memfile_log_blk* b = new_log(lp);
    b->phys_blk = new_phys(pp);
    f->log_head = f->log_curr_blk = b;
    f->pdata = b->phys_blk->data;
    f->pdata_end = f->pdata + kBlock;
    // Reached only on success; an earlier error code survives a failed attempt.
    f->error_code = 0;
    return 0;
}

// Frees the contents but keeps the record, the reserve and the filter state objects, so the file
// can be filled again after memfile_init_empty. Until then there is no current block, and the file
// must not be read or written.
void memfile_free_mem(MEMFILE* f) {
    free_raw_buffers(f);   // first: they point back at the logical blocks
    {
        // The chain holds all the compressed data and is freed once here; the loop below frees
        // only physical blocks owned by uncompressed logical blocks, so none is freed twice.
        for (memfile_phys_blk* b = f->phys_chain; b;) {
            memfile_phys_blk* next = b->link;
            free_phys(f, b, "memfile_free_mem(pphys)");
            b = next;
        }
        for (memfile_log_blk* b = f->log_head; b;) {
            memfile_log_blk* next = b->link;
            if (!b->phys_pdata && b->phys_blk) free_phys(f, b->phys_blk, "memfile_free_mem(phys_blk)");
            free_log(f, b, "memfile_free_mem(log_blk)");
            b = next;
        }
    }
    f->log_head = f->log_curr_blk = nullptr;
    // The index array itself is kept for reuse; only its entries are forgotten, since they point
    // at freed records.
    f->log_index_len = 0;
    f->phys_curr = f->phys_chain = nullptr;
    release_filter(f->decompress_state);
    release_filter(f->compress_state);
    f->compressor_initialized = 0;
    f->pdata = f->pdata_end = nullptr;
}

// Makes the current block's bytes readable and sets pdata to its start and pdata_end behind its
// valid data. log_curr_blk and log_curr_index must already agree; a caller that wants a position
// inside the block adds the offset afterwards.
int memfile_get_pdata(MEMFILE* f) {
    memfile_log_blk* bp = f->log_curr_blk;
    if (!bp->phys_pdata) {
        // The last block is cut at the end of the file: with length 20000, block 1 has min(16224,
        // 20000 - 16224) = 3776 valid bytes.
        const std::int64_t valid = std::min<std::int64_t>(kBlock, f->log_length - block_start(f));
        f->pdata = bp->phys_blk->data;
        f->pdata_end = f->pdata + std::max<std::int64_t>(valid, 0);
        return 0;
    }
    // Raw buffers are made on the first read of a compressed block, so files that stay
    // uncompressed do not pay for them.
    if (!f->raw_head) {
        const int code = make_raw_buffers(f);
        if (code < 0) return code;
    }
    stream_zlib_state* ds = f->decompress_state;
    if (!ds) return kq_error_vmerror;
    if (!ds->dynamic && ds->filter_class->init(ds) < 0) return kq_error_vmerror;
    memfile_raw_buffer* rb = bp->raw_block;
    if (!rb) {
        // Not in a buffer: the least recently used one is taken. Its former owner loses its tie
        // and will be inflated again when next needed.
        rb = f->raw_tail;
        if (rb->log_blk) rb->log_blk->raw_block = nullptr;
        rb->log_blk = nullptr;
        raw_unlink(f, rb);
        raw_push_front(f, rb);
        const int code = decompress_block(f, bp, rb->data);
        if (code < 0) return code;
        // Tied only after inflating succeeded. On failure the buffer stays without an owner, so
        // half-filled data is not taken for a block's contents.
        rb->log_blk = bp;
        bp->raw_block = rb;
    } else if (rb != f->raw_head) {
        // Already inflated: moving it to the front protects it from being the next one evicted.
        raw_unlink(f, rb);
        raw_push_front(f, rb);
    }
    f->pdata = rb->data;
    f->pdata_end = rb->data + kBlock;
    return 0;
}

// Appends the block's 16224 bytes as one zlib stream at f->wt and points the record there. The old
// physical block is not freed: next_write_block reuses or frees it, and must have saved its
// address before the call.
int compress_log_blk(MEMFILE* f, memfile_log_blk* bp) {
    stream_state* st = f->compress_state;
    const std::uint8_t* in = bp->phys_blk->data;
    stream_cursor_read r{in - 1, in + kBlock - 1};
    memfile_phys_blk* const own = bp->phys_blk;
    bp->phys_blk = f->phys_curr;
    // The cursor stands on the last byte written, so the stream starts one byte further on.
    bp->phys_pdata = f->wt.ptr + 1;
    // On failure the block keeps its own uncompressed data.
    auto fail = [&](int code) {
        bp->phys_blk = own;
        bp->phys_pdata = nullptr;
        return code;
    };
    if (st->filter_class->reinit(st) < 0) return fail(kq_error_ioerror);
    std::int64_t compressed = 0;
    std::uint8_t* start = f->wt.ptr;
    // The final flag asks for the whole stream to be finished, since the block is complete and no
    // more input follows.
    int status = st->filter_class->process(st, &r, &f->wt, true);
    compressed += f->wt.ptr - start;
    // Moves the end of valid data in this physical block, which may now hold several streams, to
    // the last byte written.
    f->phys_curr->data_limit = f->wt.ptr;
    int code = 0;
    // The stream did not fit in the rest of the physical block. It goes on in a new one linked
    // behind, with the same encoder state and the input that is left.
    if (status == status_output_full) {
        void* p = allocateWithReserve(f, memfile_phys_alloc_size, &code, "memfile newphys");
        if (!p) return fail(code);
        memfile_phys_blk* b = new_phys(p);
        f->phys_curr->link = b;
        f->phys_curr = b;
        reset_write_cursor(f, b);
        start = f->wt.ptr;
        status = st->filter_class->process(st, &r, &f->wt, true);
        compressed += f->wt.ptr - start;
        b->data_limit = f->wt.ptr;
        // Two physical blocks are the limit that decompress_block can follow, so a stream that
        // needs a third is refused.
        if (status == status_output_full) {
            memfile_message(f->memory, "Compression required more than one full block!\n");
            return fail(kq_error_Fatal);
        }
    }
    if (status < 0) return fail(kq_error_ioerror);
    // Data that does not shrink is only reported; the stream is still valid and kept. A result of
    // 16240 bytes for a 16224-byte block would print this.
    if (compressed > kBlock) {
        emprintf_program_ident(f->memory, kq_program_name(), kq_revision_number());
        errprintf(f->memory, "\nCompression didn't - raw=%d, compressed=%ld\n", memfile_block_size,
                  static_cast<long>(compressed));
    }
    // 0, or 1 when the second physical block came from the reserve.
    return code;
}

// ---- The procedures ---------------------------------------------------------------

namespace {

MEMFILE* alloc_memfile(kq_memory_t* mem, const char* cname, const char* fname_for_message) {
    auto* f = kq_alloc_struct_object<MEMFILE>(mem, &st_MEMFILE, cname);
    if (!f) {
        emprintf_program_ident(mem, kq_program_name(), kq_revision_number());
        errprintf(mem, "memfile_open_scratch(%s): kq_alloc_struct failed\n", fname_for_message);
    }
    return f;
}

// Gives a state with its defaults set but not yet started: start_compressor and memfile_get_pdata
// call the filter's init when it is first needed.
stream_zlib_state* alloc_filter_state(kq_memory_t* mem, const char* cname, bool compressor) {
    auto* st = static_cast<stream_zlib_state*>(s_alloc_state(mem, &st_zlib_state, cname));
    if (!st) return nullptr;
    if (compressor)
        clist_compressor_init(st);
    else
        clist_decompressor_init(st);
    st->memory = mem;
    st->filter_class->set_defaults(st);
    return st;
}

void free_log_index(MEMFILE* f) {
    if (f->log_index) kq_free_object(f->memory, f->log_index, "memfile log index");
    f->log_index = nullptr;
    f->log_index_len = f->log_index_cap = 0;
}

// The logical block numbered `blk` through the index, extending it along the
// chain as far as that block; none when the chain is shorter or the index
// cannot grow (the caller then walks the chain).
memfile_log_blk* indexed_block(MEMFILE* f, std::int64_t blk) {
    // The first seek to a far block walks the chain once to fill the index; later seeks up to that
    // block are direct lookups. This depends on truncate_at_position and memfile_free_mem dropping
    // entries whose records they free.
    if (blk < f->log_index_len) return f->log_index[blk];
    if (blk >= f->log_index_cap) {
        // Capacity starts at 64 and doubles until it exceeds the block number: block 200 leads to
        // 64, 128, 256.
        std::int64_t cap = std::max<std::int64_t>(64, f->log_index_cap);
        while (cap <= blk) cap *= 2;
        const std::uint64_t bytes = static_cast<std::uint64_t>(cap) * sizeof(memfile_log_blk*);
        // The allocator takes a 32-bit size, so a larger index must be refused rather than cut
        // short by the cast.
        if (bytes > 0xffffffffu) return nullptr;
        void* p = kq_alloc_bytes(f->memory, static_cast<std::uint32_t>(bytes), "memfile log index");
        if (!p) return nullptr;
        auto* index = static_cast<memfile_log_blk**>(p);
        // The old index is copied and freed only after the new one exists, so a failed allocation
        // leaves it in use.
        if (f->log_index_len) std::memcpy(index, f->log_index, static_cast<std::size_t>(f->log_index_len) * sizeof(*index));
        if (f->log_index) kq_free_object(f->memory, f->log_index, "memfile log index");
        f->log_index = index;
        f->log_index_cap = cap;
    }
    // Goes on from the last indexed block, or from the head when the index is empty.
    memfile_log_blk* b = f->log_index_len ? f->log_index[f->log_index_len - 1]->link : f->log_head;
    while (b && f->log_index_len <= blk) {
        f->log_index[f->log_index_len++] = b;
        b = b->link;
    }
    // Null when the chain ended first. A file of 32448 bytes has blocks 0 and 1, so a seek to its
    // end asks for block 2 and finds none.
    return blk < f->log_index_len ? f->log_index[blk] : nullptr;
}

void free_record(MEMFILE* f, const char* cname) {
    // Taken out of the registry before the memory is freed, so that a lookup by name cannot return
    // the dead record.
    registry_remove(f);
    kq_free_object(f->memory, f, cname);
}

// A reader instance of an open file.
int open_instance(MEMFILE* base, const char* fname, MEMFILE** pf, kq_memory_t* mem, kq_memory_t* data_mem) {
    MEMFILE* f = alloc_memfile(mem, "memfile_fopen_instance(MEMFILE)", fname);
    if (!f) return kq_error_vmerror;
    *f = *base;
    // The record was copied whole, so everything the base file owns has to be cleared here: filter
    // states, reserve, raw buffers, physical chain, registry links and index. A field left over
    // would be freed or changed through both records. A new owning field in MEMFILE needs a line
    // here too.
    f->memory = mem;
    f->data_memory = data_mem;
    f->compress_state = f->decompress_state = nullptr;
    f->compressor_initialized = 0;
    f->reserve_phys_blk_list = nullptr;
    f->reserve_phys_blk_count = 0;
    f->reserve_log_blk_list = nullptr;
    f->reserve_log_blk_count = 0;
    f->log_curr_pos = 0;
    f->log_curr_index = 0;
    f->raw_head = f->raw_tail = nullptr;
    f->error_code = 0;
    f->total_space = 0;
    f->phys_curr = f->phys_chain = nullptr;
    f->id = 0;
    f->reg_next = f->reg_prev = nullptr;
    f->log_index = nullptr;
    f->log_index_len = f->log_index_cap = 0;
    // Linked to the base before anything can fail, because the error exits below use
    // memfile_fclose, which looks for the reader on this list. A non-empty openlist also stops
    // writing to the base and deleting it.
    f->base_memfile = base;
    f->openlist = base->openlist;
    base->openlist = f;
    if (memfile_is_compressed(base)) {
        // Its own copy of the chain, so that raw buffers stay per reader.
        const std::int64_t n = std::max<std::int64_t>(1, (base->log_length + kBlock - 1) / kBlock);
        const std::uint64_t bytes = static_cast<std::uint64_t>(n) * sizeof(memfile_log_blk);
        void* p = bytes <= 0xffffffffu ? kq_alloc_bytes(data_mem, static_cast<std::uint32_t>(bytes), "memfile_fopen")
                                       : nullptr;
        if (!p) {
            // Still the base's own chain at this point; cleared so that closing the reader does
            // not free it.
            f->log_head = f->log_curr_blk = nullptr;
            memfile_fclose(f, fname, false);
            return kq_error_vmerror;
        }
        auto* copy = static_cast<memfile_log_blk*>(p);
        const memfile_log_blk* src = base->log_head;
        for (std::int64_t i = 0; i < n && src; ++i, src = src->link) {
            ::new (&copy[i]) memfile_log_blk{nullptr, src->phys_blk, src->phys_pdata, nullptr};
            // The records form one array, linked like a normal chain. They are freed together
            // through log_head, not one by one.
            if (i > 0) copy[i - 1].link = &copy[i];
        }
        f->log_head = copy;
        f->decompress_state = alloc_filter_state(mem, "memfile_open_scratch(decompress_state)", false);
        if (!f->decompress_state) {
            emprintf_program_ident(mem, kq_program_name(), kq_revision_number());
            errprintf(mem, "memfile_open_scratch(%s): kq_alloc_struct failed\n", fname);
            memfile_fclose(f, fname, false);
            return kq_error_vmerror;
        }
    }
    f->log_curr_blk = f->log_head;
    f->is_open = 1;
    // Loads block 0, so the reader is ready at position 0.
    const int code = memfile_get_pdata(f);
    if (code < 0) {
        memfile_fclose(f, fname, false);
        return code;
    }
    *pf = f;
    return 1;
}

// Frees what a reader instance owns and the instance itself.
void free_instance(MEMFILE* f) {
    free_log_index(f);
    // A reader of an uncompressed file owns only its index and its record; the blocks are the
    // base's.
    if (memfile_is_compressed(f) || f->decompress_state) {
        // Before the copied records go, as freeing a raw buffer writes to the record it is tied
        // to.
        free_raw_buffers(f);
        if (f->log_head && memfile_is_compressed(f))
            kq_free_object(f->data_memory, f->log_head, "memfile_free_mem(log_blk)");
        release_filter(f->decompress_state);
        if (f->decompress_state) kq_free_object(f->memory, f->decompress_state, "memfile_close_and_unlink(decompress_state)");
    }
    // Freed directly, without free_record, because readers are not in the registry.
    kq_free_object(f->memory, f, "memfile_close_and_unlink(MEMFILE)");
}

}  // namespace

int memfile_fopen(char fname[clist_file_name_size], const char* fmode, clist_file_ptr* pcf, kq_memory_t* mem,
                  kq_memory_t* data_mem, bool /*ok_to_compress*/) {
    *pcf = nullptr;
    // Both conditions are needed to open an existing file. With any other mode a new file is made
    // and the name in the buffer is replaced, even if it was a valid one.
    const bool by_name = static_cast<unsigned char>(fname[0]) == 0xff && (fmode[0] == 'r' || fmode[0] == 'a');
    if (by_name) {
        MEMFILE* base = registry_find(fname);
        if (!base) return kq_error_ioerror;
        // The file exists but is closed: the same record is handed out again, with its position
        // where it was left. If it is still open, a separate reader is made instead, with a
        // position of its own.
        if (!base->is_open) {
            base->is_open = 1;
            *pcf = base;
            return 0;
        }
        MEMFILE* f = nullptr;
        const int code = open_instance(base, fname, &f, mem, data_mem);
        if (code >= 0) *pcf = f;
        return code;
    }

    fname[0] = 0;
    MEMFILE* f = alloc_memfile(mem, "memfile_open_scratch(MEMFILE)", fname);
    if (!f) return kq_error_vmerror;
    f->memory = mem;
    f->data_memory = data_mem;
    int code = memfile_init_empty(f);
    // With 0 bytes this still sets one physical block aside, the one make_raw_buffers falls back
    // on.
    if (code >= 0) code = memfile_set_memory_warning(f, 0);
    if (code >= 0) {
        // Every created file may be compressed, whatever the caller asked.
        f->ok_to_compress = 1;
        f->compress_state = alloc_filter_state(mem, "memfile_open_scratch(compress_state)", true);
        f->decompress_state =
            f->compress_state ? alloc_filter_state(mem, "memfile_open_scratch(decompress_state)", false) : nullptr;
        if (!f->compress_state || !f->decompress_state) {
            emprintf_program_ident(mem, kq_program_name(), kq_revision_number());
            errprintf(mem, "memfile_open_scratch(%s): kq_alloc_struct failed\n", fname);
            code = kq_error_vmerror;
        }
    }
    if (code < 0) {
        memfile_fclose(f, fname, true);
        return code;
    }
    // Registered only when complete, so a lookup cannot find a half-built file. write_name needs
    // the number assigned here.
    registry_add(f);
    write_name(fname, f);
    f->is_open = 1;
    *pcf = f;
    return 0;
}

int memfile_fclose(clist_file_ptr cf, const char* /*fname*/, bool delete_file) {
    auto* f = static_cast<MEMFILE*>(cf);
    f->is_open = 0;
    if (!delete_file) {
        // A created file is only marked closed. Its contents and its name stay, and memfile_fopen
        // can open it again until it is deleted.
        if (!f->base_memfile) return 0;
        // A reader has nothing to keep: it is taken off the base's list and freed, and the pointer
        // is no longer valid after this.
        MEMFILE* base = f->base_memfile;
        MEMFILE** link = &base->openlist;
        while (*link && *link != f) link = &(*link)->openlist;
        if (!*link) {
            emprintf_program_ident(f->memory, kq_program_name(), kq_revision_number());
            errprintf(f->memory, "Could not find %p on memfile openlist\n", static_cast<void*>(f));
            return kq_error_invalidfileaccess;
        }
        *link = f->openlist;
        free_instance(f);
        return 0;
    }
    // The blocks must not go away under a reader, so deletion is refused while the file has any,
    // and also for a reader whose base file is open.
    if (f->openlist || (f->base_memfile && f->base_memfile->is_open)) {
        emprintf_program_ident(f->memory, kq_program_name(), kq_revision_number());
        errprintf(f->memory, "Attempt to delete a memfile still open for read: %p\n", static_cast<void*>(f));
        return kq_error_invalidfileaccess;
    }
    if (f->base_memfile) {
        // Deleting a reader deletes only the reader: the blocks belong to
        // the file it was opened on.
        return memfile_fclose(f, nullptr, false);
    }
    // Must come before the filter states are freed, since it releases the data they hold.
    memfile_free_mem(f);
    free_log_index(f);
    set_reserve(f, 0, 0);
    if (f->decompress_state) kq_free_object(f->memory, f->decompress_state, "memfile_close_and_unlink(decompress_state)");
    if (f->compress_state) kq_free_object(f->memory, f->compress_state, "memfile_close_and_unlink(compress_state)");
    free_record(f, "memfile_close_and_unlink(MEMFILE)");
    return 0;
}

// Works on the created file, never on a reader, because only created files have a registered name.
// With readers still open, memfile_fclose refuses and the file stays.
int memfile_unlink(const char* fname) {
    if (static_cast<unsigned char>(fname[0]) != 0xff) return kq_error_invalidfileaccess;
    MEMFILE* f = registry_find(fname);
    if (!f) return kq_error_ioerror;
    return memfile_fclose(f, fname, true);
}

std::int64_t memfile_fwrite_chars(const void* data, std::int64_t count, clist_file_ptr cf) {
    auto* f = static_cast<MEMFILE*>(cf);
    if (count < 0) {
        f->error_code = kq_error_rangecheck;
        return 0;
    }
    // Readers only read, and a file being read is not changed under them.
    if (f->base_memfile || f->openlist) {
        f->error_code = kq_error_ioerror;
        return 0;
    }
    // Written as a subtraction so that a huge count cannot overflow. With the default limit and
    // position 2147483000, 647 bytes still fit and 648 do not.
    if (count > memfile_length_limit - f->log_curr_pos) {
        f->error_code = kq_error_vmerror;
        return 0;
    }
    // A write at position 0 replaces the whole file, whatever its length, so the old blocks are
    // dropped at once instead of being cut.
    if (f->log_curr_pos == 0) {
        memfile_free_mem(f);
        const int code = memfile_init_empty(f);
        if (code < 0) {
            f->error_code = code;
            return 0;
        }
    } else if (f->log_curr_pos < f->log_length || f->log_curr_blk->link || f->log_curr_blk->phys_pdata) {
        const int code = truncate_at_position(f);
        if (code < 0) {
            f->error_code = code;
            return 0;
        }
    }
    // The current block is uncompressed and receives up to a full block.
    f->pdata_end = f->log_curr_blk->phys_blk->data + kBlock;
    const auto* src = static_cast<const std::uint8_t*>(data);
    std::int64_t left = count;
    while (left > 0) {
        // A new block is appended only when there are more bytes for it. Writing exactly 16224
        // bytes into an empty file leaves one full block with pdata at pdata_end, and the next
        // write appends the second.
        if (f->pdata == f->pdata_end) {
            const int code = next_write_block(f);
            if (code < 0) {
                // What was copied stays, and the file ends after it.
                f->error_code = code;
                f->log_curr_pos += count - left;
                f->log_length = f->log_curr_pos;
                return 0;
            }
            // A reserve block was used: the write goes on and still returns count, and the 1 in
            // error_code tells the caller that memory is short.
            if (code > 0) f->error_code = code;
        }
        // 40000 bytes into an empty file are copied as 16224, 16224 and 7552.
        const std::int64_t n = std::min<std::int64_t>(left, f->pdata_end - f->pdata);
        std::memcpy(f->pdata, src, static_cast<std::size_t>(n));
        f->pdata += n;
        src += n;
        left -= n;
    }
    f->log_curr_pos += count;
    f->log_length = f->log_curr_pos;
    return count;
}

std::int64_t memfile_fread_chars(void* data, std::int64_t count, clist_file_ptr cf) {
    auto* f = static_cast<MEMFILE*>(cf);
    // This cut also protects a read after a write, when pdata_end marks the end of the block
    // rather than of the data. Zero, a negative count and the end of the file all return 0.
    count = std::min(count, f->log_length - f->log_curr_pos);
    if (count <= 0) return 0;
    auto* dst = static_cast<std::uint8_t*>(data);
    std::int64_t done = 0;
    while (done < count) {
        // The next block is loaded only when bytes from it are wanted, so after a read that ends
        // on a block boundary the previous block is still the current one.
        if (f->pdata == f->pdata_end) {
            if (!f->log_curr_blk->link) break;
            f->log_curr_blk = f->log_curr_blk->link;
            ++f->log_curr_index;
            const int code = memfile_get_pdata(f);
            // The bytes copied before the failure are still returned and counted in the position;
            // the cause is found in error_code.
            if (code < 0) {
                f->error_code = code;
                f->pdata = f->pdata_end = nullptr;
                break;
            }
        }
        const std::int64_t n = std::min<std::int64_t>(count - done, f->pdata_end - f->pdata);
        std::memcpy(dst + done, f->pdata, static_cast<std::size_t>(n));
        f->pdata += n;
        done += n;
    }
    f->log_curr_pos += done;
    return done;
}

int memfile_set_memory_warning(clist_file_ptr cf, std::int64_t bytes) {
    auto* f = static_cast<MEMFILE*>(cf);
    // Blocks for `bytes`, rounded up: 20000 gives (20000 + 16223) / 16224 = 2. The physical count
    // then becomes 2 + 1 + 1 = 4 while there are no raw buffers, and 3 once there are.
    const std::int64_t logical = bytes > 0 ? (bytes + kBlock - 1) / kBlock : 0;
    // The margin of 2 leaves room for the two additions below in an int.
    if (logical > std::numeric_limits<std::int32_t>::max() - 2) return kq_error_vmerror;
    const std::int64_t physical = logical + (bytes > 0 ? 1 : 0) + (f->raw_head ? 0 : 1);
    const int code = set_reserve(f, static_cast<int>(logical), static_cast<int>(physical));
    if (code < 0) return code;
    // A successful call also clears the recorded error, including the 1 left by a used reserve
    // block; a failed call leaves it as it was.
    f->error_code = 0;
    return 0;
}

int memfile_ferror_code(clist_file_ptr cf) { return static_cast<MEMFILE*>(cf)->error_code; }

std::int64_t memfile_ftell(clist_file_ptr cf) { return static_cast<MEMFILE*>(cf)->log_curr_pos; }

void memfile_rewind(clist_file_ptr cf, bool discard_data, const char* /*fname*/) {
    auto* f = static_cast<MEMFILE*>(cf);
    if (discard_data) {
        // Emptying would free blocks that readers share, so it is refused on a file with readers
        // and on a reader itself.
        if (f->openlist || f->base_memfile) {
            emprintf_program_ident(f->memory, kq_program_name(), kq_revision_number());
            errprintf(f->memory, "memfile_rewind(%p) with discard_data=true failed: ", static_cast<void*>(f));
            f->error_code = kq_error_ioerror;
            return;
        }
        memfile_free_mem(f);
        const int code = memfile_init_empty(f);
        if (code < 0) f->error_code = code;
        return;
    }
    // A plain rewind only moves the position; the contents stay until a write at position 0
    // replaces them.
    f->log_curr_blk = f->log_head;
    f->log_curr_pos = 0;
    f->log_curr_index = 0;
    const int code = memfile_get_pdata(f);
    if (code < 0) f->error_code = code;
}

int memfile_fseek(clist_file_ptr cf, std::int64_t offset, int whence, const char* /*fname*/) {
    auto* f = static_cast<MEMFILE*>(cf);
    std::int64_t target;
    switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = f->log_curr_pos + offset; break;
    // The offset counts backwards from the end: 100 on a file of 1000 bytes gives position 900,
    // unlike the sign used by the C library's fseek.
    case SEEK_END: target = f->log_length - offset; break;
    default: return -1;
    }
    // The end itself is a valid target but nothing beyond it, so a seek cannot make a gap. On
    // refusal the position is unchanged.
    if (target < 0 || target > f->log_length) return -1;
    // Target 40000 gives block 2 and offset 7552.
    std::int64_t blk = target / kBlock;
    std::int64_t within = target % kBlock;
    if (blk != f->log_curr_index) {
        if (memfile_log_blk* b = indexed_block(f, blk)) {
            f->log_curr_blk = b;
            f->log_curr_index = blk;
        } else if (blk < f->log_curr_index) {
            f->log_curr_blk = f->log_head;
            f->log_curr_index = 0;
        }
    }
    while (f->log_curr_index < blk && f->log_curr_blk->link) {
        f->log_curr_blk = f->log_curr_blk->link;
        ++f->log_curr_index;
    }
    // With length 32448, a seek to the end gives block 2 and offset 0, but the chain stops at
    // block 1. The offset 16224 in block 1 puts pdata at pdata_end, so the next write appends a
    // block there.
    if (f->log_curr_index < blk) within = kBlock;   // the end of a file that fills its last block
    f->log_curr_pos = target;
    const int code = memfile_get_pdata(f);
    if (code < 0) {
        f->error_code = code;
        f->pdata = f->pdata_end = nullptr;
        return -1;
    }
    // memfile_get_pdata left pdata at the start of the block; the offset makes it agree with
    // log_curr_pos.
    f->pdata += within;
    return 0;
}

}  // namespace corvane
