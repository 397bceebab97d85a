// Shared harness code of the fuzz targets.
#include "fuzz/fuzz_support.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/core/diag.h"
#include "base/core/lib_ctx.h"
#include "base/memory/chunk.h"
#include "base/memory/heap.h"
#include "base/stream/filter_ascii.h"
#include "base/stream/filter_dct.h"
#include "base/stream/filter_eexec.h"
#include "base/stream/filter_fax.h"
#include "base/stream/filter_flate.h"
#include "base/stream/filter_lzw.h"
#include "base/stream/filter_png_pred.h"
#include "base/stream/filter_pstring.h"
#include "base/stream/filter_rle.h"
#include "fuzz/fuzz_pl.h"
#include "pl/pl_main.h"

namespace corvane::fuzz {

void fuzz_fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz finding: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    // abort need not flush the stdio buffers, so the message is pushed out before it.
    std::fflush(stderr);
    std::abort();
}

// ---- Input reader -------------------------------------------------------------

std::uint8_t input_reader::byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
}

std::uint32_t input_reader::u16() {
    // The high byte is read in its own statement because the operands of | have no fixed order,
    // and two byte() calls in one expression could swap. Bytes 0x12 0x34 give 0x1234; a lone last
    // byte 0x12 gives 0x1200.
    const std::uint32_t hi = byte();
    return hi << 8 | byte();
}

std::uint32_t input_reader::u32() {
    const std::uint32_t hi = u16();
    return hi << 16 | u16();
}

int input_reader::range(int lo, int hi) {
    // hi must not be below lo: hi = lo - 1 makes the span 0 and the modulo a division by zero.
    // Spans up to 256 cost one byte and larger ones two, so widening a range past 256 shifts the
    // parameters read after it. For range(-1, 4) the span is 6, and byte 200 gives 200 % 6 = 2,
    // hence 1.
    const std::uint32_t span = static_cast<std::uint32_t>(hi - lo) + 1;
    const std::uint32_t v = span <= 256 ? byte() : u16();
    return lo + static_cast<int>(v % span);
}

bytes input_reader::take(std::size_t n) {
    // The clamp keeps p_ inside the input, so callers must go by the size of the result and not by
    // the n they asked for.
    n = std::min(n, n_);
    bytes out(p_, p_ + n);
    p_ += n;
    n_ -= n;
    return out;
}

// ---- Environment ------------------------------------------------------------------

namespace {
int discard_output(void*, const char*, int length) { return length; }
}  // namespace

fuzz_env::fuzz_env() {
    // Saved before the heap is made, so that the destructor can put back the value from before
    // this environment existed.
    previous_err_memory_ = mem_err_print;
    heap_ = kq_malloc_init();
    if (!heap_) fuzz_fail("cannot make the heap");
    kq_lib_ctx* ctx = heap_->lib_ctx;
    ctx->stdout_fn = discard_output;
    ctx->stderr_fn = discard_output;
    heap_->limit = heap_limit;
    if (kq_memory_chunk_wrap(&chunk_, heap_) < 0) fuzz_fail("cannot make the chunk allocator");
    // Taken once the chunk allocator exists, so that its own bookkeeping belongs to the baseline
    // and is not counted as a leak by finish().
    baseline_ = heap_used();
    // The count is not tied to one allocator, so finish() compares it with this starting value
    // rather than with zero.
    refused_frees_ = kq_memory_chunk_refused_frees();
}

fuzz_env::~fuzz_env() {
    // The chunk allocator takes its memory from the heap, so it has to go first.
    kq_memory_chunk_release(chunk_);
    kq_malloc_release(heap_);
    mem_err_print = previous_err_memory_;
}

kq_memory_t* fuzz_env::heap() const { return heap_; }
std::int64_t fuzz_env::heap_used() const { return heap_->used; }

// Call this after everything taken from mem() has been freed and before the destructor, which does
// no checking of its own.
void fuzz_env::finish(const char* target) {
    // The chunk allocator keeps freed chunks for reuse; give them back first.
    kq_consolidate_free(chunk_);
    // The peak is tested, not the present use, so a huge block that has already been freed still
    // counts.
    if (heap_->max_used > max_heap_use)
        fuzz_fail(target, "the heap grew to " + std::to_string(heap_->max_used) + " bytes for one input");
    // A chunk allocator refuses (with a message the harness discards) to
    // free an object that is not live: a repeated free the sanitizer
    // cannot see.
    if (kq_memory_chunk_refused_frees() != refused_frees_)
        fuzz_fail(target, "an object that was not live was freed");
    // The difference is signed and any value but zero fails: a negative one means that something
    // allocated before the baseline has been freed.
    const std::int64_t left = heap_used() - baseline_;
    if (left != 0) fuzz_fail(target, "the heap holds " + std::to_string(left) + " bytes more than at the start");
}

