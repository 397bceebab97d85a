// The persistent cache: items computed by one run kept as files for later
// runs.
//
// Each item is one file in the cache directory, named after its type and the
// MD5 digest of its key ("tt." followed by 32 lower-case hexadecimal digits),
// holding a version byte 0, the key length (32-bit little-endian), the key,
// the data length (32-bit little-endian) and the data.  An index file
// "kq_cache" lists the items, one "name seconds\n" line each after a comment
// line, with the time each was last stored or used; both operations rewrite
// it through "kq_cache+".  The cache takes no lock: one process at a time.
// The index must exist for an item to be stored.
//
// The directory is KQ_CACHE_DIR (a leading "~" stands for HOME), else
// ".corvane-cache" under HOME.  It is created with permissions 0700 when
// missing, and refused when it is a symbolic link or not owned by the user;
// every file the cache writes is created with permissions 0600.
//
// Files are read defensively: a damaged index line ends the list, and a
// damaged item is a miss.
#pragma once

#include <cstdint>

namespace corvane {

// Provides the buffer for an item's data: `length` bytes, or none (which
// makes the query fail).  The buffer then belongs to the caller.
using kp_cache_alloc_proc = void* (*)(void* client_data, int length);

// Stores an item: 0, or -1 when the directory, the index or the item cannot
// be used or written (the index then lists nothing new).
int kp_cache_insert(int type, const std::uint8_t* key, int key_length, const std::uint8_t* data,
                    int data_length);

// Fetches an item: the number of data bytes read, with the data in *data;
// or -1 (a miss, or any failure) with *data none.  A truncated item gives the
// bytes present.
int kp_cache_query(int type, const std::uint8_t* key, int key_length, void** data,
                   kp_cache_alloc_proc alloc, void* client_data);

// The 35-character item file name (plus terminator) of a type and digest.
void kp_cache_item_name(int type, const std::uint8_t digest[16], char name[36]);

// The cache directory as a name (no checks, nothing created): 0, or -1 when
// none can be formed or it does not fit in `size` bytes.
int kp_cache_directory(char* buffer, std::uint32_t size);

}  // namespace corvane
