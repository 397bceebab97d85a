// The band-list command buffer: command blocks, flushes and their block
// records in the in-memory band files, the state commands byte for byte,
// device parameters, failures, and the bitmap compression set-up.
#include "base/clist/clist_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/clist/clist_memfile.h"
#include "base/core/errors.h"
#include "base/geom/matrix.h"
#include "base/param/c_param_list.h"
#include "base/param/param_serialize.h"
#include "base/stream/filter_fax.h"
#include "base/stream/filter_rle.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;
using cmd_bytes = std::vector<std::uint8_t>;

// A data memory that refuses allocations while `fail` is set.
struct cmd_test_failing_memory : kq_memory_t {
    // The memory that does the real work. The struct is copied from it and then has its allocate
    // and free procedures replaced, so calls reach the real allocator only through this pointer.
    kq_memory_t* target;
    bool fail;
};
// The downcast is valid only for a memory that really is a cmd_test_failing_memory, so this
// procedure may be installed in no other kind.
void* cmd_test_failing_alloc(kq_memory_t* m, std::uint32_t n, const char* c) {
    auto* r = static_cast<cmd_test_failing_memory*>(m);
    return r->fail ? nullptr : kq_alloc_bytes(r->target, n, c);
}
// Frees go through even while `fail` is set, so blocks obtained before the shortage can still be
// returned to the memory they came from.
void cmd_test_failing_free(kq_memory_t* m, void* p, const char* c) {
    kq_free_object(static_cast<cmd_test_failing_memory*>(m)->target, p, c);
}

// Gives each test a real writer over two in-memory files, one for commands and one for block
// records, plus helpers that read both back. Tests compare the bytes in a band's list, or the
// stream a band would read after a flush.
class ClistCmd : public testing::env_fixture {
protected:
    static constexpr int kBands = 5;

    void SetUp() override { open_writer(2048, env.mem()); }
    // The writer goes first because its buffer, states and files are freed through env.mem(),
    // which belongs to the base fixture.
    void TearDown() override {
        close_writer();
        env_fixture::TearDown();
    }

    // Only the command file takes its data from `cfile_data`; the block file uses the ordinary
    // memory, so a test can starve one without the other. The previous writer must be closed
    // first, since its pointers are overwritten here. An ASSERT in this helper ends the helper,
    // not the test that called it.
    void open_writer(std::uint32_t buffer_size, kq_memory_t* cfile_data) {
        buffer_size_ = buffer_size;
        w.cbuf = static_cast<std::uint8_t*>(kq_alloc_bytes(env.mem(), buffer_size, "cmd test buffer"));
        w.cend = w.cbuf + buffer_size;
        w.nbands = kBands;
        w.states = static_cast<band_state*>(kq_alloc_bytes(env.mem(), kBands * sizeof(band_state), "cmd test states"));
        // The reset is given only the writer, so the band count and the state array have to be in
        // place before it.
        clist_reset_states(&w);
        w.band_range_min = 0;
        w.band_range_max = kBands - 1;
        w.depth = 24;
        w.io_procs = &clist_io_procs_memory;
        cfname[0] = bfname[0] = 0;
        ASSERT_EQ(w.io_procs->fopen(cfname, "w+", &w.cfile, env.mem(), cfile_data, true), 0);
        ASSERT_EQ(w.io_procs->fopen(bfname, "w+", &w.bfile, env.mem(), env.mem(), true), 0);
    }
    void close_writer() {
        // If the command file fails to open, open_writer returns before it tries the block file.
        // That pointer then stays null from the value-initialised writer and is skipped here.
        if (w.cfile) w.io_procs->fclose(w.cfile, cfname, true);
        if (w.bfile) w.io_procs->fclose(w.bfile, bfname, true);
        kq_free_object(env.mem(), w.cbuf, "cmd test buffer");
        kq_free_object(env.mem(), w.states, "cmd test states");
        // open_writer does not set every field, so clearing the whole writer keeps an old error
        // code, range list or freed pointer from leaking into the next one.
        w = clist_writer{};
    }