// ---- Whole jobs through the driver ------------------------------------------------

namespace fs = std::filesystem;

fs::path scratch_folder(const char* target, const char* prefix) {
    // An empty TMPDIR counts as unset; otherwise the folder would land in the root directory.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the real folder name from
    // here on.
    if (!::mkdtemp(pattern.data())) fuzz_fail(target, "cannot make the folder " + pattern);
    // Every folder made goes when the process ends normally.
    static std::vector<fs::path> made;
    // The handler is registered once, with the first folder, which is why the test comes before
    // push_back. The vector is constructed before atexit is called, so the handler runs before the
    // vector is destroyed. An abort in fuzz_fail skips the handler, and the folders of a finding
    // stay on disk.
    if (made.empty())
        std::atexit([] {
            // With an error code, a folder that cannot be removed does not throw out of the exit
            // handler, and the loop goes on to the next.
            std::error_code ec;
            for (const fs::path& p : made) fs::remove_all(p, ec);
        });
    made.push_back(pattern);
    return pattern;
}

bytes read_file(const char* target, const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    // A failed size query gives an empty buffer and leaves the verdict to the stream: a missing
    // file fails to open and is caught by the test of in below. An empty file passes, since
    // reading zero bytes succeeds. A file that shrank since the query fails as a short read.
    bytes data(ec ? 0 : static_cast<std::size_t>(size));
    std::ifstream in(p, std::ios::binary);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!in) fuzz_fail(target, "cannot read the file " + p.string());
    return data;
}

