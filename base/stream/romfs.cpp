// The read-only file system device and its block-reading stream.
//
// Blocks are decompressed only when read.  A read that starts inside a block
// (after a read whose room ended mid-block, or after a seek) inflates the
// block from its start, skips the bytes before the read position and
// delivers from there; a block is checked to inflate to exactly its length
// whenever a read reaches its end.
#include "base/stream/romfs.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/core/errors.h"
#include "base/core/string_match.h"
#include "base/stream/file_stream.h"

namespace corvane {

const kq_struct_type_t st_romfs_state = kq_make_struct_type<kq_romfs_state>("romfs_state");
const kq_struct_type_t st_romfs_file_enum = kq_make_struct_type<romfs_file_enum>("romfs_file_enum");

const stream_procs s_block_read_procs = {
    s_block_read_available,  // available
    s_block_read_seek,       // seek
    s_std_read_reset,        // reset
    s_std_read_flush,        // flush
    s_block_read_close,      // close
    s_block_read_process,    // process
    nullptr,                 // switch_mode
};

const kx_io_device kq_iodev_rom = {
    "%rom%",
    "FileSystem",
    {
        romfs_init,                  // init
        iodev_no_open_device,        // open_device
        romfs_open_file,             // open_file
        iodev_no_fopen,              // fopen
        iodev_no_fclose,             // fclose
        iodev_no_delete_file,        // delete_file
        iodev_no_rename_file,        // rename_file
        romfs_file_status,           // file_status
        romfs_enumerate_files_init,  // enumerate_files
        romfs_enumerate_next,        // enumerate_next
        romfs_enumerate_close,       // enumerate_close
        iodev_no_get_params,         // get_params
        iodev_no_put_params,         // put_params
    },
    nullptr,
    0,
};

// --- Nodes ---------------------------------------------------------------------------

namespace {

struct node_view {
    const unsigned char* base;
    uint32_t length;   // L
    bool compressed;
    uint32_t nblocks;  // N