    // Each block's payload starts right after its cmd_prefix header, hence `cp + 1`. Payloads are
    // joined in list order, so the result does not depend on how the commands were split into
    // blocks.
    static cmd_bytes list_bytes(const cmd_list& list) {
        cmd_bytes out;
        for (const cmd_prefix* cp = list.head; cp; cp = cp->next) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(cp + 1);
            out.insert(out.end(), p, p + cp->size);
        }
        return out;
    }
    // Measures the file by seeking to its end, reads it from the start, then restores the old
    // position so that a test can go on writing after looking. The result is cut to the bytes
    // actually read, so a short read shows up as a size mismatch.
    cmd_bytes file_bytes(clist_file_ptr f) {
        const std::int64_t here = w.io_procs->ftell(f);
        w.io_procs->fseek(f, 0, SEEK_END, nullptr);
        cmd_bytes out(static_cast<std::size_t>(w.io_procs->ftell(f)));
        w.io_procs->rewind(f, false, nullptr);
        out.resize(static_cast<std::size_t>(w.io_procs->fread_chars(out.data(), static_cast<std::int64_t>(out.size()), f)));
        w.io_procs->fseek(f, here, SEEK_SET, nullptr);
        return out;
    }
    // Decodes the block file into records; the division drops an incomplete record at the end.
    std::vector<band_block_record> records() {
        const cmd_bytes b = file_bytes(w.bfile);
        std::vector<band_block_record> out(b.size() / band_block_record_size);
        for (std::size_t i = 0; i < out.size(); ++i) cmd_get_block_record(&b[i * band_block_record_size], &out[i]);
        return out;
    }
    // What band `band` reads: every run whose range holds it, in file order.
    cmd_bytes band_stream(int band) {
        // A record stores only where its run starts; the run ends where the next record starts, or
        // at the end of the command file for the last one. With records at 0 (band 3), 2 (bands 0
        // to 4), then 4, 5, 6, 7 and 9 (one for each band) in a 10-byte file, band 3 reads [0,2),
        // [2,4) and [7,9).
        const std::vector<band_block_record> recs = records();
        const cmd_bytes cmds = file_bytes(w.cfile);
        cmd_bytes out;
        for (std::size_t i = 0; i < recs.size(); ++i) {
            // Both ends of the range are inclusive, so a single-band record has band_min equal to
            // band_max.
            if (band < recs[i].band_min || band > recs[i].band_max) continue;
            const std::int64_t end = i + 1 < recs.size() ? recs[i + 1].position : static_cast<std::int64_t>(cmds.size());
            out.insert(out.end(), cmds.begin() + recs[i].position, cmds.begin() + end);
        }
        return out;
    }
    // Queues raw bytes for one band. The buffer does not interpret them, so tests may use
    // arbitrary values where only order and grouping matter.
    void put(band_state* pcls, cmd_bytes bytes) {
        std::uint8_t* dp = cmd_put_op(&w, pcls, static_cast<std::uint32_t>(bytes.size()));
        ASSERT_NE(dp, nullptr);
        std::memcpy(dp, bytes.data(), bytes.size());
    }
    // The same for the range list, whose run covers band_range_min to band_range_max, here all
    // five bands.
    void put_all(cmd_bytes bytes) {
        std::uint8_t* dp = cmd_put_all_op(&w, static_cast<std::uint32_t>(bytes.size()));
        ASSERT_NE(dp, nullptr);
        std::memcpy(dp, bytes.data(), bytes.size());
    }

    clist_writer w{};
    char cfname[clist_file_name_size];
    char bfname[clist_file_name_size];
    std::uint32_t buffer_size_ = 0;
};

// Looks at a band in the middle, so a reset that reached only the first state would fail. The lop
// of 252 is the value cmd_update_lop later treats as needing no command.
TEST_F(ClistCmd, InitialBandState) {
    const band_state& s = w.states[2];
    EXPECT_EQ(s.colors[0], kx_no_color_index);
    EXPECT_EQ(s.tile_colors[1], kx_no_color_index);
    EXPECT_EQ(s.lop, 252u);
    EXPECT_EQ(s.known, 0x3fffu);
    EXPECT_EQ(s.saved_color.type, kx_dc_type_none);
    EXPECT_EQ(s.list.head, nullptr);
}

