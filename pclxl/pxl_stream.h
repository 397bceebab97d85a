// PCL XL user streams: a piece of PCL XL recorded under a name (BeginStream,
// ReadStream, EndStream), run later in the current session and page by a
// parser of its own (ExecStream), or removed (RemoveStream).
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/memory/memory.h"
#include "pclxl/pxl_parser.h"

namespace corvane {

// A stored stream: counted, so that a stream being executed keeps its bytes
// while it removes or replaces its own dictionary entry.
struct px_stream_t {
    rc_header rc;
    std::uint8_t* data;
    std::uint32_t size;
};
static_assert(std::is_trivially_copyable_v<px_stream_t>);

// The stream dictionary's value procedure: drops the entry's reference.
void px_free_stream(kq_memory_t* memory, void* value, const char* client_name);

// The dictionary key of a StreamName: its element size (1 or 2) and the
// array's bytes as they stand in the job, so that ubyte "AB" and uint16
// 0x4142 differ.  0, or -998.
int tag_stream_name(const px_value_t* name, std::uint8_t** key, std::uint32_t* key_size, kq_memory_t* memory,
                    const char* client_name);

// Frees a stream definition left unfinished (its name and bytes).
void px_stream_cleanup(px_state_t* pxs);

// Nested executions allowed before ExecStream gives StreamNestingFull.
inline constexpr int px_max_stream_level = 32;

// The stored bytes ExecStream may run for one page, every nested run
// counting its whole stream.  Streams calling streams several times each
// multiply: a job of a few hundred bytes could ask for billions of runs.
// A page may run this many bytes (thousands of runs of small forms and
// logos) plus four times the bytes of the streams the session defined (a
// large form on every page, however large); past that ExecStream gives
// InternalOverflow.
inline constexpr std::uint64_t px_default_stream_bytes_per_page = std::uint64_t{8} << 20;
inline constexpr std::uint64_t px_stream_bytes_per_stored_byte = 4;

}  // namespace corvane
