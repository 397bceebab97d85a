// In-memory band files.
//
// A file is a chain of 16224-byte logical blocks.  While the blocks of a file
// take little memory, every logical block has a physical block of its own
// holding its bytes.  Once the space in use passes memfile_compress_threshold,
// every full logical block is deflated on its own (zlib format) into a chain
// of physical blocks shared by the compressed blocks, and reads inflate blocks
// on demand into a few raw buffers reused least recently used first.
//
// A file's name is the byte 0xFF followed by the file's registry number in
// text; names are resolved through a registry of live files, so a stale or
// forged name is refused (-12), never followed.  Opening the name of a file
// that is still open gives a reader instance with its own position and its
// own decompressor: the rendering threads read one band list through such
// instances.  Instances only read; a file is not written while instances of
// it are open.
//
// A reserve of blocks kept aside (set_memory_warning) lets writing go on
// after an allocation failure: the file's error code then becomes 1, a
// warning the band list turns into a memory shortage it can recover from.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/clist/clist_io.h"
#include "base/stream/stream.h"

namespace corvane {

struct stream_zlib_state;

// Bytes of data in a logical block and in a physical block.
inline constexpr int memfile_block_size = 16224;
// A file this long gets a raw buffer per 32 blocks (between 8 and 64).
inline constexpr std::int64_t memfile_raw_buffer_span = 32 * memfile_block_size;   // 519168

// Space in use beyond which a file's blocks are compressed.  Settable so that
// tests can reach compression with small files.
extern std::int64_t memfile_compress_threshold;   // 500000000
// The longest a file may grow: a write that would pass it fails with -25, so
// that every position and length fits the 32-bit counts of the band list's
// callers.  Settable for tests.
extern std::int64_t memfile_length_limit;         // 2^31 - 1

struct memfile_log_blk;
struct memfile_raw_buffer;

// A physical block: the data of one uncompressed logical block, or a piece of
// the chain of compressed data.
struct memfile_phys_blk {
    memfile_phys_blk* link;            // next block of the compressed chain (or of a reserve)
    const std::uint8_t* data_limit;    // last byte of compressed data; none when uncompressed
    std::uint8_t pad[4];               // spare bytes
    std::uint8_t data[memfile_block_size];
};

// A logical block: 16224 bytes of the file.
struct memfile_log_blk {
    memfile_log_blk* link;             // next logical block
    memfile_phys_blk* phys_blk;        // its own block, or where its compressed data starts
    std::uint8_t* phys_pdata;          // first byte of its compressed data; none when uncompressed
    memfile_raw_buffer* raw_block;     // the raw buffer holding its data, or none
};

// A buffer of decompressed data, on a most-recently-used-first chain.
struct memfile_raw_buffer {
    memfile_raw_buffer* fwd;
    memfile_raw_buffer* back;
    memfile_log_blk* log_blk;          // the block whose data it holds, or none
    std::uint8_t data[memfile_block_size];
};

// Physical blocks and raw buffers come in one size, so that a reserve block
// can serve as either.
inline constexpr std::uint32_t memfile_phys_alloc_size =
    sizeof(memfile_phys_blk) > sizeof(memfile_raw_buffer) ? sizeof(memfile_phys_blk) : sizeof(memfile_raw_buffer);

struct MEMFILE {
    kq_memory_t* memory;               // the record, filter states, messages
    kq_memory_t* data_memory;          // blocks and raw buffers
    std::int32_t ok_to_compress;
    std::int32_t is_open;
    MEMFILE* openlist;                 // next reader instance of this file
    MEMFILE* base_memfile;             // for an instance, the file it reads; else none
    memfile_phys_blk* reserve_phys_blk_list;
    std::int32_t reserve_phys_blk_count;
    memfile_log_blk* reserve_log_blk_list;
    std::int32_t reserve_log_blk_count;
    memfile_log_blk* log_head;
    memfile_log_blk* log_curr_blk;
    std::int64_t log_length;           // bytes in the file
    std::int64_t log_curr_pos;         // current position
    std::uint8_t* pdata;               // next byte of the current block
    std::uint8_t* pdata_end;           // end of valid data in the current block
    std::int64_t total_space;          // bytes of blocks and raw buffers in use
    memfile_phys_blk* phys_curr;       // receiving compressed data; none until compression starts
    memfile_raw_buffer* raw_head;      // most recently used
    memfile_raw_buffer* raw_tail;      // least recently used
    std::int32_t error_code;
    stream_cursor_read rd;             // cursors while compressing or decompressing a block
    stream_cursor_write wt;
    std::int32_t compressor_initialized;
    stream_zlib_state* compress_state;
    stream_zlib_state* decompress_state;
    // Bookkeeping of this implementation.
    std::int64_t log_curr_index;       // number of the current logical block
    memfile_phys_blk* phys_chain;      // first block of the compressed chain, or none
    std::uint64_t id;                  // registry number (files only, 0 for instances)
    MEMFILE* reg_next;                 // registry chain
    MEMFILE* reg_prev;
    // Logical blocks by number, filled on demand by seeks, so that going
    // back in a long file does not walk its chain from the start.  Emptied
    // whenever blocks are freed; a reader's chain never changes under it.
    memfile_log_blk** log_index;
    std::int64_t log_index_len;        // entries filled
    std::int64_t log_index_cap;        // entries allocated
};
static_assert(std::is_trivially_copyable_v<MEMFILE>);
extern const kq_struct_type_t st_MEMFILE;   // "MEMFILE"

// The in-memory band-file procedures (declared weakly in base/core/lib_seams.h).
extern const clist_io_procs_t clist_io_procs_memory;

int memfile_fopen(char fname[clist_file_name_size], const char* fmode, clist_file_ptr* pcf, kq_memory_t* mem,
                  kq_memory_t* data_mem, bool ok_to_compress);
int memfile_fclose(clist_file_ptr cf, const char* fname, bool delete_file);
int memfile_unlink(const char* fname);
std::int64_t memfile_fwrite_chars(const void* data, std::int64_t count, clist_file_ptr cf);
std::int64_t memfile_fread_chars(void* data, std::int64_t count, clist_file_ptr cf);
int memfile_set_memory_warning(clist_file_ptr cf, std::int64_t bytes);
int memfile_ferror_code(clist_file_ptr cf);
std::int64_t memfile_ftell(clist_file_ptr cf);
void memfile_rewind(clist_file_ptr cf, bool discard_data, const char* fname);
int memfile_fseek(clist_file_ptr cf, std::int64_t offset, int whence, const char* fname);

// Internal steps, exposed for tests.
int memfile_init_empty(MEMFILE* f);
void memfile_free_mem(MEMFILE* f);
int memfile_get_pdata(MEMFILE* f);
int compress_log_blk(MEMFILE* f, memfile_log_blk* bp);
// A logical-block record or a physical block from the data memory, else from
// the matching reserve: *code 0, 1 from the reserve, -25 when neither has one.
void* allocateWithReserve(MEMFILE* f, std::uint32_t size, int* code, const char* cname);
// Whether a file's blocks are compressed.
bool memfile_is_compressed(const MEMFILE* f);

// The zlib filter classes and set-up of the band files' compressor.
extern const stream_template& clist_compressor_template;
extern const stream_template& clist_decompressor_template;
void clist_compressor_init(stream_state* st);
void clist_decompressor_init(stream_state* st);

}  // namespace corvane