TEST_F(ClistCmd, CommandsToOneBandShareABlock) {
    band_state* b3 = &w.states[3];
    put(b3, {1, 2, 3});
    // Nothing else has used the buffer since the first command, so the block grows in place from 3
    // to 5 bytes instead of a second one being started.
    put(b3, {4, 5});
    ASSERT_NE(b3->list.head, nullptr);
    EXPECT_EQ(b3->list.head, b3->list.tail);
    EXPECT_EQ(b3->list.head->size, 5u);
    put(&w.states[1], {6});
    const cmd_prefix* other = w.states[1].list.head;
    // Band 3's five payload bytes end off an 8-byte boundary, so the new header has to be moved up
    // to the next one.
    EXPECT_EQ((reinterpret_cast<const std::uint8_t*>(other) - w.cbuf) % 8, 0);
    EXPECT_GT(other->id, b3->list.head->id);
    put(b3, {7});
    EXPECT_NE(b3->list.head, b3->list.tail);   // another list came between
    // Splitting the commands over two blocks must not change the order in which they are read.
    EXPECT_EQ(list_bytes(b3->list), (cmd_bytes{1, 2, 3, 4, 5, 7}));
}

// Commands for single bands and for the range wait in separate lists, so switching from one kind
// to the other forces a flush; otherwise 0x42 could land before 0x41 or after 0x43. Each such
// flush closes its run with 0x00, and the last one closes with the end-page byte 0x0b.
TEST_F(ClistCmd, RangeCommandFlushesAndKeepsTheOrder) {
    put(&w.states[3], {0x41});
    put_all({0x42});
    put(&w.states[3], {0x43});
    ASSERT_EQ(cmd_write_buffer(&w, band_op_end_page), 0);
    EXPECT_EQ(band_stream(3), (cmd_bytes{0x41, 0x00, 0x42, 0x00, 0x43, 0x0b}));
    EXPECT_EQ(band_stream(1), (cmd_bytes{0x42, 0x00, 0x0b}));
    const std::vector<band_block_record> recs = records();
    // One record for band 3, one for the range, and five from the end-page flush, which writes one
    // for each band even if it has no commands.
    ASSERT_EQ(recs.size(), 7u);
    EXPECT_EQ(recs[0].band_min, 3);   // first flush: only band 3 had commands
    EXPECT_EQ(recs[1].band_min, 0);   // the range run
    EXPECT_EQ(recs[1].band_max, kBands - 1);
    for (int b = 0; b < kBands; ++b) {
        EXPECT_EQ(recs[2 + b].band_min, b);
        EXPECT_EQ(recs[2 + b].band_max, b);
    }
}

TEST_F(ClistCmd, EmptyPage) {
    // Set on one band only, to check that the flush copies each band's own complexity into that
    // band's record.
    w.states[2].complexity.color_flag = 1;
    ASSERT_EQ(cmd_write_buffer(&w, band_op_end_page), 0);
    ASSERT_EQ(cmd_write_closing_record(&w), 0);
    // With nothing queued, each band's run is just the end-page byte. Runs are therefore one byte
    // long, and band b starts at position b.
    EXPECT_EQ(file_bytes(w.cfile), cmd_bytes(kBands, 0x0b));
    const std::vector<band_block_record> recs = records();
    ASSERT_EQ(recs.size(), static_cast<std::size_t>(kBands + 1));
    for (int b = 0; b < kBands; ++b) {
        EXPECT_EQ(recs[b].band_min, b);
        EXPECT_EQ(recs[b].position, b);
        EXPECT_EQ(recs[b].complexity.color_flag, b == 2 ? 1 : 0);
    }
    // The range -1 to -1 matches no band. The record's position, 5, marks where the run of the
    // last band ends.
    EXPECT_EQ(recs[kBands].band_min, -1);
    EXPECT_EQ(recs[kBands].band_max, -1);
    EXPECT_EQ(recs[kBands].position, kBands);

    // The ICC table record names the band count.
    const std::uint8_t table[4] = {1, 0, 0, 0};
    // The record uses band number 5, one past the last real band, so no band reads the table as
    // commands. The closing record added nothing to the command file, so the table starts at 5 and
    // its 4 bytes make the file 9 long.
    ASSERT_EQ(cmd_write_icctable(&w, table, 4), 0);
    const std::vector<band_block_record> more = records();
    EXPECT_EQ(more.back().band_min, kBands);
    EXPECT_EQ(more.back().band_max, kBands);
    EXPECT_EQ(more.back().position, kBands);
    EXPECT_EQ(file_bytes(w.cfile).size(), static_cast<std::size_t>(kBands + 4));
}

