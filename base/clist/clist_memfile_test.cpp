// In-memory band files: block boundaries, positioning, truncation, names and
// reader instances, compression (with a lowered threshold), the reserve after
// allocation failures, and the length limit.
#include "base/clist/clist_memfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/core/lib_seams.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;
using bytes_t = std::vector<std::uint8_t>;

constexpr std::int64_t kMfBlock = memfile_block_size;

// Runs of one byte and stretches of noise, as band lists hold both.
bytes_t memfile_mixed_data(std::size_t size, unsigned seed) {
    // The standard fixes the output of mt19937, so the same size and seed give the same bytes in
    // each run. RandomJumpsFollowTheBlocksAcrossCutsAndReaders relies on this when it builds the
    // same ten bytes twice from seed 13.
    std::mt19937 rng(seed);
    bytes_t out;
    out.reserve(size);
    while (out.size() < size) {
        // A stretch is 1 to 9000 bytes long and is cut to what is still missing, so the loop ends
        // with exactly `size` bytes.
        const std::size_t len = std::min<std::size_t>(size - out.size(), 1 + rng() % 9000);
        // About one stretch in three draws a new value for each byte and hardly compresses; the
        // others repeat a single value.
        if (rng() % 3 == 0) {
            for (std::size_t i = 0; i < len; ++i) out.push_back(static_cast<std::uint8_t>(rng()));
        } else {
            out.insert(out.end(), len, static_cast<std::uint8_t>(rng()));
        }
    }
    return out;
}

// Bytes whose value tells their position.
bytes_t memfile_counting_data(std::size_t size) {
    bytes_t out(size);
    // The value depends on the index alone, so a shorter result is a prefix of a longer one. The
    // term i / 251 breaks the period of 256 that i * 7 has by itself: byte 0 is 0, but byte 256 is
    // (1792 + 1) & 0xff = 1, so data read 256 bytes off does not compare equal.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
    return out;
}

// Lowers the compression threshold for one test.
struct memfile_threshold_guard {
    // Member initializers run before the constructor body, so this takes the old threshold before
    // it is overwritten. The destructor puts it back even when an ASSERT leaves the test early.
    std::int64_t saved = memfile_compress_threshold;
    explicit memfile_threshold_guard(std::int64_t value) { memfile_compress_threshold = value; }
    ~memfile_threshold_guard() { memfile_compress_threshold = saved; }
};

// A data memory that refuses allocations while `fail` is set.
struct memfile_failing_memory : kq_memory_t {
    // The memory that does the real work; it must outlive this one.
    kq_memory_t* target;
    bool fail;
    // Counts refused requests, so that a test can prove an allocation was really tried and failed.
    int refused;
};
void* memfile_failing_alloc(kq_memory_t* m, std::uint32_t n, const char* c) {
    // The downcast holds only for a memfile_failing_memory, so this procedure may be installed in
    // no other kind of memory.
    auto* r = static_cast<memfile_failing_memory*>(m);
    if (r->fail) {
        ++r->refused;
        return nullptr;
    }
    return kq_alloc_bytes(r->target, n, c);
}
void memfile_failing_free(kq_memory_t* m, void* p, const char* c) {
    // Frees go through even while `fail` is set, and to the target, where the bytes were
    // allocated.
    kq_free_object(static_cast<memfile_failing_memory*>(m)->target, p, c);
}