std::size_t count_files(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    // Entries are counted without descending, so a subfolder counts as one. An error while
    // stepping ends the loop and keeps the count so far.
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

namespace {
// The handle is the string that run_driver stores in caller_handle. Both output channels append to
// it, which keeps their messages in the order they were issued.
int capture_output(void* handle, const char* text, int length) {
    static_cast<std::string*>(handle)->append(text, static_cast<std::size_t>(length));
    return length;
}
}  // namespace

driver_result run_driver(const char* target, const std::vector<std::string>& options, const std::string& job_file,
                         const pl_interp_procs_t* const* languages, const kx_device* const* devices) {
    // Declared before env so that it is destroyed after it: the library context holds a pointer to
    // result.messages for as long as env lives.
    driver_result result{};
    fuzz_env env;
    kq_lib_ctx* ctx = kq_lib_ctx_get_interp_instance(env.mem());
    ctx->caller_handle = &result.messages;
    // These replace the discarding callbacks that the fuzz_env constructor installed.
    ctx->stdout_fn = capture_output;
    ctx->stderr_fn = capture_output;
    kq_debug_clear_all();
    std::vector<std::string> args = {"corvane", "-dNOPAUSE"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(job_file);
    // args must be complete before this point. argv points into its strings, and a later push_back
    // could move them and leave the pointers dangling.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // The closing null is not part of the count passed on: two options make five arguments and six
    // entries in argv.
    argv.push_back(nullptr);
    const pl_main_setup_t setup = {languages, devices, env.mem()};
    result.status = pl_main_run(static_cast<int>(args.size()), argv.data(), &setup);
    // Whatever PJL wrote goes, so that the next run meets the volumes as
    // this one did.
    check_and_clear_sandbox(target);
    // Runs last, once the driver has returned and the sandbox is emptied, so that neither shows up
    // as a leak.
    env.finish(target);
    return result;
}

// ---- Decoders -------------------------------------------------------------------------

namespace {

// A state of the class with its defaults; the caller sets parameters.  The
// class's init runs when a stream takes the state over.
stream_state* new_state(kq_memory_t* mem, const stream_template* t) {
    stream_state* st = s_alloc_state(mem, t->stype, "fuzz filter state");
    if (!st) return nullptr;
    s_init_state(st, t, mem);
    if (t->set_defaults) t->set_defaults(st);
    return st;
}

stream_state* make_lzw(kq_memory_t* mem, input_reader& in) {
    // Casting a null pointer gives null, so the one test after the cast covers a failed allocation
    // here and in the makers below.
    auto* ss = static_cast<stream_LZW_state*>(new_state(mem, &s_LZWD_template));
    if (!ss) return nullptr;
    const std::uint8_t b = in.byte();
    ss->early_change = b & 1;
    if (b & 2) {   // the GIF flavour
        // The length comes from bits 2 to 7 and lies between 2 and 8; bit 5 also sets block_data.
        // For b = 0x26, b >> 2 is 9 and 9 % 7 is 2, so the length is 4 and block_data is 1.
        ss->initial_code_length = 2 + (b >> 2) % 7;
        ss->low_bit_first = 1;
        ss->block_data = (b >> 5) & 1;
    }
    return ss;
}

stream_state* make_flate(kq_memory_t* mem, input_reader& in) {
    auto* ss = static_cast<stream_zlib_state*>(new_state(mem, &s_zlibD_template));
    if (!ss) return nullptr;
    ss->no_wrapper = in.flag();
    return ss;
}

stream_state* make_rld(kq_memory_t* mem, input_reader& in) {
    auto* ss = static_cast<stream_RLD_state*>(new_state(mem, &s_RLD_template));
    if (!ss) return nullptr;
    // The flag is inverted so that an exhausted reader, which yields zeros, leaves stop_at_eod on.
    ss->stop_at_eod = !in.flag();
    return ss;
}

stream_state* make_fax(kq_memory_t* mem, input_reader& in) {
    auto* ss = static_cast<stream_CFD_state*>(new_state(mem, &s_CFD_template));
    if (!ss) return nullptr;
    stream_CF_params& p = ss->params;
    // The reads below take six bytes in a fixed order: this one, one for K, two for Columns, and
    // one each for Rows and DamagedRowsBeforeError. Changing the order or a width changes what
    // existing seeds mean.
    const std::uint8_t b = in.byte();
    // The range covers the three cases of the CCITT filter: negative for Group 4, zero for
    // one-dimensional Group 3, positive for mixed Group 3.
    p.K = in.range(-1, 4);
    p.Columns = in.range(1, 2600);
    p.Rows = in.range(0, 40);
    p.DamagedRowsBeforeError = in.range(0, 3);
    p.EndOfLine = b & 1;
    p.EncodedByteAlign = (b >> 1) & 1;
    p.EndOfBlock = (b >> 2) & 1;
    p.BlackIs1 = (b >> 3) & 1;
    p.FirstBitLowOrder = (b >> 4) & 1;
    p.Uncompressed = (b >> 5) & 1;
    // The top two bits choose an alignment of 1, 2, 4 or 8; b = 0x80 gives 1 << 2 = 4.
    p.DecodedByteAlign = 1 << ((b >> 6) & 3);
    return ss;
}

stream_state* make_dct(kq_memory_t* mem, input_reader& in) {
    auto* ss = static_cast<stream_DCT_state*>(new_state(mem, &s_DCTD_template));
    if (!ss) return nullptr;
    if (s_DCTD_alloc_glue(ss) < 0) {
        kq_free_object(mem, ss, "fuzz filter state");
        return nullptr;
    }
    ss->color_transform = in.range(-1, 2);
    ss->glue->Picky = in.flag();
    return ss;
}

stream_state* make_png(kq_memory_t* mem, input_reader& in) {
    auto* ss = static_cast<stream_PNGP_state*>(new_state(mem, &s_PNGPD_template));
    if (!ss) return nullptr;
    static const int bpcs[] = {1, 2, 4, 8, 16};
    const std::uint8_t b = in.byte();
    // One byte picks both values. For b = 37, 37 % 5 = 2 selects 4 bits, and 37 / 5 = 7 with 7 % 6
    // = 1 selects predictor 11. The predictor stays within 10 to 15, the PNG ones.
    ss->BitsPerComponent = bpcs[b % 5];
    ss->Predictor = 10 + (b / 5) % 6;
    // Small images mostly; with the top bit any colour count and any
    // column count a job could declare.
    ss->Colors = (b & 0x80) ? in.range(1, 256) : in.range(1, 4);
    // The mask clears the sign bit, so the wide case runs from 0 to 2147483647. It takes four
    // bytes where the small case takes two.
    ss->Columns = (b & 0x80) ? static_cast<std::int32_t>(in.u32() & 0x7fffffff) : in.range(1, 4000);
    return ss;
}

stream_state* make_ahx(kq_memory_t* mem, input_reader&) { return new_state(mem, &s_AXD_template); }

stream_state* make_eexec(kq_memory_t* mem, input_reader& in) {
    auto* ss = static_cast<stream_exD_state*>(new_state(mem, &s_exD_template));
    if (!ss) return nullptr;
    const std::uint8_t b = in.byte();
    ss->drop_count = b & 7;
    ss->keep_white = (b >> 3) & 1;
    return ss;
}

stream_state* make_pstring(kq_memory_t* mem, input_reader& in) {
    auto* ss = static_cast<stream_PSSD_state*>(new_state(mem, &s_PSSD_template));
    if (!ss) return nullptr;
    ss->literal_backslash = in.flag();
    return ss;
}

stream_state* make_bt(kq_memory_t* mem, input_reader& in) {
    auto* ss = static_cast<stream_BT_state*>(new_state(mem, &s_BTD_template));
    if (!ss) return nullptr;
    const std::uint8_t x = in.byte();
    // XOR with a constant is a one-to-one mapping, so no two bytes share an output. x = 0 gives
    // the identity, and x = 0x20 sends 0x41 to 0x61.
    for (int i = 0; i < 256; ++i) ss->map[i] = static_cast<std::uint8_t>(i ^ x);
    return ss;
}

}  // namespace

// An entry's position is the index that decoder_index returns, so an entry added in the middle
// renumbers those after it.
const decoder_kind decoder_kinds[] = {
    {"lzw", make_lzw},     {"flate", make_flate},   {"rld", make_rld},         {"fax", make_fax},
    {"dct", make_dct},     {"png", make_png},       {"ahx", make_ahx},         {"eexec", make_eexec},
    {"pstring", make_pstring}, {"bt", make_bt},
};
// Computed here because the header declares the array without a bound, which leaves sizeof
// unusable elsewhere.
const int decoder_kind_count = static_cast<int>(sizeof decoder_kinds / sizeof decoder_kinds[0]);

int decoder_index(const char* name) {
    for (int i = 0; i < decoder_kind_count; ++i)
        if (std::strcmp(decoder_kinds[i].name, name) == 0) return i;
    return -1;
}

void free_state(kq_memory_t* mem, stream_state* st) {
    if (!st) return;
    // The class's release needs the state intact, so it runs before the memory is freed.
    if (st->filter_class && st->filter_class->release) st->filter_class->release(st);
    kq_free_object(mem, st, "fuzz filter state");
}

// ---- Chains -----------------------------------------------------------------------------

namespace {

// A stream's buffer is never below its own class's min_in_size (the
// stream's init checks it), whichever direction the stream works in.

// A source that delivers its bytes `chunk` at a time.
struct piece_source : stream {
    // Borrowed from the caller's vector, which must outlive the stream.
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
    // Must be at least 1: with 0, piece_process would report more to come without ever delivering
    // a byte.
    std::size_t chunk;
};

int piece_process(stream_state* st, stream_cursor_read*, stream_cursor_write* pw, bool) {
    // The downcast holds only for a piece_source, so piece_procs must not be installed on another
    // kind of stream.
    auto* t = static_cast<piece_source*>(static_cast<stream*>(st));
    // A cursor's ptr stands on the byte before the next one and limit on the last usable one. The
    // room is therefore their plain difference, and writing starts at ptr + 1.
    const std::size_t room = static_cast<std::size_t>(pw->limit - pw->ptr);
    const std::size_t n = std::min({room, t->chunk, t->size - t->pos});
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) std::memcpy(pw->ptr + 1, t->data + t->pos, n);
    pw->ptr += n;
    t->pos += n;
    // The end is reported together with the last bytes, not one call later. With size 5, pos 4 and
    // chunk 2, one byte is copied and status_eod returned.
    return t->pos == t->size ? status_eod : 1;
}

const stream_procs piece_procs = {
    s_std_noavailable, s_std_noseek, s_std_read_reset, s_std_read_flush, s_std_null, piece_process, nullptr,
};

// A sink that appends what it is given.
struct bytes_sink : stream {
    bytes* out;
};

int sink_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write*, bool) {
    auto* k = static_cast<bytes_sink*>(static_cast<stream*>(st));
    // The + 1 on both ends turns the cursor into a half-open range: ptr at offset 99 and limit at
    // 103 append the four bytes 100 to 103.
    k->out->insert(k->out->end(), pr->ptr + 1, pr->limit + 1);
    // Marks all the input as consumed; otherwise the same bytes would be offered and appended
    // again.
    pr->ptr = pr->limit;
    return 0;
}

const stream_procs sink_procs = {
    s_std_noavailable, s_std_noseek, s_std_write_reset, s_std_write_flush, s_std_null, sink_process, nullptr,
};

// With CORVANE_FUZZ_TRACE set, each chain says how it ended (to see that
// seeds reach the code they are for).
void trace(const char* what, std::size_t stages, int status, std::size_t in, std::size_t out) {
    static const bool on = std::getenv("CORVANE_FUZZ_TRACE") != nullptr;
    if (on) std::fprintf(stderr, "%s: %zu stage(s), status %d, %zu bytes in, %zu out\n", what, stages, status, in, out);
}

// Extra buffer bytes beyond a class's minimum: tiny (0 or 1) or normal.
std::uint32_t extra_size(bool tiny, input_reader& shape) {
    // Tiny takes one shape byte and gives 0 or 1; normal takes two and gives 200 to 4199.
    return tiny ? static_cast<std::uint32_t>(shape.byte() & 1) : 200 + static_cast<std::uint32_t>(shape.u16() % 4000);
}

struct stage {
    stream* s;
    std::uint8_t* buf;
};

void release_stages(kq_memory_t* mem, std::vector<stage>& stages) {
    // Closing runs from the top stage down, since each stage reads from the one below it. Memory
    // is freed in a second pass, when no open stage can still refer to a neighbour.
    for (auto it = stages.rbegin(); it != stages.rend(); ++it) {
        stream* s = it->s;
        if (s_is_valid(s) && sclose(s) < 0) {
            // When the close procedure fails, a do-nothing one takes its place and sclose runs
            // again, so that the failing step cannot hold up the rest of the closing.
            s->procs.close = s_std_null;
            sclose(s);
        }
    }
    for (stage& st : stages) {
        kq_free_object(mem, st.buf, "fuzz stage buffer");
        kq_free_object(mem, st.s, "fuzz stage");
    }
    stages.clear();
}

}  // namespace