TEST_F(ClistCmd, ColoursFullDeltaAndTile) {
    band_state* b = &w.states[0];
    w.depth = 32;
    // Low-order zero bytes are left out and counted in the low digit of the opcode. At depth 32,
    // 0x00ff0000 ends in two zero bytes, which gives 0x12 followed by 0x00 0xff, high byte first.
    ASSERT_EQ(cmd_put_color(&w, b, &clist_select_color0, 0x00ff0000, &b->colors[0]), 0);
    EXPECT_EQ(list_bytes(b->list), (cmd_bytes{0x12, 0x00, 0xff}));
    ASSERT_EQ(cmd_put_color(&w, b, &clist_select_color0, 0x00ff0000, &b->colors[0]), 0);
    EXPECT_EQ(list_bytes(b->list).size(), 3u);   // unchanged: nothing written

    band_state* c = &w.states[1];
    w.depth = 24;
    // The first colour has no zero low byte and takes an opcode and 3 bytes. The second differs by
    // one, so it goes as a delta command of 3 bytes in all, one shorter than the full form.
    ASSERT_EQ(cmd_put_color(&w, c, &clist_select_color1, 0x123455, &c->colors[1]), 0);
    ASSERT_EQ(cmd_put_color(&w, c, &clist_select_color1, 0x123456, &c->colors[1]), 0);
    const cmd_bytes got = list_bytes(c->list);
    ASSERT_EQ(got.size(), 4u + 3u);
    EXPECT_EQ(got[4], band_op_delta_color1);
    // The state must hold the full new colour, not the delta, because the next comparison starts
    // from it.
    EXPECT_EQ(c->colors[1], 0x123456u);

    band_state* d = &w.states[2];
    // The prefix 0x05 directs the colour that follows to the tile colours. Colour 0 is zero, so
    // all three bytes are dropped and 0x13 stands alone; colour 1 already had the "no colour"
    // value and is not written.
    ASSERT_EQ(cmd_set_tile_colors(&w, d, 0, kx_no_color_index), 0);
    EXPECT_EQ(list_bytes(d->list), (cmd_bytes{0x05, 0x13}));   // only colour 0 changed
    ASSERT_EQ(cmd_set_tile_colors(&w, d, 0, 0xffffff), 0);
    EXPECT_EQ(list_bytes(d->list), (cmd_bytes{0x05, 0x13, 0x05, 0x20, 0xff, 0xff, 0xff}));
}