class Memfile : public testing::env_fixture {
protected:
    // Opens a new file and writes its generated name into `name`, which must have room for
    // clist_file_name_size characters. Only the second memory can be replaced; the first is the
    // environment's in either case.
    clist_file_ptr create(char* name, kq_memory_t* data_mem = nullptr) {
        clist_file_ptr f = nullptr;
        name[0] = 0;
        // An ASSERT cannot be used in a function that returns a value, so a failed open is
        // recorded here and the caller still receives `f`.
        EXPECT_EQ(memfile_fopen(name, "w+", &f, env.mem(), data_mem ? data_mem : env.mem(), false), 0);
        return f;
    }
    static void put(clist_file_ptr f, const bytes_t& data) {
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_EQ(memfile_fwrite_chars(data.data(), static_cast<std::int64_t>(data.size()), f),
                  static_cast<std::int64_t>(data.size()));
    }
    static bytes_t get(clist_file_ptr f, std::int64_t count) {
        bytes_t out(static_cast<std::size_t>(count));
        // Cut to the count really read, so a read that meets the end gives a shorter vector, and
        // one at the end gives an empty vector.
        out.resize(static_cast<std::size_t>(memfile_fread_chars(out.data(), count, f)));
        return out;
    }
    static std::int64_t length_of(clist_file_ptr f) {
        // The position is remembered and restored, so the length can be asked for between two
        // reads or writes without moving them.
        const std::int64_t here = memfile_ftell(f);
        EXPECT_EQ(memfile_fseek(f, 0, SEEK_END, nullptr), 0);
        const std::int64_t len = memfile_ftell(f);
        EXPECT_EQ(memfile_fseek(f, here, SEEK_SET, nullptr), 0);
        return len;
    }
    static int block_count(clist_file_ptr f) {
        int n = 0;
        for (const memfile_log_blk* b = static_cast<MEMFILE*>(f)->log_head; b; b = b->link) ++n;
        return n;
    }
    // Reads the whole file from the start.
    static bytes_t read_all(clist_file_ptr f) {
        // The rewind comes first because length_of restores the position it finds, here 0.
        // Afterwards the file stands at its end, which callers use to append or to check that
        // nothing follows.
        memfile_rewind(f, false, nullptr);
        return get(f, length_of(f));
    }
};

TEST_F(Memfile, InstalledAsTheDefaultBandFiles) {
    ASSERT_EQ(kq_kxclmem_init(env.mem()), 0);
    // Checked after the init call, which is what installs the table. The procedures compared below
    // are the ones the other tests call directly.
    EXPECT_EQ(clist_io_procs_default, &clist_io_procs_memory);
    EXPECT_EQ(clist_io_procs_memory.fopen, memfile_fopen);
    EXPECT_EQ(clist_io_procs_memory.fseek, memfile_fseek);
    EXPECT_EQ(clist_io_procs_memory.rewind, memfile_rewind);
}

TEST_F(Memfile, OneFullBlockEndsExactly) {
    char name[clist_file_name_size];
    clist_file_ptr f = create(name);
    const bytes_t data = memfile_counting_data(kMfBlock);
    put(f, data);
    // Filling a block to its last byte must not add an empty second one.
    EXPECT_EQ(block_count(f), 1);
    EXPECT_EQ(memfile_ftell(f), kMfBlock);
    EXPECT_EQ(length_of(f), kMfBlock);

    // The length itself is a valid position although no byte lies there; a read from it returns 0
    // bytes.
    ASSERT_EQ(memfile_fseek(f, kMfBlock, SEEK_SET, nullptr), 0);
    std::uint8_t byte;
    EXPECT_EQ(memfile_fread_chars(&byte, 1, f), 0);
    // Appending at the end continues the file, it does not overwrite block 0.
    put(f, bytes_t{1, 2, 3});
    EXPECT_EQ(block_count(f), 2);
    bytes_t expect = data;
    expect.insert(expect.end(), {1, 2, 3});
    EXPECT_EQ(read_all(f), expect);
    EXPECT_EQ(memfile_fclose(f, name, true), 0);
}