bytes read_chain(kq_memory_t* mem, const std::vector<stream_state*>& states, const bytes& data,
                 input_reader& shape, std::size_t max_out, int* status) {
    // One flag governs the whole chain: buffer sizes, source pieces and read sizes are all tiny or
    // all normal.
    const bool tiny = shape.flag();
    std::vector<stage> stages;
    bytes out;
    // The source's buffer is the first filter's input.
    const std::uint32_t first_in = states.empty() ? 1 : std::max<std::uint32_t>(states[0]->filter_class->min_in_size, 1);
    bytes src_buf(first_in + extra_size(tiny, shape));
    piece_source src;
    s_init(&src, mem);
    s_std_init(&src, src_buf.data(), static_cast<std::uint32_t>(src_buf.size()), &piece_procs, s_mode_read);
    src.data = data.data();
    src.size = data.size();
    src.pos = 0;
    src.chunk = tiny ? 1 + (shape.byte() & 1) : 1 + shape.u16();

    // top is the stream the next stage reads from and, in the end, the one read below. With no
    // states it stays the source, and the data come through unchanged.
    stream* top = &src;
    for (std::size_t i = 0; i < states.size(); ++i) {
        stream_state* st = states[i];
        const stream_template* t = st->filter_class;
        // This stage's buffer is the input of the stage above, so it must also hold that class's
        // minimum. With min_out_size 1, min_in_size 1 and 4 needed above, the size is max(2, 1, 4,
        // 1) = 4 plus the extra.
        const std::uint32_t above_in = i + 1 < states.size() ? states[i + 1]->filter_class->min_in_size : 1;
        const std::uint32_t size =
            // One byte beyond the output room for the look-ahead a class's
            // init may set (at most one byte in every decoder).
            std::max({t->min_out_size + 1, t->min_in_size, above_in, std::uint32_t{1}}) + extra_size(tiny, shape);
        stream* s = s_alloc(mem, "fuzz stage");
        auto* buf = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, size, "fuzz stage buffer"));
        if (!s || !buf || s_init_read_filter(s, st, buf, size, top) < 0) {
            // The stage could not be made: it and the states not yet given go.
            if (s) kq_free_object(mem, s, "fuzz stage");
            if (buf) kq_free_object(mem, buf, "fuzz stage buffer");
            // State i was not taken over, and the later ones were never offered, so they are freed
            // here. Those before i belong to streams that release_stages closes.
            for (std::size_t j = i; j < states.size(); ++j) free_state(mem, states[j]);
            release_stages(mem, stages);
            *status = -4;
            trace("read_chain (not set up)", states.size(), -4, data.size(), 0);
            return out;
        }
        // Closing is left to release_stages, which needs its own order.
        s->close_at_end = 0;
        stages.push_back({s, buf});
        top = s;
    }

    std::uint8_t piece[4096];
    int code = 0;
    // Every read moves at least one byte or ends; this bounds a runaway.
    for (std::size_t reads = 0; reads < (std::size_t{1} << 24); ++reads) {
        // Between 1 and 4 bytes, or between 1 and 4096, so a read never asks for nothing and never
        // overruns piece.
        const std::uint32_t want = tiny ? 1 + (shape.byte() & 3) : 1 + shape.u16() % sizeof piece;
        std::uint32_t n = 0;
        code = sgets(top, piece, want, &n);
        // Appended before the code is tested, because the read that meets the end or an error may
        // still have delivered bytes.
        out.insert(out.end(), piece, piece + n);
        if (code < 0) break;
        if (n == 0) fuzz_fail("read_chain", "a read returned no byte and no end");
        // Tested after the append, so the result can exceed max_out by up to one read less a byte;
        // callers must not take it as an exact cap.
        if (out.size() >= max_out) {
            code = 0;
            break;
        }
    }
    *status = code;
    release_stages(mem, stages);
    trace("read_chain", states.size(), code, data.size(), out.size());
    return out;
}

