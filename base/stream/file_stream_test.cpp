// File streams and the stdio-like interface over operating-system files:
// opening messages, seek/tell/rewind, sub-files, terminals, writing,
// appending and switching direction.
#include "base/stream/file_stream.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Exercises file streams on real files in a temporary directory, both through sfopen and through
// the generic file_open_stream. The fixture starts the I/O devices, writes a 5000-byte patterned
// file and removes the directory afterwards. Tests compare what a stream delivers with the data
// vector, or read the file back with slurp once the stream is closed, since written bytes may wait
// in the buffer until then. Streams from open_os end with release, those from sfopen with sfclose.
class FileStreamTest : public corvane::testing::env_fixture {
protected:
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        char tmpl[] = "/tmp/corvane-fstream-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // 5000 bytes span more than two default buffers of 2048. The i / 251 term stops the
        // pattern repeating every 256 bytes: byte 0 is 0, byte 256 is 1 and byte 2048 is 8, so
        // data from a wrong offset shows up.
        for (int i = 0; i < 5000; ++i) data.push_back(uint8_t(i * 7 + i / 251));
        path = dir + "/data.bin";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    }
    void TearDown() override {
        kq_iodev_finit(env.mem());
        fs::remove_all(dir);
        // Comes last because stopping the devices still uses env.mem().
        env_fixture::TearDown();
    }
    std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // A stream opened through the "%os%" device with the generic opening.
    stream* open_os(const std::string& name, const char* access, uint32_t bufsize = 0) {
        stream* s = nullptr;
        // The null device and null fopen make file_open_stream fall back to the default device and
        // its own fopen. A bufsize of 0 selects the default size.
        const int code = file_open_stream(name.data(), uint32_t(name.size()), access, bufsize, &s, nullptr,
                                          nullptr, env.mem());
        EXPECT_EQ(code, 0);
        return s;
    }
    void release(stream* s) {
        // Closing frees the buffer but not the record, which is freed on the next line. Checking
        // the result also catches bytes that could not be written at close.
        EXPECT_EQ(sclose(s), 0);
        kq_free_object(env.mem(), s, "test");
    }

    std::string dir, path;
    std::vector<uint8_t> data;
};

TEST_F(FileStreamTest, OpenFailuresAndTheirMessages) {
    EXPECT_EQ(sfopen("%rom%", "r", env.mem()), nullptr);
    EXPECT_EQ(env.take_err(), "sfopen: not allowed with %device only.\n");
    EXPECT_EQ(sfopen("%nodevice%x", "r", env.mem()), nullptr);
    EXPECT_EQ(env.take_err(), "sfopen: kq_parse_file_name failed.\n");
    EXPECT_EQ(sfopen((dir + "/missing").c_str(), "r", env.mem()), nullptr);
    EXPECT_EQ(sfopen("%rom%missing", "r", env.mem()), nullptr);
    EXPECT_EQ(env.take_err(), "");  // open failures are silent

    // A name that does not fit the buffer.
    stream* s = nullptr;
    EXPECT_EQ(file_open_stream("0123456789abcdef", 16, "r", 16, &s, nullptr, nullptr, env.mem()),
              kq_error_limitcheck);
    // The output pointer is written only on success, so it keeps its initial null.
    EXPECT_EQ(s, nullptr);
}

TEST_F(FileStreamTest, WholeFileIdiomAndSeeks) {
    for (const std::string& name : {path, "%os%" + path}) {
        SCOPED_TRACE(name);
        stream* s = sfopen(name.c_str(), "rb", env.mem());
        ASSERT_NE(s, nullptr);
        kq_const_string fname{};
        ASSERT_EQ(sfilename(s, &fname), 0);
        // The stored name is the full text given to sfopen, device prefix included.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(fname.data), fname.size), name);
        EXPECT_EQ(sfseek(s, 0, 2), 0);
        EXPECT_EQ(sftell(s), 5000);
        EXPECT_EQ(srewind(s), 0);
        EXPECT_EQ(sftell(s), 0);
        std::vector<uint8_t> buf(5000);
        EXPECT_EQ(sfread(buf.data(), 1, buf.size(), s), 5000u);
        EXPECT_TRUE(buf == data);
        // Back into the buffer and out of it again.
        for (int64_t pos : {4999, 10, 2047, 2048, 4096}) {
            ASSERT_EQ(sfseek(s, pos, 0), 0);
            EXPECT_EQ(sfgetc(s), data[size_t(pos)]) << pos;
        }
        EXPECT_EQ(sfseek(s, -2, 2), 0);  // from the end
        EXPECT_EQ(sftell(s), 4998);
        // Two bytes are left at 4998, so a request for ten 2-byte items delivers one.
        EXPECT_EQ(sfread(buf.data(), 2, 10, s), 1u);  // whole items only
        EXPECT_EQ(sfgetc(s), -1);
        EXPECT_EQ(sfeof(s), -1);
        EXPECT_EQ(sferror(s), 0);
        EXPECT_EQ(sfclose(s), 0);
    }
}