TEST_F(Memfile, SeekTable) {
    char name[clist_file_name_size];
    clist_file_ptr f = create(name);
    put(f, memfile_counting_data(100));
    // Each case starts at `from`. Offsets from SEEK_END count backwards, so 10 leads to 100 - 10 =
    // 90 and -1 would lead to 101, which is refused. A refused seek leaves the position alone: 50
    // - 60 is below 0, so the file stays at 50.
    struct {
        std::int64_t from, offset;
        int whence;
        int result;
        std::int64_t position;
    } const cases[] = {
        {0, 0, SEEK_END, 0, 100},    // the end
        {0, 10, SEEK_END, 0, 90},    // back from the end
        {0, -1, SEEK_END, -1, 0},    // past the end
        {50, 20, SEEK_CUR, 0, 70},
        {50, -60, SEEK_CUR, -1, 50},
        {50, 100, SEEK_SET, 0, 100},
        {50, 101, SEEK_SET, -1, 50},
        {50, -1, SEEK_SET, -1, 50},
        {50, 0, 3, -1, 50},          // no such origin
    };
    for (const auto& c : cases) {
        ASSERT_EQ(memfile_fseek(f, c.from, SEEK_SET, nullptr), 0);
        EXPECT_EQ(memfile_fseek(f, c.offset, c.whence, nullptr), c.result) << c.offset << " " << c.whence;
        EXPECT_EQ(memfile_ftell(f), c.position) << c.offset << " " << c.whence;
    }
    ASSERT_EQ(memfile_fseek(f, 37, SEEK_SET, nullptr), 0);
    const bytes_t first40 = memfile_counting_data(40);
    // Bytes 37 to 39 of the shorter pattern equal those in the file, since each value follows from
    // its index.
    EXPECT_EQ(get(f, 3), bytes_t(first40.begin() + 37, first40.end()));
    EXPECT_EQ(memfile_fclose(f, name, true), 0);
}

TEST_F(Memfile, WriteInTheMiddleTruncates) {
    char name[clist_file_name_size];
    clist_file_ptr f = create(name);
    const bytes_t data = memfile_counting_data(100);
    put(f, data);
    ASSERT_EQ(memfile_fseek(f, 5, SEEK_SET, nullptr), 0);
    put(f, bytes_t(10, 0xee));
    // A write ends the file behind its last byte: 5 bytes kept and 10 written make 15, not the
    // former 100.
    EXPECT_EQ(length_of(f), 15);
    bytes_t expect(data.begin(), data.begin() + 5);
    expect.insert(expect.end(), 10, 0xee);
    EXPECT_EQ(read_all(f), expect);
    EXPECT_EQ(get(f, 100).size(), 0u);   // bytes 15-99 are gone

    // Over several blocks: the blocks past the new end are freed.
    const bytes_t big = memfile_counting_data(5 * kMfBlock + 77);
    memfile_rewind(f, false, nullptr);
    put(f, big);
    // Five full blocks and 77 bytes more take six blocks.
    EXPECT_EQ(block_count(f), 6);
    // The position is byte 10 of the second block. The two bytes written there end the file at
    // kMfBlock + 12, so four of the six blocks go.
    ASSERT_EQ(memfile_fseek(f, kMfBlock + 10, SEEK_SET, nullptr), 0);
    put(f, bytes_t{9, 9});
    EXPECT_EQ(block_count(f), 2);
    EXPECT_EQ(length_of(f), kMfBlock + 12);
    expect.assign(big.begin(), big.begin() + kMfBlock + 10);
    expect.insert(expect.end(), {9, 9});
    EXPECT_EQ(read_all(f), expect);

    // At a block boundary reached by reading, and writing at position 0.
    memfile_rewind(f, false, nullptr);
    // The read stops exactly between block 0 and block 1. The next write must start block 1 and
    // leave block 0 whole.
    EXPECT_EQ(get(f, kMfBlock).size(), static_cast<std::size_t>(kMfBlock));
    put(f, bytes_t{4});
    expect.resize(kMfBlock);
    expect.push_back(4);
    EXPECT_EQ(read_all(f), expect);
    memfile_rewind(f, false, nullptr);
    put(f, bytes_t{1});
    EXPECT_EQ(read_all(f), bytes_t{1});
    EXPECT_EQ(block_count(f), 1);
    EXPECT_EQ(memfile_fclose(f, name, true), 0);
}