bytes write_chain(kq_memory_t* mem, stream_state* st, const bytes& data, input_reader& shape, int* status) {
    const bool tiny = shape.flag();
    const stream_template* t = st->filter_class;
    bytes out;
    // The encoder writes straight into the sink's buffer, so its size starts from the encoder's
    // min_out_size.
    bytes sink_buf(std::max<std::uint32_t>(t->min_out_size, 1) + extra_size(tiny, shape));
    bytes_sink sink;
    s_init(&sink, mem);
    s_std_init(&sink, sink_buf.data(), static_cast<std::uint32_t>(sink_buf.size()), &sink_procs, s_mode_write);
    sink.out = &out;
    const std::uint32_t size = std::max<std::uint32_t>(t->min_in_size, 1) + extra_size(tiny, shape);
    stream* s = s_alloc(mem, "fuzz stage");
    auto* buf = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, size, "fuzz stage buffer"));
    std::vector<stage> stages;
    if (!s || !buf || s_init_filter(s, st, buf, size, &sink) < 0) {
        if (s) kq_free_object(mem, s, "fuzz stage");
        if (buf) kq_free_object(mem, buf, "fuzz stage buffer");
        // The failed setup leaves the state with this function, which has promised the caller to
        // free it.
        free_state(mem, st);
        *status = -4;
        trace("write_chain (not set up)", 1, -4, data.size(), 0);
        return out;
    }
    stages.push_back({s, buf});
    int code = 0;
    std::size_t at = 0;
    // Empty data skip the loop, and the encoder is only opened and closed.
    while (at < data.size() && code >= 0) {
        const std::size_t n = std::min<std::size_t>(data.size() - at, tiny ? 1 + (shape.byte() & 3) : 1 + shape.u16());
        std::uint32_t written = 0;
        code = sputs(s, data.data() + at, static_cast<std::uint32_t>(n), &written);
        // A write may take only part of the piece; the remainder is offered again on the next
        // turn.
        at += written;
        if (code >= 0 && written == 0) fuzz_fail("write_chain", "a write took no byte and gave no error");
    }
    // Done even after a failed write, since the stream still has to be shut down. The write's
    // error takes precedence over the close result in the status.
    const int close = sclose(s);
    *status = code < 0 ? code : close;
    trace("write_chain", 1, *status, data.size(), out.size());
    if (close < 0) {
        s->procs.close = s_std_null;
        sclose(s);
    }
    // The buffer stays until the stream is closed, because closing may still process bytes held in
    // it.
    kq_free_object(mem, buf, "fuzz stage buffer");
    kq_free_object(mem, s, "fuzz stage");
    return out;
}

}  // namespace corvane::fuzz
