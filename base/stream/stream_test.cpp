// String and count-only streams, pushing back, skipping, file names, closing
// and line reading.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/stream/stream.h"
#include "base/stream/stream_test_support.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using bytes = std::vector<std::uint8_t>;

// String streams read these bytes in place, so the text must outlive the stream.
const std::uint8_t* u8(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

class Stream : public testing::env_fixture {};

TEST_F(Stream, StringReadDeliversEveryByteThenEndOfData) {
    // The empty string matters because its read limit starts one before the buffer, level with the
    // read pointer, so the first read already finds the end.
    for (std::string text : {std::string(), std::string("a"), std::string("hello world")}) {
        SCOPED_TRACE(text.size());
        stream s;
        s_init(&s, env.mem());
        sread_string(&s, u8(text.c_str()), static_cast<std::uint32_t>(text.size()));
        std::string got;
        int c;
        while ((c = sgetc(&s)) >= 0) got.push_back(static_cast<char>(c));
        // The loop ends on a negative status as well as on end of data, so the exact status is
        // checked here.
        EXPECT_EQ(c, status_eod);
        EXPECT_EQ(got, text);
        EXPECT_EQ(stell(&s), static_cast<std::int64_t>(text.size()));
    }
}

TEST_F(Stream, StringReadSeekAvailableAndBlockReads) {
    const char* text = "0123456789";
    stream s;
    s_init(&s, env.mem());
    // Reusable, so that reading to the end leaves the stream open for the seeks and the reset that
    // follow.
    sread_string_reusable(&s, u8(text), 10);
    std::int64_t avail = 0;
    EXPECT_EQ(savailable(&s, &avail), 0);
    EXPECT_EQ(avail, 10);

    std::uint8_t buf[16];
    std::uint32_t n = 0;
    EXPECT_EQ(sgets(&s, buf, 4, &n), 0);
    EXPECT_EQ(std::string(buf, buf + n), "0123");
    EXPECT_EQ(stell(&s), 4);

    // The read pointer stands on the last byte consumed, so seeking to 7 puts it at offset 6 and
    // the next byte read is '7'.
    EXPECT_EQ(spseek(&s, 7), 0);
    EXPECT_EQ(stell(&s), 7);
    // Sixteen bytes are asked for and three remain: the call reports end of data and still
    // delivers those three through n.
    EXPECT_EQ(sgets(&s, buf, 16, &n), status_eod);
    EXPECT_EQ(std::string(buf, buf + n), "789");
    EXPECT_EQ(stell(&s), 10);
    // Positions 0 to 10 are valid, the last being the end itself; 11 and -1 fall just outside.
    EXPECT_EQ(spseek(&s, 11), status_error);
    EXPECT_EQ(spseek(&s, -1), status_error);
    EXPECT_TRUE(s_is_valid(&s)) << "a reusable string does not close at its end";

    // Reset makes the whole string readable again; flush consumes it.
    sreset(&s);
    EXPECT_EQ(stell(&s), 0);
    // A request for exactly the ten bytes left is met in full, so the status is 0 rather than end
    // of data.
    EXPECT_EQ(sgets(&s, buf, 10, &n), 0);
    EXPECT_EQ(std::string(buf, buf + n), text);
    sreset(&s);
    EXPECT_EQ(sflush(&s), 0);
    // Flushing moves the read pointer onto the last byte and leaves the base position at 0, so the
    // position becomes the full length.
    EXPECT_EQ(stell(&s), 10);
    EXPECT_EQ(savailable(&s, &avail), 0);
    EXPECT_EQ(avail, 0);
}

TEST_F(Stream, StringReadClosesAtEndUnlessReusable) {
    stream once, again;
    s_init(&once, env.mem());
    s_init(&again, env.mem());
    sread_string(&once, u8("ab"), 2);
    sread_string_reusable(&again, u8("ab"), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_GE(sgetc(&once), 0);
        EXPECT_GE(sgetc(&again), 0);
    }
    // Both bytes are gone by now; this third read is the one that meets the end and closes the
    // stream that is not reusable.
    EXPECT_EQ(sgetc(&once), status_eod);
    EXPECT_EQ(sgetc(&again), status_eod);
    EXPECT_FALSE(s_is_valid(&once));
    EXPECT_TRUE(s_is_valid(&again));
    std::int64_t avail = 0;
    // Calls the string procedure directly: it turns a count of 0 into -1 when close_at_end is set,
    // and sread_string_reusable clears that flag.
    s_string_available(&again, &avail);
    EXPECT_EQ(avail, 0) << "not closing at end: 0 rather than end of data";
}

TEST_F(Stream, UngetOnlyTheByteJustRead) {
    stream s;
    s_init(&s, env.mem());
    sread_string_reusable(&s, u8("xy"), 2);
    EXPECT_EQ(sungetc(&s, 'x'), status_error) << "nothing consumed yet";
    EXPECT_EQ(sgetc(&s), 'x');
    // The byte pushed back must equal the one last read, which was 'x', so 'q' is refused.
    EXPECT_EQ(sungetc(&s, 'q'), status_error);
    EXPECT_EQ(stell(&s), 1) << "a refused push-back moves nothing";
    EXPECT_EQ(sungetc(&s, 'x'), 0);
    EXPECT_EQ(stell(&s), 0);
    EXPECT_EQ(sgetc(&s), 'x');
    EXPECT_EQ(sgetc(&s), 'y');

    std::uint8_t out[4];
    stream w;
    s_init(&w, env.mem());
    swrite_string(&w, out, 4);
    EXPECT_EQ(sungetc(&w, 0), status_error) << "not a read stream";
}

TEST_F(Stream, StringWriteFillsThenFails) {
    std::uint8_t buf[5];
    stream s;
    s_init(&s, env.mem());
    swrite_string(&s, buf, 5);
    std::uint32_t n = 0;
    EXPECT_EQ(sputs(&s, u8("abc"), 3, &n), 0);
    EXPECT_EQ(stell(&s), 3) << "buffered bytes count";
    // Filling the buffer to its last byte still succeeds; the failure comes with the sixth byte,
    // when the full buffer has to be emptied and s_string_write_process returns an error.
    EXPECT_EQ(sputs(&s, u8("de"), 2, &n), 0);
    EXPECT_EQ(std::string(buf, buf + 5), "abcde");
    EXPECT_EQ(sputc(&s, 'f'), status_error);
    EXPECT_EQ(sputs(&s, u8("g"), 1, &n), status_error);
    // n reports the bytes accepted by this call, so a refused write leaves 0 rather than the 2
    // from the call before.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(stell(&s), 5);

    // Emptied with `last` (at close) a full string is a normal end.
    stream t;
    s_init(&t, env.mem());
    swrite_string(&t, buf, 2);
    EXPECT_EQ(sputs(&t, u8("zz"), 2, &n), 0);
    // The same process function returns end of data instead of an error when `last` is true.
    EXPECT_EQ(s_process_write_buf(&t, true), status_eod);

    // Seeking moves the write position within the string.
    stream u;
    s_init(&u, env.mem());
    swrite_string(&u, buf, 5);
    EXPECT_EQ(sputs(&u, u8("12345"), 5, &n), 0);
    // Seeking to 1 sets the write pointer to offset 0, one before the next byte to store, so '#'
    // replaces the '2' and the bytes after it stay.
    EXPECT_EQ(spseek(&u, 1), 0);
    EXPECT_EQ(sputc(&u, '#'), '#');
    EXPECT_EQ(std::string(buf, buf + 5), "1#345");
    EXPECT_EQ(spseek(&u, 6), status_error);
}

TEST_F(Stream, PositionOnlyStreamCountsEveryByte) {
    stream s;
    s_init(&s, env.mem());
    swrite_position_only(&s);
    // More than two fills of the shared 4096-byte buffer (2 * 4096 + 1815), so the count has to
    // survive the buffer being emptied.
    const bytes big(10007, 'x');
    std::uint32_t n = 0;
    EXPECT_EQ(sputs(&s, big.data(), static_cast<std::uint32_t>(big.size()), &n), 0);
    EXPECT_EQ(n, big.size());
    for (int i = 0; i < 123; ++i) EXPECT_EQ(sputc(&s, 'y'), 'y');
    EXPECT_EQ(stell(&s), 10007 + 123);
}

TEST_F(Stream, PositionOnlyStreamSkipsAmongWrites) {
    stream s;
    s_init(&s, env.mem());
    swrite_position_only(&s);
    std::uint32_t n = 0;
    EXPECT_EQ(sputs(&s, u8("abc"), 3, &n), 0);
    // The skip adds to the base position and leaves the three buffered bytes alone: 3 + 5000 gives
    // 5003.
    EXPECT_TRUE(swrite_position_skip(&s, 5000));
    EXPECT_EQ(stell(&s), 5003);
    const bytes big(5000, 'x');   // past the buffer: the count goes on from the skip
    EXPECT_EQ(sputs(&s, big.data(), static_cast<std::uint32_t>(big.size()), &n), 0);
    EXPECT_EQ(sputc(&s, 'y'), 'y');
    // 5003 + 5000 + 1: bytes written after the skip are counted on top of it.
    EXPECT_EQ(stell(&s), 10004);
    EXPECT_FALSE(swrite_position_skip(&s, -1));
    EXPECT_EQ(stell(&s), 10004);

    // Any other stream refuses, and its bytes and position stay.
    std::uint8_t buf[8] = {};
    stream t;
    s_init(&t, env.mem());
    swrite_string(&t, buf, sizeof buf);
    EXPECT_EQ(sputs(&t, u8("ab"), 2, &n), 0);
    // This is a write stream too, but its process function is not the count-only one, and that is
    // what swrite_position_skip checks.
    EXPECT_FALSE(swrite_position_skip(&t, 3));
    EXPECT_EQ(stell(&t), 2);
}

TEST_F(Stream, SkipOnSeekableAndSequentialStreams) {
    stream s;
    s_init(&s, env.mem());
    sread_string_reusable(&s, u8("abcdefghij"), 10);
    std::int64_t skipped = -1;
    EXPECT_EQ(spskip(&s, 3, &skipped), 0);
    EXPECT_EQ(skipped, 3);
    EXPECT_EQ(sgetc(&s), 'd');
    EXPECT_EQ(spskip(&s, -1, &skipped), status_error);
    // A refused skip also resets the count, so the 3 from the earlier call does not linger.
    EXPECT_EQ(skipped, 0);

    // A sequential source with a look-ahead filter above it: skipping keeps
    // count across refills and stops at end of data with what it skipped.
    const bytes data = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    bytes srcbuf(3);
    testing::trickle_source src;
    // The source buffer holds three bytes and the filters above have buffers of four and two, all
    // smaller than the ten bytes of data, so skipping has to cross refills.
    testing::trickle_init(&src, env.mem(), data, srcbuf, 2);
    testing::chain_stages chain(env.mem());
    testing::test_filter_state* la = testing::make_test_filter(env.mem(), testing::tf_xor, 0);
    la->look_ahead = 1;
    stream* held = chain.add(&src, la, 4, true);
    stream* top = chain.add(held, testing::make_test_filter(env.mem(), testing::tf_xor, 0), 2, true);
    // Keeps the top stream open when it meets the end, since its position is still read
    // afterwards.
    top->close_at_end = 0;
    EXPECT_EQ(spskip(top, 4, &skipped), 0);
    EXPECT_EQ(skipped, 4);
    EXPECT_EQ(sgetc(top), '4');
    EXPECT_EQ(spskip(top, 100, &skipped), status_eod);
    // Four bytes were skipped and one was read, so five of the ten were left to skip.
    EXPECT_EQ(skipped, 5);
    EXPECT_EQ(stell(top), 10);
}

TEST_F(Stream, FileNameIsCopiedAndFreedOnClose) {
    stream* s = s_alloc(env.mem(), "test stream");
    ASSERT_NE(s, nullptr);
    sread_string(s, u8("x"), 1);
    kq_const_string name;
    // A stream without a name answers with end of data and an empty name.
    EXPECT_EQ(sfilename(s, &name), status_eod);
    EXPECT_EQ(name.size, 0u);
    EXPECT_EQ(ssetfilename(s, u8("first"), 5), 0);
    // Setting a second, longer name replaces the first.
    EXPECT_EQ(ssetfilename(s, u8("a/longer/name"), 13), 0);
    EXPECT_EQ(sfilename(s, &name), 0);
    EXPECT_EQ(std::string(name.data, name.data + name.size), "a/longer/name");
    // The size leaves out the NUL, so this index lies just past the name but within its storage.
    EXPECT_EQ(name.data[name.size], 0) << "kept with its NUL";
    EXPECT_EQ(sclose(s), 0);
    EXPECT_FALSE(s_is_valid(s));
    EXPECT_EQ(s->end_status, status_eod);
    EXPECT_EQ(sfilename(s, &name), status_eod);
    // sclose leaves the stream object itself allocated, which is why its fields can still be read
    // above and why it is freed here.
    kq_free_object(env.mem(), s, "test stream");
}

TEST_F(Stream, CloseReleasesAndFreesTheFilterState) {
    testing::filter_log log;
    // The log lives outside the filter state, so it can still be read once closing has freed that
    // state.
    testing::test_filter_state* st = testing::make_test_filter(env.mem(), testing::tf_xor, 0, &log);
    std::uint8_t srcbytes[] = {1, 2, 3};
    stream src;
    s_init(&src, env.mem());
    sread_string(&src, srcbytes, 3);
    stream* s = s_alloc(env.mem(), "test filter stream");
    bytes buf(8);
    ASSERT_EQ(s_init_read_filter(s, st, buf.data(), 8, &src), 0);
    EXPECT_EQ(sclose(s), 0);
    EXPECT_EQ(log.releases, 1);
    // After the close the state pointer refers to the stream itself and no longer to the freed
    // filter state.
    EXPECT_EQ(s->state, static_cast<stream_state*>(s));
    EXPECT_TRUE(s_is_valid(&src)) << "close_target not set: the source stays open";
    EXPECT_EQ(sclose(s), 0) << "closing again is harmless";
    // The second close finds no filter left, so the release count stays at 1.
    EXPECT_EQ(log.releases, 1);
    kq_free_object(env.mem(), s, "test filter stream");
}

TEST_F(Stream, InitFilterRefusesABufferBelowTheClassMinimum) {
    testing::test_filter_state* st = testing::make_test_filter(env.mem(), testing::tf_swap);
    stream s;
    s_init(&s, env.mem());
    std::uint8_t buf[1];
    EXPECT_EQ(s_init_filter(&s, st, buf, 1, nullptr), status_error);
    // A refused initialisation does not take over the filter state, so the caller still has to
    // free it; after a successful one, closing the stream does that.
    kq_free_object(env.mem(), st, "test filter");
}

// ---- Lines -----------------------------------------------------------------------

// Reads every line of `s` with a growable buffer.
std::vector<std::string> read_lines(stream* s, kq_memory_t* mem, int* final_status) {
    std::vector<std::string> lines;
    // Starts with no storage; sreadline allocates and enlarges it through `mem`, and the same
    // buffer serves every line.
    stream_string buf{nullptr, 0};
    // Kept outside the loop because it carries a CR that still waits for a possible LF from one
    // call to the next.
    bool in_eol = false;
    for (;;) {
        std::uint32_t count = 0;
        const int status = sreadline(s, nullptr, nullptr, nullptr, &buf, mem, &count, &in_eol);
        if (status < 0) {
            // Bytes read before the end without a line ending are marked, so a test can tell "c"
            // at the end of data from "c\n".
            if (count) lines.push_back(std::string(buf.data, buf.data + count) + "<unterminated>");
            *final_status = status;
            break;
        }
        EXPECT_EQ(status, 0);
        lines.emplace_back(buf.data, buf.data + count);
    }
    // The caller owns the grown buffer; the pointer stays null if nothing was ever allocated.
    if (buf.data) kq_free_string(mem, buf.data, buf.size, "sreadline(buffer)");
    return lines;
}

TEST_F(Stream, LineEndsCrLfAndCrLfSplitAcrossRefills) {
    // In "a\n\rb\r\r\nc" LF followed by CR is two line ends, so an empty line follows "a"; the CR
    // after "b" ends it, the next CR LF pair ends one empty line, and "c" is left without an
    // ending. A CR as the very last byte ends its line and adds no empty one.
    struct line_case {
        const char* text;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\nb\n", {"a", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\n\rb\r\r\nc", {"a", "", "b", "", "c<unterminated>"}},
        {"\r\n\r\n", {"", ""}},
        {"tail\r", {"tail"}},
        {"a very long line that outgrows the first buffer more than once\r\nx\n",
         {"a very long line that outgrows the first buffer more than once", "x"}},
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        const bytes data(text.begin(), text.end());
        // One byte per refill through a one-byte-buffer filter: every CR LF
        // is split across refills.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{64}}) {
            SCOPED_TRACE(::testing::Message() << '"' << text << "\" in chunks of " << chunk);
            bytes srcbuf(chunk);
            testing::trickle_source src;
            testing::trickle_init(&src, env.mem(), data, srcbuf, chunk);
            testing::chain_stages chain(env.mem());
            stream* top = chain.add(&src, testing::make_test_filter(env.mem(), testing::tf_xor, 0), 1, true);
            int status = 0;
            EXPECT_EQ(read_lines(top, env.mem(), &status), c.lines);
            EXPECT_EQ(status, status_eod);
        }
    }
}