TEST_F(Memfile, NamesReopenAndInstances) {
    char name[clist_file_name_size];
    clist_file_ptr f = create(name);
    // The cast is needed because plain char may be signed, in which case 0xff would compare as -1.
    EXPECT_EQ(static_cast<unsigned char>(name[0]), 0xff);
    put(f, memfile_counting_data(1000));
    // Closing with false keeps the file, so its name can open it again; true deletes it.
    ASSERT_EQ(memfile_fclose(f, name, false), 0);

    clist_file_ptr again = nullptr;
    EXPECT_EQ(memfile_fopen(name, "r", &again, env.mem(), env.mem(), false), 0);   // closed: the file
    EXPECT_EQ(again, f);
    clist_file_ptr inst = nullptr;
    // Result 1 is a success too: it tells the caller that a separate reader was made, with its own
    // position starting at 0.
    EXPECT_EQ(memfile_fopen(name, "r", &inst, env.mem(), env.mem(), false), 1);    // open: an instance
    ASSERT_NE(inst, nullptr);
    EXPECT_NE(inst, f);
    EXPECT_EQ(memfile_ftell(inst), 0);
    EXPECT_EQ(get(inst, 1000), memfile_counting_data(1000));

    // Deleting, discarding or writing while a reader is open is refused.
    env.clear_output();
    EXPECT_EQ(memfile_fclose(f, name, true), kq_error_invalidfileaccess);
    EXPECT_THAT(env.err(), HasSubstr("Attempt to delete a memfile still open for read: "));
    EXPECT_EQ(memfile_unlink(name), kq_error_invalidfileaccess);
    env.clear_output();
    // The rewind is called for its effect only, so its refusal shows in the error code of the file
    // and in the printed message.
    memfile_rewind(f, true, name);
    EXPECT_EQ(memfile_ferror_code(f), kq_error_ioerror);
    EXPECT_THAT(env.err(), HasSubstr("with discard_data=true failed: "));
    // At the end a write would cut nothing off, yet it is refused as well while a reader is open.
    // The reader itself can't write either, and the length stays at 1000.
    ASSERT_EQ(memfile_fseek(f, 0, SEEK_END, nullptr), 0);
    EXPECT_EQ(memfile_fwrite_chars("x", 1, f), 0);
    EXPECT_EQ(memfile_fwrite_chars("x", 1, inst), 0);
    EXPECT_EQ(memfile_ferror_code(inst), kq_error_ioerror);
    EXPECT_EQ(length_of(f), 1000);

    // The reader must be closed first; only then does the unlink succeed. `f` must not be used
    // after that.
    EXPECT_EQ(memfile_fclose(inst, name, false), 0);
    EXPECT_EQ(memfile_unlink(name), 0);
    // The name of a deleted file no longer opens anything.
    clist_file_ptr none = nullptr;
    EXPECT_EQ(memfile_fopen(name, "r", &none, env.mem(), env.mem(), false), kq_error_ioerror);
    EXPECT_EQ(none, nullptr);
}

TEST_F(Memfile, ForgedNamesAreRefused) {
    char name[clist_file_name_size];
    clist_file_ptr f = create(name);
    // The literals are split after \xff because a hex escape takes in all hex digits that follow
    // it, and the 0 would be one. The last entry keeps the digits of the real name but writes 0X
    // for 0x, so the form of the prefix counts too.
    const std::string forged[] = {
        "\xff",                 "\xff" "0x",          "\xff" "0x0",
        "\xff" "0xffffffffff",  "\xff" "0x1g",        "\xff" "1",
        "\xff" "0x11111111111111111", std::string("\xff") + "0X" + (name + 3),
    };
    for (const std::string& text : forged) {
        // The buffer starts as zeros, so the copied text is terminated although its terminator is
        // not copied.
        char buf[clist_file_name_size] = {};
        std::memcpy(buf, text.data(), text.size());
        clist_file_ptr g = nullptr;
        // substr(1) leaves the 0xff byte out of the failure message.
        EXPECT_EQ(memfile_fopen(buf, "r", &g, env.mem(), env.mem(), false), kq_error_ioerror) << text.substr(1);
        EXPECT_EQ(memfile_unlink(buf), kq_error_ioerror) << text.substr(1);
    }
    // A name without the leading 0xff byte gives a different error from one that has it but is
    // malformed.
    EXPECT_EQ(memfile_unlink("plain"), kq_error_invalidfileaccess);
    // A name with mode "w" makes a new file.
    char other[clist_file_name_size];
    // The open below replaces the text in `other`, while `name` must still lead to `f`.
    std::memcpy(other, name, sizeof other);
    clist_file_ptr g = nullptr;
    ASSERT_EQ(memfile_fopen(other, "w", &g, env.mem(), env.mem(), false), 0);
    EXPECT_NE(g, f);
    EXPECT_STRNE(other, name);
    EXPECT_EQ(memfile_fclose(g, other, true), 0);
    EXPECT_EQ(memfile_fclose(f, name, true), 0);
}