TEST_F(ClistCmd, LopClipAndTilePhase) {
    band_state* b = &w.states[4];
    ASSERT_EQ(cmd_update_lop(&w, b, 252), 0);
    EXPECT_EQ(b->list.head, nullptr);   // default lop, raster operations off: nothing
    // Setting 0xcc writes the value and then a byte that turns raster operations on. Its low 6
    // bits go first: 204 = 3 * 64 + 12, hence 0x06 0x0c 0x03, then 0x07. Going back to 252 writes
    // only the off byte 0x08.
    ASSERT_EQ(cmd_update_lop(&w, b, 0xcc), 0);
    EXPECT_EQ(b->lop_state, 1);
    ASSERT_EQ(cmd_update_lop(&w, b, 252), 0);
    ASSERT_EQ(cmd_put_enable_clip(&w, b, 1), 0);
    ASSERT_EQ(cmd_set_tile_phase(&w, b, 5, 6), 0);
    // Phases are written 7 bits at a time, lowest first, with the high bit meaning that more
    // follows. So 300 = 2 * 128 + 44 becomes 0xac 0x02, and -1, taken as 32 unsigned bits, needs
    // five bytes: four of 0xff and then 0x0f.
    ASSERT_EQ(cmd_set_tile_phase(&w, b, 300, -1), 0);
    EXPECT_EQ(list_bytes(b->list), (cmd_bytes{0x06, 0x0c, 0x03, 0x07, 0x08, 0xd7, 0x02, 0x05, 0x06,
                                              0x02, 0xac, 0x02, 0xff, 0xff, 0xff, 0xff, 0x0f}));
    EXPECT_EQ(b->tile_phase.x, 300);
    EXPECT_EQ(b->tile_phase.y, -1);
    b->lop_state = -1;   // held by a call in progress: left alone
    ASSERT_EQ(cmd_update_lop(&w, b, 0x11), 0);
    // The three bytes are the lop value alone; no byte to turn raster operations on is added while
    // the state is -1.
    EXPECT_EQ(list_bytes(b->list).size(), 17u + 3u);
    // The final `true` sends the command to the range list instead of the band's own.
    ASSERT_EQ(cmd_set_tile_phase_generic(&w, b, 1, 2, true), 0);
    EXPECT_EQ(list_bytes(w.band_range_list), (cmd_bytes{0x02, 0x01, 0x02}));
}

TEST_F(ClistCmd, ParametersLongAndShort) {
    // The two key counts put the serialised list on either side of 512 bytes, so both ways of
    // building the command are run.
    for (const int keys : {2, 12}) {
        kq_c_param_list* list = kq_c_param_list_alloc(env.mem(), "cmd test list");
        kq_c_param_list_write(list, env.mem());
        std::vector<std::string> names;   // the list keeps the key pointers
        // Reserving up front keeps the vector from reallocating and moving the strings while the
        // list still holds pointers into them.
        names.reserve(static_cast<std::size_t>(keys));
        for (int i = 0; i < keys; ++i) {
            names.push_back("ParameterWithAFairlyLongNameNumber" + std::to_string(100 + i));
            const int v = i * 1000;
            ASSERT_EQ(param_write_int(list, names.back().c_str(), &v), 0);
        }
        kq_c_param_list_read(list);
        const int len = kq_param_list_serialize(list, nullptr, 0);
        // Whole 64-bit words give the serialiser an 8-byte aligned buffer. The extra word covers
        // the remainder of the division: a length of 20 gets 3 words, or 24 bytes.
        std::vector<std::uint64_t> store(static_cast<std::size_t>(len) / 8 + 1);
        auto* direct = reinterpret_cast<std::uint8_t*>(store.data());
        ASSERT_EQ(kq_param_list_serialize(list, direct, len), len);
        if (keys == 12) { EXPECT_GT(len, 512); }   // the second serialisation, straight into the command
        if (keys == 2) { EXPECT_LT(len, 512); }

        ASSERT_EQ(cmd_put_params(&w, list), 0);
        const cmd_bytes got = list_bytes(w.band_range_list);
        // The 6 extra bytes are the two opcode bytes and a 4-byte length in front of the
        // serialised list.
        ASSERT_EQ(got.size(), static_cast<std::size_t>(len) + 6);
        EXPECT_EQ(got[0], band_op_extended);
        EXPECT_EQ(got[1], band_ext_put_params);
        EXPECT_EQ(cmd_load_int32(&got[2]), len);
        EXPECT_EQ(cmd_bytes(got.begin() + 6, got.end()), cmd_bytes(direct, direct + len));
        // Flushing empties the range list; without it the second pass would find the first pass's
        // command in front of its own.
        ASSERT_EQ(cmd_write_buffer(&w, band_op_end_run), 0);
        kq_c_param_list_release(list);
        kq_free_object(env.mem(), list, "cmd test list");
    }
}