TEST_F(Stream, LineIntoAFixedBufferStopsWhenFull) {
    stream s;
    s_init(&s, env.mem());
    sread_string_reusable(&s, u8("abcdef\nz\n"), 9);
    std::uint8_t fixed[4];
    stream_string buf{fixed, 4};
    std::uint32_t count = 0;
    bool in_eol = false;
    // Without a memory manager the buffer cannot grow, so the call returns 1 once four bytes are
    // stored, which is neither a finished line nor an error.
    EXPECT_EQ(sreadline(&s, nullptr, nullptr, nullptr, &buf, nullptr, &count, &in_eol), 1);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(fixed, fixed + 4), "abcd");
    EXPECT_EQ(stell(&s), 4) << "the byte that did not fit is kept";
    // The count is also the offset at which reading continues, so clearing it lets the rest of the
    // line overwrite the bytes already taken.
    count = 0;
    EXPECT_EQ(sreadline(&s, nullptr, nullptr, nullptr, &buf, nullptr, &count, &in_eol), 0);
    EXPECT_EQ(std::string(fixed, fixed + count), "ef");
}

TEST_F(Stream, PendingCrAtTheStartOfACall) {
    struct pending_case {
        const char* text;
        int next;   // the byte read after the call, or a status
    } cases[] = {
        {"\nq", 'q'},   // the LF completes the CR
        {"q", 'q'},     // anything else is pushed back
        {"", status_eod},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        stream s;
        s_init(&s, env.mem());
        sread_string_reusable(&s, u8(c.text), static_cast<std::uint32_t>(std::string(c.text).size()));
        std::uint8_t fixed[8];
        stream_string buf{fixed, 8};
        std::uint32_t count = 0;
        // Stands for an earlier call that stopped right after a CR: the line is already complete,
        // and all that is left is to see whether an LF follows.
        bool in_eol = true;
        // Returns 0 in all three cases, even at the end of data, because the line had already
        // ended; the end shows up in the next read.
        EXPECT_EQ(sreadline(&s, nullptr, nullptr, nullptr, &buf, nullptr, &count, &in_eol), 0);
        EXPECT_FALSE(in_eol);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(sgetc(&s), c.next);
    }
}

TEST_F(Stream, LinePromptIsWrittenOnlyAtTheStart) {
    stream in;
    s_init(&in, env.mem());
    sread_string_reusable(&in, u8("ok\n"), 3);
    std::uint8_t outbuf[16];
    stream out;
    s_init(&out, env.mem());
    swrite_string(&out, outbuf, 16);
    std::uint8_t fixed[8];
    stream_string buf{fixed, 8};
    std::uint32_t count = 0;
    bool in_eol = false;
    EXPECT_EQ(sreadline(&in, &out, nullptr, "> ", &buf, nullptr, &count, &in_eol), 0);
    EXPECT_EQ(std::string(outbuf, outbuf + stell(&out)), "> ");
    // A count above zero on entry means that part of the line is already in the buffer, which is
    // how sreadline knows not to prompt again.
    std::uint32_t resumed = 2;   // a continued line gets no prompt
    sread_string_reusable(&in, u8("k\n"), 2);
    EXPECT_EQ(sreadline(&in, &out, nullptr, "> ", &buf, nullptr, &resumed, &in_eol), 0);
    // Still the two characters of the first prompt.
    EXPECT_EQ(stell(&out), 2);
}

}  // namespace
}  // namespace corvane