// Two readers at different positions of one file, uncompressed and compressed.
TEST_F(Memfile, InstancesReadIndependently) {
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "uncompressed");
        // In the uncompressed pass the guard sets the threshold to the value it already has.
        memfile_threshold_guard low(compressed ? 3 * memfile_phys_alloc_size : memfile_compress_threshold);
        char name[clist_file_name_size];
        clist_file_ptr f = create(name);
        const bytes_t data = memfile_mixed_data(40 * kMfBlock + 1234, 7);
        put(f, data);
        // Without this check a pass that never compressed would go unnoticed and repeat the other
        // one.
        EXPECT_EQ(memfile_is_compressed(static_cast<MEMFILE*>(f)), compressed);
        env.clear_output();

        clist_file_ptr a = nullptr, b = nullptr;
        ASSERT_EQ(memfile_fopen(name, "r", &a, env.mem(), env.mem(), false), 1);
        ASSERT_EQ(memfile_fopen(name, "r", &b, env.mem(), env.mem(), false), 1);
        ASSERT_EQ(memfile_fseek(a, 100000, SEEK_SET, nullptr), 0);
        ASSERT_EQ(memfile_fseek(b, 300001, SEEK_SET, nullptr), 0);
        // The expected positions are kept apart from the file. Reader a goes from 100000 to 300000
        // and reader b from 300001 to 580041, in turns, so a position shared between them would
        // show at once.
        std::int64_t pa = 100000, pb = 300001;
        for (int i = 0; i < 40; ++i) {
            const bytes_t ga = get(a, 5000), gb = get(b, 7001);
            ASSERT_EQ(ga, bytes_t(data.begin() + pa, data.begin() + pa + 5000)) << i;
            ASSERT_EQ(gb, bytes_t(data.begin() + pb, data.begin() + pb + 7001)) << i;
            pa += 5000;
            pb += 7001;
        }
        // Backwards over many blocks (more than the raw buffers hold).
        ASSERT_EQ(memfile_fseek(a, 5, SEEK_SET, nullptr), 0);
        EXPECT_EQ(get(a, 20), bytes_t(data.begin() + 5, data.begin() + 25));
        ASSERT_EQ(memfile_fseek(b, 0, SEEK_END, nullptr), 0);
        EXPECT_EQ(memfile_ftell(b), static_cast<std::int64_t>(data.size()));
        // Both readers are closed before the file, since deleting it with a reader open is
        // refused.
        EXPECT_EQ(memfile_fclose(a, name, false), 0);
        EXPECT_EQ(memfile_fclose(b, name, false), 0);
        EXPECT_EQ(read_all(f), data);
        EXPECT_EQ(memfile_fclose(f, name, true), 0);
    }
}