TEST_F(ClistCmd, FailuresToGetRoom) {
    // Larger than the whole buffer: a memory shortage a release may cure.
    EXPECT_EQ(cmd_put_op(&w, &w.states[0], buffer_size_), nullptr);
    EXPECT_EQ(w.error_code, kq_error_vmerror);
    EXPECT_EQ(w.error_is_retryable, 1);

    // Band files not open: the flush fails for good.
    put(&w.states[0], {1});
    clist_file_ptr saved = w.cfile;
    w.cfile = nullptr;
    // The request for 2008 of the 2048 bytes cannot fit beside the block already queued, so it
    // forces a flush, which needs the command file.
    EXPECT_EQ(cmd_put_op(&w, &w.states[0], buffer_size_ - 40), nullptr);
    EXPECT_EQ(w.error_code, kq_error_ioerror);
    EXPECT_EQ(w.error_is_retryable, 0);
    EXPECT_EQ(w.states[0].list.head, nullptr);   // emptied all the same
    // The lists are empty again, so no flush is needed and the missing file goes unnoticed. Once a
    // command is queued for band 1, the same request has to flush and reports the error.
    EXPECT_EQ(cmd_get_buffer_space(&w, &w.states[0], buffer_size_), static_cast<int>(buffer_size_) - cmd_headroom);
    put(&w.states[1], {2});
    EXPECT_EQ(cmd_get_buffer_space(&w, &w.states[0], buffer_size_), kq_error_ioerror);
    // Put back so that TearDown closes the file.
    w.cfile = saved;

    // A command that did not write what it was granted is a clear error.
    env.clear_output();
    const std::uint8_t bytes[8] = {};
    // The arguments are the start, the end actually reached and the number of bytes granted.
    // Filling the room exactly, as in the last call, is allowed.
    EXPECT_EQ(cmd_check_written(bytes, bytes + 5, 4), kq_error_rangecheck);
    EXPECT_THAT(env.err(), HasSubstr("band-list command of 5 bytes in room for 4"));
    EXPECT_EQ(cmd_check_written(bytes, bytes + 4, 4), 0);
}

// When the command file has to use its reserve block, the write reports the positive code 1.
// Normally the writer turns that into a VM error; with ignore_lo_mem_warnings set, the caller sees
// the 1 itself. In both cases the command gets no room and the failure is marked retryable.
TEST_F(ClistCmd, LowMemoryWarningBecomesRetryableVmerror) {
    for (const bool tolerate : {false, true}) {
        close_writer();
        cmd_test_failing_memory data{};
        // Copies the ordinary memory's base part, so every procedure except the two replaced below
        // stays as it was.
        static_cast<kq_memory_t&>(data) = *env.mem();
        data.procs.alloc_bytes = cmd_test_failing_alloc;
        data.procs.free_object = cmd_test_failing_free;
        data.target = env.mem();
        open_writer(2048, &data);
        w.ignore_lo_mem_warnings = tolerate ? 1 : 0;
        // The reserve must be set aside while allocations still work, hence before `fail` is set.
        ASSERT_EQ(w.io_procs->set_memory_warning(w.cfile, memfile_block_size), 0);
        // The first write empties the file and takes its first block plainly.
        put(&w.states[0], {1});
        ASSERT_EQ(cmd_write_buffer(&w, band_op_end_run), 0);
        data.fail = true;
        // Flushes fill the command file's first block, then the next block
        // comes from the reserve: the flush reports the warning.
        cmd_bytes chunk(1000, 0x55);
        std::uint8_t* dp = nullptr;
        int puts = 0;
        do {
            dp = cmd_put_op(&w, &w.states[0], 1000);
            if (dp) std::memcpy(dp, chunk.data(), chunk.size());
        } while (dp && ++puts < 100);
        ASSERT_EQ(dp, nullptr);
        EXPECT_EQ(w.error_code, tolerate ? 1 : kq_error_vmerror);
        EXPECT_EQ(w.error_is_retryable, 1);
        EXPECT_EQ(w.io_procs->ferror_code(w.cfile), 1);
        data.fail = false;
        // The file holds a pointer to `data`, which ends with this pass, so it is closed here and
        // a writer on the ordinary memory takes its place for TearDown or the next pass.
        close_writer();
        open_writer(2048, env.mem());
    }
}

