// What the fuzz targets share: a reader that takes parameter bytes from the
// front of an input, a fresh heap per input whose use must return to its
// baseline (a leak is a finding), the decoding filters set up from parameter
// bytes, and read and write chains with buffers from one byte up.
//
// The same code serves the libFuzzer build (`make fuzz`) and the replay
// programs that `make check` runs over the seeds and saved findings.  A
// finding is reported through fuzz_fail, which prints what went wrong and
// aborts, so both builds see it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/memory/memory.h"
#include "base/stream/stream.h"

namespace corvane {
struct kq_malloc_memory_t;
struct kx_device;
struct pl_interp_procs_t;
}

namespace corvane::fuzz {

using bytes = std::vector<std::uint8_t>;

// Prints the message and aborts: the input is a finding.
[[noreturn]] void fuzz_fail(const char* what, const std::string& detail = {});

// Parameter bytes from the front of the input; zeros once it is used up.
class input_reader {
public:
    input_reader(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
    std::uint8_t byte();
    std::uint32_t u16();
    std::uint32_t u32();
    bool flag() { return (byte() & 1) != 0; }
    // A value from lo to hi (inclusive), taken from one or two bytes.
    int range(int lo, int hi);
    // The next n bytes (fewer when the input ends).
    bytes take(std::size_t n);
    const std::uint8_t* rest() const { return p_; }
    std::size_t rest_size() const { return n_; }

private:
    const std::uint8_t* p_;
    std::size_t n_;
};

// What one input may make the heap hold at its peak: more is an unbounded
// allocation (a finding).  The heap itself refuses requests beyond
// heap_limit, so a runaway request shows up here rather than exhausting the
// machine.
inline constexpr std::int64_t max_heap_use = std::int64_t{256} << 20;
inline constexpr std::int64_t heap_limit = std::int64_t{3} << 30;

// A heap with its library context (output discarded) and a chunk
// sub-allocator over it, made for one input.  finish() fails the input
// when the heap holds more than it did at the start, or grew beyond
// max_heap_use on the way, or a chunk allocator refused to free an object
// that was not live.
class fuzz_env {
public:
    fuzz_env();
    ~fuzz_env();
    fuzz_env(const fuzz_env&) = delete;
    fuzz_env& operator=(const fuzz_env&) = delete;
    kq_memory_t* mem() const { return chunk_; }
    kq_memory_t* heap() const;
    std::int64_t heap_used() const;
    void finish(const char* target);

private:
    kq_malloc_memory_t* heap_ = nullptr;
    kq_memory_t* chunk_ = nullptr;
    kq_memory_t* previous_err_memory_ = nullptr;
    std::int64_t baseline_ = 0;
    std::uint64_t refused_frees_ = 0;
};

// ---- Whole jobs through the driver ------------------------------------------

// A fresh folder <TMPDIR>/<prefix>-XXXXXX, removed when the process ends.
std::filesystem::path scratch_folder(const char* target, const char* prefix);

// The whole file; the input fails when it cannot be read.
bytes read_file(const char* target, const std::filesystem::path& p);

// The number of entries in a folder (none when it does not exist).
std::size_t count_files(const std::filesystem::path& dir);

struct driver_result {
    int status;             // pl_main_run's: 0, or non-zero when output was lost
    std::string messages;   // standard and error output, in order
};

// Runs the driver's own entry (pl_main_run) with "-dNOPAUSE", the options
// and the job file, the languages given and the devices given (none: the
// library's device list), on a fresh heap.  Afterwards the PJL sandbox is
// checked and emptied and the heap must be back to its baseline.
driver_result run_driver(const char* target, const std::vector<std::string>& options, const std::string& job_file,
                         const pl_interp_procs_t* const* languages, const kx_device* const* devices = nullptr);

// ---- Filters --------------------------------------------------------------

// The decoding filters.  make() allocates the state from `mem` and sets its
// parameters from the reader (the class's init runs when a stream takes the
// state over, and refuses bad parameters there); none when out of memory.
struct decoder_kind {
    const char* name;
    stream_state* (*make)(kq_memory_t* mem, input_reader& in);
};
extern const decoder_kind decoder_kinds[];
extern const int decoder_kind_count;
// The index of a decoder by name, or -1.
int decoder_index(const char* name);

// Releases and frees a state that was never handed to a stream.
void free_state(kq_memory_t* mem, stream_state* st);

// Reads `data` through the decoders (states[0] reads the source, the last is
// the one read), which the chain takes over and frees.  Buffer sizes come
// from `shape`: tiny (one or two bytes beyond each class's minimum) or
// normal.  Reading stops after `max_out` bytes.  The final status goes to
// *status (-1 end of data, -2 error, 0 when stopped at max_out).
bytes read_chain(kq_memory_t* mem, const std::vector<stream_state*>& states, const bytes& data,
                 input_reader& shape, std::size_t max_out, int* status);

// Writes `data` through one encoder (taken over and freed) into memory, in
// pieces whose sizes come from `shape`; the close status goes to *status.
bytes write_chain(kq_memory_t* mem, stream_state* st, const bytes& data, input_reader& shape, int* status);

}  // namespace corvane::fuzz