// Jumps back and forth over many blocks, as band playback does, land on the
// right bytes in the file and in its readers; after the file is cut and
// written again, the blocks reached are the new ones.
TEST_F(Memfile, RandomJumpsFollowTheBlocksAcrossCutsAndReaders) {
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "uncompressed");
        memfile_threshold_guard low(compressed ? 3 * memfile_phys_alloc_size : memfile_compress_threshold);
        char name[clist_file_name_size];
        clist_file_ptr f = create(name);
        bytes_t data = memfile_mixed_data(30 * kMfBlock + 321, 11);
        put(f, data);
        std::mt19937 rng(5);
        // An ASSERT in a lambda leaves only the lambda, so the test asks HasFatalFailure after
        // jumps on `f`. Positions run from 0 to the last byte, and the count of 1 to 40 is cut at
        // the end, which keeps the compared range inside `expect`.
        const auto jump_and_read = [&](clist_file_ptr file, const bytes_t& expect, int rounds) {
            for (int i = 0; i < rounds; ++i) {
                const std::int64_t pos = static_cast<std::int64_t>(rng() % expect.size());
                const std::int64_t n = std::min<std::int64_t>(1 + rng() % 40, static_cast<std::int64_t>(expect.size()) - pos);
                ASSERT_EQ(memfile_fseek(file, pos, SEEK_SET, nullptr), 0) << pos;
                ASSERT_EQ(get(file, n), bytes_t(expect.begin() + pos, expect.begin() + pos + n)) << "at " << pos;
            }
        };
        jump_and_read(f, data, 200);
        if (HasFatalFailure()) return;

        // Cut in block 12 and written again past the old end.
        const std::int64_t cut = 12 * kMfBlock + 99;
        ASSERT_EQ(memfile_fseek(f, cut, SEEK_SET, nullptr), 0);
        const bytes_t more = memfile_mixed_data(25 * kMfBlock, 12);
        // The file now ends at 37 * kMfBlock + 99, past its old end at 30 * kMfBlock + 321. From
        // here on `data` is kept as a model of the contents and must be changed along with each
        // write.
        put(f, more);
        data.resize(static_cast<std::size_t>(cut));
        data.insert(data.end(), more.begin(), more.end());
        EXPECT_EQ(length_of(f), static_cast<std::int64_t>(data.size()));
        jump_and_read(f, data, 200);
        if (HasFatalFailure()) return;

        // Cut shorter than the blocks reached before: those are gone.
        ASSERT_EQ(memfile_fseek(f, 3 * kMfBlock + 7, SEEK_SET, nullptr), 0);
        put(f, bytes_t{1, 2, 3});
        data.resize(3 * kMfBlock + 7);
        data.insert(data.end(), {1, 2, 3});
        // The file now ends at 3 * kMfBlock + 10. Block 20 existed before the cut, so a seek that
        // still knew its old place would wrongly succeed.
        EXPECT_NE(memfile_fseek(f, 20 * kMfBlock, SEEK_SET, nullptr), 0);
        jump_and_read(f, data, 100);
        if (HasFatalFailure()) return;
        put(f, memfile_mixed_data(10, 13));   // appended after the last read
        // The last jump left the file at a random place, and the write cut it there. Ten bytes
        // back from the new position is where the old data ends.
        data.resize(static_cast<std::size_t>(memfile_ftell(f) - 10));
        {
            const bytes_t tail = memfile_mixed_data(10, 13);
            data.insert(data.end(), tail.begin(), tail.end());
        }
        const bytes_t grown = memfile_mixed_data(8 * kMfBlock, 14);
        // The position is still behind the ten bytes just written, so this grows the file and cuts
        // nothing.
        put(f, grown);
        data.insert(data.end(), grown.begin(), grown.end());
        jump_and_read(f, data, 100);
        if (HasFatalFailure()) return;

        clist_file_ptr a = nullptr, b = nullptr;
        ASSERT_EQ(memfile_fopen(name, "r", &a, env.mem(), env.mem(), false), 1);
        ASSERT_EQ(memfile_fopen(name, "r", &b, env.mem(), env.mem(), false), 1);
        jump_and_read(a, data, 150);
        jump_and_read(b, data, 150);
        EXPECT_EQ(memfile_fclose(a, name, false), 0);
        EXPECT_EQ(memfile_fclose(b, name, false), 0);
        EXPECT_EQ(read_all(f), data);
        EXPECT_EQ(memfile_fclose(f, name, true), 0);
    }
}

