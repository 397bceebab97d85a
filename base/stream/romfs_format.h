// Layout of the compiled-in read-only file system image, shared by the
// build-time packer (tools/romfs_pack.cpp) and the "%rom%" device.
//
// The image is an array of pointers to file nodes in build order, ended by
// a null pointer.  A node is a run of big-endian 32-bit words and bytes:
//
//   word 0            bit 31: blocks are zlib-compressed; bits 0-30: length L
//   words 1+2i, 2+2i  stored length of block i, offset of block i from the
//                     node's start (i = 0 .. N-1, N = ceil(L / 16384))
//   then              the file name without device prefix, NUL-terminated,
//                     zero-padded to a multiple of 4 bytes
//   then              the blocks, each starting on a multiple of 4 bytes
//
// Every block but the last holds 16384 bytes of the file; a compressed block
// is one zlib stream of its bytes alone, so any block decompresses on its own.
#pragma once

#include <cstdint>

namespace corvane {

inline constexpr uint32_t romfs_block_size = 16384;
inline constexpr uint32_t romfs_compressed_flag = 0x80000000u;
inline constexpr uint32_t romfs_length_mask = 0x7fffffffu;

inline uint32_t romfs_load_be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void romfs_store_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Number of blocks of a file of `length` bytes.
inline uint32_t romfs_block_count(uint32_t length) {
    return (length + romfs_block_size - 1) / romfs_block_size;
}

// The compiled-in image and the time it was built (seconds since 1970 UTC),
// defined by the generated source.
extern const unsigned char* const kq_romfs[];
extern const int64_t kq_romfs_buildtime;

}  // namespace corvane