// Reading past the end, then seeking to the end and rewinding: an sfopen
// stream stays open at its end and both work; a stream that closed itself at
// its end of data refuses them cleanly.
TEST_F(FileStreamTest, SeekAndRewindAfterReadingPastTheEnd) {
    std::vector<uint8_t> buf(6000);
    stream* s = sfopen(path.c_str(), "r", env.mem());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sfread(buf.data(), 1, buf.size(), s), 5000u);
    EXPECT_EQ(sfgetc(s), -1);
    EXPECT_EQ(sfeof(s), -1);
    // No bytes are available here, which savailable reports as -1. sfseek counts that as zero and
    // stays at 5000.
    EXPECT_EQ(sfseek(s, 0, 2), 0);
    EXPECT_EQ(sftell(s), 5000);
    EXPECT_EQ(srewind(s), 0);
    EXPECT_EQ(sftell(s), 0);
    EXPECT_EQ(sfread(buf.data(), 1, buf.size(), s), 5000u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
    EXPECT_EQ(sfclose(s), 0);

    for (const bool through_sfopen : {true, false}) {
        SCOPED_TRACE(through_sfopen);
        s = through_sfopen ? sfopen(path.c_str(), "r", env.mem()) : open_os(path, "r");
        ASSERT_NE(s, nullptr);
        // sfopen clears this flag, so it is set by hand to make both kinds of stream close
        // themselves at the end.
        s->close_at_end = 1;
        while (sfgetc(s) >= 0) {
        }
        EXPECT_FALSE(s_is_valid(s));  // closed itself
        int64_t avail = 0;
        EXPECT_EQ(savailable(s, &avail), status_error);
        EXPECT_EQ(sfseek(s, 0, 2), -1);
        EXPECT_EQ(srewind(s), -1);
        EXPECT_EQ(sfseek(s, 10, 0), -1);
        // spseek is called directly here, without the s_is_valid check that sfseek makes first.
        EXPECT_LT(spseek(s, 0), 0);
        EXPECT_EQ(sfgetc(s), -1);
        // The buffer went when the stream closed itself; this call still has the record to free.
        EXPECT_EQ(sfclose(s), 0);
    }
}

TEST_F(FileStreamTest, SubFileEndsExactlyAtItsLimit) {
    stream* s = sfopen(path.c_str(), "r", env.mem());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(sread_subfile(s, 100, 50), 0);
    EXPECT_EQ(sread_subfile(s, 0, 10), status_error);  // one limit at a time
    // The stream stood at 0, outside bytes 100 to 149, so setting the limit moved it to 100, which
    // now counts as position 0.
    EXPECT_EQ(sftell(s), 0);
    std::vector<uint8_t> buf(200);
    uint32_t n = 0;
    // The request for 200 is cut to the 50 bytes inside the limit, and the end is reported in the
    // same call.
    EXPECT_EQ(sgets(s, buf.data(), 200, &n), status_eod);
    EXPECT_EQ(n, 50u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 50, data.begin() + 100));
    sfclose(s);

    s = sfopen(path.c_str(), "r", env.mem());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(sread_subfile(s, 1000, 3000), 0);
    // The last byte of the sub-file is 2999, which is byte 1000 + 2999 = 3999 of the file.
    ASSERT_EQ(spseek(s, 2999), 0);
    EXPECT_EQ(sfgetc(s), data[3999]);
    EXPECT_EQ(sfgetc(s), -1);  // the limit, though the file goes on
    sfclose(s);

    s = sfopen(path.c_str(), "r", env.mem());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(sread_subfile(s, 10, 20), 0);
    // Position 20 would be the end of this sub-file; 21 lies past it and is refused. Position 5
    // then maps to byte 15.
    EXPECT_EQ(spseek(s, 21), status_error);
    ASSERT_EQ(spseek(s, 5), 0);
    EXPECT_EQ(sfgetc(s), data[15]);
    sfclose(s);
}