TEST_F(Memfile, TenMegabytesRoundTrip) {
    const bytes_t data = memfile_mixed_data(10u << 20, 11);
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "uncompressed");
        memfile_threshold_guard low(compressed ? 4 * memfile_phys_alloc_size : memfile_compress_threshold);
        char name[clist_file_name_size];
        clist_file_ptr f = create(name);
        std::mt19937 rng(3);
        for (std::size_t at = 0; at < data.size();) {
            // Pieces of 1 to 70000 bytes make the writes start and end at changing offsets within
            // the blocks.
            const std::size_t n = std::min<std::size_t>(data.size() - at, 1 + rng() % 70000);
            ASSERT_EQ(memfile_fwrite_chars(data.data() + at, static_cast<std::int64_t>(n), f),
                      static_cast<std::int64_t>(n));
            at += n;
        }
        EXPECT_EQ(memfile_ferror_code(f), 0);
        auto* mf = static_cast<MEMFILE*>(f);
        EXPECT_EQ(memfile_is_compressed(mf), compressed);
        if (compressed) {
            // Mixed data shrinks; noise blocks do not, and say so.
            std::int64_t chain = 0;
            for (const memfile_phys_blk* b = mf->phys_chain; b; b = b->link) ++chain;
            // The physical blocks must be fewer than the full blocks of raw data, or compression
            // saved nothing.
            EXPECT_LT(chain, static_cast<std::int64_t>(data.size()) / kMfBlock);
            EXPECT_THAT(env.err(), HasSubstr("\nCompression didn't - raw=16224, compressed="));
        }
        env.clear_output();
        memfile_rewind(f, false, nullptr);
        bytes_t back;
        back.reserve(data.size());
        for (;;) {
            const bytes_t part = get(f, 1 + rng() % 50000);
            if (part.empty()) break;
            back.insert(back.end(), part.begin(), part.end());
        }
        EXPECT_TRUE(back == data);
        // Random positions.
        for (int i = 0; i < 50; ++i) {
            const std::int64_t at = rng() % data.size();
            ASSERT_EQ(memfile_fseek(f, at, SEEK_SET, nullptr), 0);
            const bytes_t part = get(f, 3000);
            // The expected length is taken from the bytes read, because a read that starts near
            // the end returns fewer than 3000.
            ASSERT_EQ(part, bytes_t(data.begin() + at, data.begin() + at + static_cast<std::int64_t>(part.size())));
        }
        EXPECT_EQ(memfile_ferror_code(f), 0);
        EXPECT_EQ(memfile_fclose(f, name, true), 0);
    }
}

TEST_F(Memfile, CompressedWriteInTheMiddle) {
    memfile_threshold_guard low(3 * memfile_phys_alloc_size);
    char name[clist_file_name_size];
    clist_file_ptr f = create(name);
    const bytes_t data = memfile_mixed_data(20 * kMfBlock + 500, 5);
    put(f, data);
    ASSERT_TRUE(memfile_is_compressed(static_cast<MEMFILE*>(f)));
    env.clear_output();
    // The cut lies 4321 bytes into block 9, so the front part of that block must survive while the
    // rest is replaced.
    const std::int64_t cut = 9 * kMfBlock + 4321;
    ASSERT_EQ(memfile_fseek(f, cut, SEEK_SET, nullptr), 0);
    const bytes_t tail = memfile_mixed_data(6 * kMfBlock + 3, 6);
    put(f, tail);
    bytes_t expect(data.begin(), data.begin() + cut);
    expect.insert(expect.end(), tail.begin(), tail.end());
    EXPECT_EQ(length_of(f), static_cast<std::int64_t>(expect.size()));
    EXPECT_TRUE(read_all(f) == expect);
    // A reader of the rewritten file sees the same.
    clist_file_ptr r = nullptr;
    ASSERT_EQ(memfile_fopen(name, "r", &r, env.mem(), env.mem(), false), 1);
    // Ten bytes more than the file holds are asked for, so the comparison also shows that nothing
    // follows the end.
    EXPECT_TRUE(get(r, static_cast<std::int64_t>(expect.size()) + 10) == expect);
    EXPECT_EQ(memfile_fclose(r, name, false), 0);
    // Cut back into the first block.
    ASSERT_EQ(memfile_fseek(f, 10, SEEK_SET, nullptr), 0);
    // The file becomes ten old bytes followed by all of `data`, which shifts each byte by ten
    // against its former place in the blocks.
    put(f, data);
    expect.assign(data.begin(), data.begin() + 10);
    expect.insert(expect.end(), data.begin(), data.end());
    EXPECT_TRUE(read_all(f) == expect);
    env.clear_output();
    EXPECT_EQ(memfile_fclose(f, name, true), 0);
}