TEST_F(ClistCmd, BitmapCompressionSetUp) {
    const int width = 64, height = 12, raster = 8;
    // Row y is black from x = y to y + 19, a slanted stripe that stays inside the 64 pixels (the
    // last row ends at 30). The leftmost pixel of a byte is its high bit.
    cmd_bytes rows(raster * height, 0);
    for (int y = 0; y < height; ++y)
        for (int x = y; x < y + 20; ++x) rows[y * raster + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));

    stream_CFE_state enc{};
    ASSERT_EQ(clist_cfe_init(&enc, width, env.mem()), 0);
    // A negative K selects pure two-dimensional (Group 4) fax coding, in which each row is coded
    // against the one above, so the slanted stripe costs little.
    EXPECT_EQ(enc.params.K, -1);
    EXPECT_EQ(enc.params.EndOfBlock, 1);
    EXPECT_EQ(enc.params.BlackIs1, 1);
    EXPECT_EQ(enc.params.DecodedByteAlign, 8);
    EXPECT_EQ(enc.params.Columns, width);
    cmd_bytes coded(4096);
    // Stream cursors point at the byte before the next one, and their limit is the last valid
    // byte, hence the -1 on both. The number of bytes written is therefore `ptr + 1 - data`, which
    // gives 0 when nothing was written.
    stream_cursor_read r{rows.data() - 1, rows.data() + rows.size() - 1};
    stream_cursor_write wc{coded.data() - 1, coded.data() + coded.size() - 1};
    const int enc_status = s_CFE_template.process(&enc, &r, &wc, true);
    EXPECT_TRUE(enc_status == 0 || enc_status == status_eod) << enc_status;
    coded.resize(static_cast<std::size_t>(wc.ptr + 1 - coded.data()));
    s_CFE_template.release(&enc);
    EXPECT_TRUE(cmd_compression_pays(coded.size(), rows.size()));

    stream_CFD_state dec{};
    ASSERT_EQ(clist_cfd_init(&dec, width, height, env.mem()), 0);
    EXPECT_EQ(dec.params.Rows, height);
    // The spare 16 bytes let a decoder that produces too much be caught by the comparison of
    // sizes, instead of being stopped at the right length by the limit.
    cmd_bytes back(rows.size() + 16);
    stream_cursor_read r2{coded.data() - 1, coded.data() + coded.size() - 1};
    stream_cursor_write w2{back.data() - 1, back.data() + back.size() - 1};
    const int status = s_CFD_template.process(&dec, &r2, &w2, true);
    EXPECT_TRUE(status == 0 || status == status_eod) << status;
    back.resize(static_cast<std::size_t>(w2.ptr + 1 - back.data()));
    s_CFD_template.release(&dec);
    EXPECT_EQ(back, rows);

    stream_RLE_state rle{};
    ASSERT_EQ(clist_rle_init(&rle), 0);
    cmd_bytes packed(512);
    stream_cursor_read r3{rows.data() - 1, rows.data() + rows.size() - 1};
    stream_cursor_write w3{packed.data() - 1, packed.data() + packed.size() - 1};
    ASSERT_EQ(s_RLE_template.process(&rle, &r3, &w3, true), 0);
    packed.resize(static_cast<std::size_t>(w3.ptr + 1 - packed.data()));
    EXPECT_EQ(packed.back(), 128);   // the end-of-data byte
    stream_RLD_state rld{};
    ASSERT_EQ(clist_rld_init(&rld), 0);
    cmd_bytes unpacked(rows.size() + 8);
    stream_cursor_read r4{packed.data() - 1, packed.data() + packed.size() - 1};
    stream_cursor_write w4{unpacked.data() - 1, unpacked.data() + unpacked.size() - 1};
    // The decoder has to stop because it met the end-of-data byte, not merely because its input
    // ran out.
    EXPECT_EQ(s_RLD_template.process(&rld, &r4, &w4, true), status_eod);
    unpacked.resize(static_cast<std::size_t>(w4.ptr + 1 - unpacked.data()));
    EXPECT_EQ(unpacked, rows);
}

