// The binary form of a parameter list: a compact, self-delimiting record of
// every key and value, used where parameters travel inside a band list and
// are rebuilt into an in-memory list on the reading side.
//
// A list is a sequence of records ended by a word 0.  A word is an unsigned
// number, 7 bits per byte, least significant group first, bit 7 set when
// another byte follows.  A record: word key length + 1, word type, the key
// and a zero byte, then the value (numbers little-endian as in memory;
// strings and arrays as a 16-byte value record, padding to the element
// size, then the data; dictionaries as an entry count, padding to 8 and the
// nested list).  Padding is counted from the start of the buffer, which must
// lie on an 8-byte boundary.
#pragma once

#include <cstdint>

#include "base/param/param_list.h"

namespace corvane {

// Writes the binary form of a reading list into `buffer` (or none) of
// `buffer_size` bytes and returns its full length, or a negative code.  A
// buffer that is too small is not an error: bytes are stored only where they
// fit and the length tells the size needed.  -15 for a key longer than 255
// bytes, -1 for a key that cannot be read back or a value with no binary
// form (array collections), or the list's own error.
int kq_param_list_serialize(kq_param_list* list, std::uint8_t* buffer, int buffer_size);

// Rebuilds the records of `buffer` (`size` bytes, 8-byte aligned) into a
// writing list and returns the bytes consumed, or a negative code: -1 for an
// unknown type, -15 for data that runs past the end of the buffer or nests
// too deep, or the list's own error.  Keys and data are left pointing into
// the buffer (string array element records in the buffer are updated to
// point at their bytes); the list copies them unless it keeps persistent keys.
int kq_param_list_unserialize(kq_param_list* list, std::uint8_t* buffer, std::uint32_t size);

}  // namespace corvane