TEST_F(Memfile, ReserveCarriesWritesAfterAllocationFailures) {
    memfile_failing_memory data_mem{};
    // The copy must come before the procedures are replaced, or it would overwrite them.
    // non_gc_memory is set as well, since the copied pointer would not lead to this memory.
    static_cast<kq_memory_t&>(data_mem) = *env.mem();
    data_mem.procs.alloc_bytes = memfile_failing_alloc;
    data_mem.procs.free_object = memfile_failing_free;
    data_mem.non_gc_memory = &data_mem;
    data_mem.target = env.mem();

    char name[clist_file_name_size];
    clist_file_ptr f = create(name, &data_mem);
    ASSERT_EQ(memfile_set_memory_warning(f, 2 * kMfBlock), 0);   // 2 records, 2 + 1 + 1 blocks
    const bytes_t data = memfile_mixed_data(9 * kMfBlock, 21);
    put(f, bytes_t(data.begin(), data.begin() + kMfBlock + 100));
    EXPECT_EQ(memfile_ferror_code(f), 0);

    data_mem.fail = true;
    // Two more blocks come from the reserve: the write succeeds with a warning.
    const std::int64_t second = 2 * kMfBlock;
    EXPECT_EQ(memfile_fwrite_chars(data.data() + kMfBlock + 100, second, f), second);
    // A positive code is a warning: the data was written, but the reserve was used. The count of
    // refusals proves that the allocator had been asked.
    EXPECT_EQ(memfile_ferror_code(f), 1);
    EXPECT_GT(data_mem.refused, 0);
    std::int64_t written = kMfBlock + 100 + second;
    // The reserve holds no third record: the next block fails, not silently.
    EXPECT_EQ(memfile_fwrite_chars(data.data() + written, 2 * kMfBlock, f), 0);
    EXPECT_EQ(memfile_ferror_code(f), kq_error_vmerror);
    // What was copied before the failure stays and is counted.
    const std::int64_t len = length_of(f);
    EXPECT_GE(len, written);
    EXPECT_TRUE(read_all(f) == bytes_t(data.begin(), data.begin() + len));

    data_mem.fail = false;
    ASSERT_EQ(memfile_fseek(f, 0, SEEK_END, nullptr), 0);
    written = len;
    EXPECT_EQ(memfile_fwrite_chars(data.data() + written, 1000, f), 1000);
    EXPECT_TRUE(read_all(f) == bytes_t(data.begin(), data.begin() + written + 1000));
    // Refilling the reserve clears the warning.
    EXPECT_EQ(memfile_set_memory_warning(f, 0), 0);
    EXPECT_EQ(memfile_ferror_code(f), 0);
    // The file must be closed while data_mem still exists, because its blocks are freed through
    // it.
    EXPECT_EQ(memfile_fclose(f, name, true), 0);
}

TEST_F(Memfile, LengthLimitRefusesWithoutWrapping) {
    // The limit is restored by hand further down. No ASSERT stands directly in between, so that
    // line is reached even when a check fails.
    const std::int64_t saved = memfile_length_limit;
    memfile_length_limit = 3 * kMfBlock;
    char name[clist_file_name_size];
    clist_file_ptr f = create(name);
    const bytes_t data = memfile_counting_data(2 * kMfBlock);
    put(f, data);
    // 2 * kMfBlock + kMfBlock + 1 is one byte over the limit. The whole write is refused before
    // anything is copied, so the length stays the same, unlike after a failed allocation.
    EXPECT_EQ(memfile_fwrite_chars(data.data(), kMfBlock + 1, f), 0);
    EXPECT_EQ(memfile_ferror_code(f), kq_error_vmerror);
    EXPECT_EQ(length_of(f), 2 * kMfBlock);
    EXPECT_EQ(memfile_fwrite_chars(data.data(), kMfBlock, f), kMfBlock);   // exactly to the limit
    // A negative count writes nothing, and the length checked below is still exactly the limit.
    EXPECT_EQ(memfile_fwrite_chars(data.data(), -1, f), 0);
    memfile_length_limit = saved;
    EXPECT_EQ(length_of(f), 3 * kMfBlock);
    EXPECT_EQ(memfile_fclose(f, name, true), 0);
}

}  // namespace
}  // namespace corvane