TEST_F(ClistCmd, BitmapsCompressOnlyWhenItPays) {
    // 100 x 40, depth 1, rows 20 bytes apart: a few strokes compress well.
    const std::uint32_t width = 100, height = 40, raster = 20, full = cmd_bitmap_raster(width, 1);
    cmd_bytes sparse(raster * height, 0);
    // Every third row gets bytes 2 to 7 filled, a stroke of 48 pixels from x = 16 to 63; the other
    // rows stay blank.
    for (std::uint32_t y = 0; y < height; y += 3) std::memset(&sparse[y * raster + 2], 0xff, 6);
    cmd_bytes noise(raster * height);
    // A fixed seed gives the same noise on every run. The unsigned arithmetic wraps by definition,
    // and bits 16 to 23 of each state become a byte.
    std::uint32_t seed = 12345;
    for (auto& b : noise) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    for (const int compression : {cmd_compress_rle, cmd_compress_cfe}) {
        SCOPED_TRACE(compression);
        cmd_bytes out(cmd_max_bitmap_command);
        const int n = cmd_compress_bitmap(env.mem(), compression, sparse.data(), raster, width, 1, height, out.data(),
                                          static_cast<std::uint32_t>(out.size()));
        ASSERT_GT(n, 0);
        // Compression is accepted only if it at least halves the stored size.
        EXPECT_LE(static_cast<std::uint64_t>(n) * 2, cmd_bitmap_stored_size(width, 1, height, false));
        // Filled with a value the source never contains, so a byte the decoder leaves untouched
        // fails the comparison.
        cmd_bytes back(full * height, 0xee);
        ASSERT_EQ(cmd_decompress_bitmap(env.mem(), compression, out.data(), static_cast<std::uint32_t>(n), width, 1,
                                        height, back.data()),
                  0);
        // Source rows are `raster` bytes apart but decoded rows are `full` bytes apart, so rows
        // are compared one at a time over their first `full` bytes.
        for (std::uint32_t y = 0; y < height; ++y) {
            EXPECT_EQ(cmd_bytes(back.begin() + y * full, back.begin() + y * full + full),
                      cmd_bytes(sparse.begin() + y * raster, sparse.begin() + y * raster + full));
        }
        // Zero is not an error: it says that compressing does not pay and the bitmap should be
        // stored as it is.
        EXPECT_EQ(cmd_compress_bitmap(env.mem(), compression, noise.data(), raster, width, 1, height, out.data(),
                                      static_cast<std::uint32_t>(out.size())),
                  0);
        // Cut data does not decode to the bitmap.
        EXPECT_LT(cmd_decompress_bitmap(env.mem(), compression, out.data(), static_cast<std::uint32_t>(n / 2), width, 1,
                                        height, back.data()),
                  0);
    }
}

TEST_F(ClistCmd, CompactMatrix) {
    // The cases differ in which coefficients are zero: the identity, a scale with opposite signs
    // and an offset, a matrix with a zero diagonal, and one with no zeros at all.
    const kq_matrix cases[] = {
        {1, 0, 0, 1, 0, 0},
        {0.5f, 0, 0, -0.5f, 100, 200},
        {0, 2, -2, 0, -3.25f, 0},
        {1.5f, 0.25f, -0.75f, 3, 7, -9},
    };
    for (const kq_matrix& m : cases) {
        // The 8 spare bytes let a slightly overlong encoding fail the size assertion instead of
        // running past the array.
        std::uint8_t buf[cmd_max_ctm_size + 8] = {};
        std::uint8_t* end = cmd_put_matrix(&m, buf);
        ASSERT_LE(end - buf, cmd_max_ctm_size);
        kq_matrix back{};
        // The reader must stop exactly where the writer did, since in a band list the next command
        // would begin there.
        EXPECT_EQ(cmd_read_matrix(&back, buf), end);
        // A comparison of bytes is stricter than `==`: it would also tell -0 from 0.
        EXPECT_EQ(std::memcmp(&back, &m, sizeof m), 0) << m.xx << " " << m.tx;
    }
}

}  // namespace
}  // namespace corvane