TEST_F(FileStreamTest, CharacterDevicesAreReadAByteAtATime) {
    stream* s = sfopen("/dev/null", "r", env.mem());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->buffer_size, 1u);
    EXPECT_EQ(sfgetc(s), -1);
    sfclose(s);
    s = sfopen(path.c_str(), "r", env.mem());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->buffer_size, file_default_buffer_size);
    sfclose(s);
}

TEST_F(FileStreamTest, UnseekableStreamsAcceptOnlyTheirPosition) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    // With the writing end closed, the reader meets the end of file after "abc" instead of waiting
    // for more.
    close(fds[1]);
    std::FILE* f = fdopen(fds[0], "r");
    uint8_t buf[16];
    // The record and buffer live on the stack, so the stream is built directly with sread_file and
    // nothing here is freed through env.mem().
    stream s{};
    s_init(&s, env.mem());
    sread_file(&s, f, buf, sizeof buf);
    EXPECT_EQ(s.modes, s_mode_read);
    EXPECT_EQ(sfgetc(&s), 'a');
    EXPECT_EQ(sfseek(&s, 0, 1), 0);
    // After one byte the position is 1, so moving to 1 succeeds and moving to 0 fails. The refused
    // seek consumes nothing, as the following 'b' shows.
    EXPECT_EQ(sfseek(&s, 1, 0), 0);
    EXPECT_EQ(sfseek(&s, 0, 0), -1);
    EXPECT_EQ(sfgetc(&s), 'b');
    s.close_at_end = 0;
    EXPECT_EQ(sclose(&s), 0);  // closes the file
}

TEST_F(FileStreamTest, WritingSeekingAppendingAndSwitching) {
    const std::string out = dir + "/out.txt";
    stream* s = open_os(out, "w+", 64);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->modes, s_mode_write | s_mode_seek);
    // The '+' adds reading to file_modes only; modes above still shows the current direction.
    EXPECT_EQ(s->file_modes, uint32_t(s_mode_read | s_mode_write | s_mode_seek));
    uint32_t n = 0;
    ASSERT_EQ(sputs(s, reinterpret_cast<const uint8_t*>("abcdef"), 6, &n), 0);
    EXPECT_EQ(stell(s), 6);
    // Seeking first flushes "abcdef", then puts the FILE at 2, so "XY" replaces "cd".
    ASSERT_EQ(spseek(s, 2), 0);
    ASSERT_EQ(sputs(s, reinterpret_cast<const uint8_t*>("XY"), 2, &n), 0);
    // Turn the stream round and read what is in the file.
    ASSERT_EQ(sswitch(s, false), 0);
    EXPECT_TRUE(s_is_reading(s));
    ASSERT_EQ(spseek(s, 0), 0);
    uint8_t back[8] = {};
    EXPECT_EQ(sfread(back, 1, 6, s), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 6), "abXYef");
    release(s);
    EXPECT_EQ(slurp(out), "abXYef");

    // Appending starts at the end of the file.
    s = open_os(out, "a");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->modes, s_mode_write | s_mode_append);
    EXPECT_EQ(stell(s), 6);
    ASSERT_EQ(sputs(s, reinterpret_cast<const uint8_t*>("!"), 1, &n), 0);
    release(s);
    EXPECT_EQ(slurp(out), "abXYef!");

    // A read-only file cannot be switched to writing.
    s = open_os(out, "r");
    ASSERT_NE(s, nullptr);
    // The refused switch leaves the stream intact, so release can still close it normally.
    EXPECT_EQ(sswitch(s, true), status_error);
    release(s);
}

}  // namespace
}  // namespace corvane