    explicit node_view(const unsigned char* node) : base(node) {
        const uint32_t w0 = romfs_load_be32(node);
        length = w0 & romfs_length_mask;
        compressed = (w0 & romfs_compressed_flag) != 0;
        nblocks = romfs_block_count(length);
    }
    const char* name() const { return reinterpret_cast<const char*>(base + 4 + 8 * size_t(nblocks)); }
    uint32_t stored_length(uint32_t i) const { return romfs_load_be32(base + 4 + 8 * size_t(i)); }
    const unsigned char* block(uint32_t i) const { return base + romfs_load_be32(base + 8 + 8 * size_t(i)); }
    // Bytes of the file in block i.
    uint32_t block_bytes(uint32_t i) const {
        return i + 1 < nblocks ? romfs_block_size : length - romfs_block_size * i;
    }
};

const unsigned char* const* device_image(const kx_io_device* iodev) {
    const auto* state = static_cast<const kq_romfs_state*>(iodev->state);
    return state ? state->image : kq_romfs;
}

const unsigned char* find_node(const unsigned char* const* image, const char* name, size_t len) {
    if (!image) return nullptr;
    for (; *image; ++image) {
        node_view v(*image);
        const char* n = v.name();
        if (std::strlen(n) == len && std::memcmp(n, name, len) == 0) return *image;
    }
    return nullptr;
}

// zlib's allocations come from the stream's memory.
voidpf romfs_zalloc(voidpf opaque, uInt items, uInt size) {
    const uint64_t n = uint64_t(items) * size;
    if (n > UINT32_MAX) return Z_NULL;
    return kq_alloc_bytes(static_cast<kq_memory_t*>(opaque), uint32_t(n), "romfs(inflate)");
}

void romfs_zfree(voidpf opaque, voidpf address) {
    kq_free_object(static_cast<kq_memory_t*>(opaque), address, "romfs(inflate)");
}

// Inflates one compressed block and delivers `want` bytes from in-block
// offset `off` into `out`.  status_error when the block holds bad data, too
// few bytes, or (when the delivery reaches the block's end) more bytes than
// `block_bytes`.
int inflate_block(kq_memory_t* mem, const unsigned char* src, uint32_t srclen, uint32_t off,
                  uint8_t* out, uint32_t want, uint32_t block_bytes) {
    z_stream z{};
    z.zalloc = romfs_zalloc;
    z.zfree = romfs_zfree;
    z.opaque = mem;
    if (inflateInit(&z) != Z_OK) return status_error;
    z.next_in = const_cast<Bytef*>(src);
    z.avail_in = srclen;
    int ret = Z_OK;
    // Skip the bytes before the read position.
    uint8_t discard[1024];
    while (z.total_out < off && ret == Z_OK) {
        z.next_out = discard;
        z.avail_out = uInt(std::min<uLong>(sizeof discard, off - z.total_out));
        ret = inflate(&z, Z_NO_FLUSH);
    }
    bool ok = z.total_out == off;
    if (ok && want > 0) {
        z.next_out = out;
        z.avail_out = want;
        while (z.avail_out > 0 && ret == Z_OK) ret = inflate(&z, Z_NO_FLUSH);
        ok = z.avail_out == 0 && (ret == Z_OK || ret == Z_STREAM_END);
    }
    if (ok && off + want == block_bytes && ret != Z_STREAM_END) {
        // At the block's end the zlib stream must end too: nothing may follow.
        uint8_t extra;
        z.next_out = &extra;
        z.avail_out = 1;
        ret = inflate(&z, Z_NO_FLUSH);
        ok = ret == Z_STREAM_END && z.avail_out == 1;
    }
    inflateEnd(&z);
    return ok ? 0 : status_error;
}

// The last position the stream may read up to (relative to sub_offset).
int64_t readable_end(const stream* s, const node_view& v) {
    return std::min<int64_t>(int64_t(v.length) - s->sub_offset, s->sub_limit);
}

}  // namespace

// --- The stream ---------------------------------------------------------------------------

int s_block_read_process(stream_state* st, stream_cursor_read*, stream_cursor_write* pw, bool) {
    stream* s = static_cast<stream*>(st);
    const node_view v(static_cast<const unsigned char*>(s->file_node));
    // File position of the next byte to deliver: after what is buffered.
    const int64_t p = s->position + (s->read_limit - s->buffer + 1) + s->sub_offset;
    const int64_t end = s->sub_offset + readable_end(s, v);
    if (p >= end) return status_eod;
    const uint32_t i = uint32_t(p / romfs_block_size);
    const uint32_t off = uint32_t(p - int64_t(i) * romfs_block_size);
    const uint32_t bytes = v.block_bytes(i);
    const int64_t room = pw->limit - pw->ptr;
    const uint32_t want = uint32_t(std::min<int64_t>({room, int64_t(bytes - off), end - p}));
    if (want == 0) return 1;
    if (v.compressed) {
        if (inflate_block(s->memory, v.block(i), v.stored_length(i), off, pw->ptr + 1, want, bytes) < 0)
            return status_error;
    } else {
        if (v.stored_length(i) != bytes) return status_error;
        std::memcpy(pw->ptr + 1, v.block(i) + off, want);
    }
    pw->ptr += want;
    return 1;
}

int s_block_read_available(stream* s, int64_t* pl) {
    if (!s->file_node) {  // closed
        *pl = -1;
        return status_error;
    }
    const node_view v(static_cast<const unsigned char*>(s->file_node));
    *pl = readable_end(s, v) - stell(s);
    if (*pl < 0) *pl = 0;
    if (*pl == 0 && s->close_at_end) *pl = -1;
    return 0;
}

int s_block_read_seek(stream* s, int64_t pos) {
    if (!s->file_node || !s->buffer) return status_error;  // closed
    const node_view v(static_cast<const unsigned char*>(s->file_node));
    if (pos < 0 || pos > readable_end(s, v)) return status_error;
    const int64_t buffered = s->read_limit - s->buffer + 1;
    if (pos >= s->position && pos <= s->position + buffered) {
        s->read_ptr = s->buffer + (pos - s->position) - 1;
        return 0;
    }
    // Load the block holding the target and point into it.
    const int64_t in_block = (pos + s->sub_offset) % romfs_block_size;
    s->position = pos - in_block;
    s->read_ptr = s->read_limit = s->buffer - 1;
    stream_cursor_read pr{nullptr, nullptr};
    stream_cursor_write pw{s->buffer - 1, s->buffer + s->buffer_size - 1};
    const int status = s_block_read_process(s, &pr, &pw, false);
    s->read_limit = pw.ptr;
    if (status == status_error) {
        s->end_status = status_error;
        return status_error;
    }
    s->end_status = int16_t(status == 1 ? 0 : status);
    s->read_ptr = s->buffer + in_block - 1;
    return 0;
}

int s_block_read_close(stream* s) {
    kq_free_object(s->memory, s->buffer, "file_close(buffer)");
    s->buffer = nullptr;
    s->file_node = nullptr;
    return s_close_disable(s);
}

bool romfs_stream_bytes(const stream* s, const uint8_t** pdata, uint32_t* psize) {
    if (!s || s->procs.process != s_block_read_process || !s->file_node || s->sub_offset != 0 ||
        s->sub_limit != file_sub_unlimited)
        return false;
    const node_view v(static_cast<const unsigned char*>(s->file_node));
    if (v.compressed || v.nblocks == 0) return false;
    // Stored blocks follow one another without gaps.
    const unsigned char* first = v.block(0);
    for (uint32_t i = 0; i < v.nblocks; ++i)
        if (v.stored_length(i) != v.block_bytes(i) || v.block(i) != first + size_t(i) * romfs_block_size)
            return false;
    *pdata = first;
    *psize = v.length;
    return true;
}

// --- The device -----------------------------------------------------------------------------

int romfs_init(kx_io_device* iodev, kq_memory_t* mem) {
    auto* state = kq_alloc_struct_object<kq_romfs_state>(mem, &st_romfs_state, "romfs_init(state)");
    if (!state) return kq_error_vmerror;
    state->image = kq_romfs;
    state->buildtime = kq_romfs_buildtime;
    iodev->state = state;
    return 0;
}

void romfs_use_image(kx_io_device* iodev, const unsigned char* const* image, int64_t buildtime) {
    auto* state = static_cast<kq_romfs_state*>(iodev->state);
    if (!state) return;
    state->image = image;
    state->buildtime = buildtime;
}

int romfs_open_file(kx_io_device* iodev, const char* fname, uint32_t namelen, const char*,
                    stream** ps, kq_memory_t* mem) {
    *ps = nullptr;
    const unsigned char* node = find_node(device_image(iodev), fname, namelen);
    if (!node) return kq_error_undefinedfilename;
    char fmode[4];
    // Whatever access was asked for, the file is opened for reading.
    const int code = file_prepare_stream(fname, namelen, "r", romfs_buffer_size, ps, fmode, mem);
    if (code < 0) return code;
    stream* s = *ps;
    s_std_init(s, s->buffer, romfs_buffer_size, &s_block_read_procs, s_mode_read | s_mode_seek);
    s->end_status = 0;
    s->file_node = const_cast<unsigned char*>(node);
    s->file_modes = s->modes;
    s->sub_offset = 0;
    s->sub_limit = file_sub_unlimited;
    return 0;
}

int romfs_file_status(kx_io_device* iodev, const char* fname, struct stat* pstat) {
    std::memset(pstat, 0, sizeof *pstat);
    const unsigned char* node = find_node(device_image(iodev), fname, std::strlen(fname));
    if (!node) return kq_error_undefinedfilename;
    const auto* state = static_cast<const kq_romfs_state*>(iodev->state);
    const int64_t when = state ? state->buildtime : kq_romfs_buildtime;
    pstat->st_size = node_view(node).length;
    pstat->st_mtime = time_t(when);
    pstat->st_ctime = time_t(when);
    return 0;
}

void* romfs_enumerate_files_init(kx_io_device* iodev, const char* pat, uint32_t patlen,
                                 kq_memory_t* mem) {
    auto* pfen = kq_alloc_struct_object<romfs_file_enum>(mem, &st_romfs_file_enum,
                                                         "romfs_enumerate_files_init(file_enum)");
    if (!pfen) return nullptr;
    uint8_t* pattern = kq_alloc_string(mem, patlen + 1, "romfs_enumerate_file_init(pattern)");
    if (!pattern) {
        kq_free_object(mem, pfen, "romfs_enumerate_files_init(file_enum)");
        return nullptr;
    }
    std::memcpy(pattern, pat, patlen);
    pattern[patlen] = 0;
    pfen->pattern = reinterpret_cast<char*>(pattern);
    pfen->patlen = patlen;
    pfen->index = 0;
    pfen->memory = mem;
    pfen->image = device_image(iodev);
    return pfen;
}

uint32_t romfs_enumerate_next(void* p, char* buf, uint32_t buflen) {
    auto* pfen = static_cast<romfs_file_enum*>(p);
    while (pfen->image && pfen->image[pfen->index]) {
        const node_view v(pfen->image[pfen->index++]);
        const char* name = v.name();
        const uint32_t len = uint32_t(std::strlen(name));
        if (string_match(reinterpret_cast<const uint8_t*>(name), len,
                         reinterpret_cast<const uint8_t*>(pfen->pattern), pfen->patlen, nullptr)) {
            // A name that does not fit is reported by its length alone.
            if (len < buflen) std::memcpy(buf, name, len);
            return len;
        }
    }
    romfs_enumerate_close(pfen);
    return ~0u;
}

void romfs_enumerate_close(void* p) {
    auto* pfen = static_cast<romfs_file_enum*>(p);
    kq_memory_t* mem = pfen->memory;
    kq_free_string(mem, reinterpret_cast<uint8_t*>(pfen->pattern), pfen->patlen + 1,
                   "romfs_enum_init(pattern)");
    kq_free_object(mem, pfen, "romfs_enum_init(romfs_enum)");
}

}  // namespace corvane
