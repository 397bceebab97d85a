// I/O devices: the table, "%device%name" parsing, the pipe device's trust
// rule, error numbers, enumeration across devices and device parameters.
#include "base/stream/iodev.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/param/c_param_list.h"
#include "base/stream/file_stream.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Exercises the device table and the file-name functions against a real table that is built before
// a test body runs and released after it. Tests pick devices by table index through dev(): 0 is
// "%os%", 1 "%pipe%", 2 "%rom%", 3 "%stdin%", 4 "%stdout%" and 5 "%stderr%". Most checks call the
// parsing functions or a device's procs directly and compare error codes, while the pipe, stream
// and enumeration tests also work on temporary files. The table has to go before the base fixture
// is torn down, because it is released through that fixture's memory.
class IodevTest : public corvane::testing::env_fixture {
protected:
    void SetUp() override { ASSERT_EQ(kq_iodev_init(env.mem()), 0); }
    void TearDown() override {
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }
    kx_io_device* dev(int i) { return kq_getiodevice(env.mem(), i); }
};

TEST_F(IodevTest, TableHoldsTheSixDevicesInOrder) {
    const char* names[] = {"%os%", "%pipe%", "%rom%", "%stdin%", "%stdout%", "%stderr%"};
    for (int i = 0; i < 6; ++i) {
        ASSERT_NE(dev(i), nullptr);
        EXPECT_STREQ(dev(i)->dname, names[i]);
        EXPECT_NE(dev(i), kx_io_device_table[i]);  // a writable copy
    }
    // The indexes just outside 0-5 give null on both sides instead of reading past the array.
    EXPECT_EQ(dev(-1), nullptr);
    EXPECT_EQ(dev(6), nullptr);
    EXPECT_STREQ(dev(0)->dtype, "FileSystem");
    EXPECT_STREQ(dev(1)->dtype, "Special");
}

// One name with its expected parse; device and fname count only when code is 0.
struct parse_case {
    const char* name;
    int code;
    int device;         // table index, -1 for none
    const char* fname;  // file part, or none
};

TEST_F(IodevTest, ParsingDevicePrefixes) {
    // "%romx%y" shows that a device name must match as a whole, not merely begin with "%rom".
    // "plain/name" parses with no device at all, since the default is filled in later, by
    // kq_terminate_file_name.
    const parse_case cases[] = {
        {"%rom%", 0, 2, nullptr},
        {"%rom", 0, 2, nullptr},               // the closing sign may be left out
        {"%rom%fonts/a.ttf", 0, 2, "fonts/a.ttf"},
        {"%os%/tmp/x", 0, 0, "/tmp/x"},
        {"plain/name", 0, -1, "plain/name"},
        {"%romx%y", kq_error_undefinedfilename, 0, nullptr},
        {"%nodevice%x", kq_error_undefinedfilename, 0, nullptr},
        {"%", kq_error_undefinedfilename, 0, nullptr},
        {"", kq_error_undefinedfilename, 0, nullptr},
        {"%stdout%", 0, 4, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kq_parsed_file_name pfn{};
        const int code = kq_parse_file_name(&pfn, c.name, uint32_t(std::strlen(c.name)), env.mem());
        EXPECT_EQ(code, c.code);
        // A failed parse promises nothing about pfn, so the device column of those rows is a
        // filler.
        if (code != 0) continue;
        EXPECT_EQ(pfn.iodev, c.device < 0 ? nullptr : dev(c.device));
        if (c.fname) {
            ASSERT_NE(pfn.fname, nullptr);
            // The file part is compared by length because parsing alone does not terminate it.
            EXPECT_EQ(std::string(pfn.fname, pfn.len), c.fname);
        } else {
            EXPECT_EQ(pfn.fname, nullptr);
            EXPECT_EQ(pfn.len, 0u);
        }
    }
    // A lone "%" must match no device, even though the closing sign may be left out.
    EXPECT_EQ(kq_findiodevice(env.mem(), "%", 1), nullptr);
    EXPECT_EQ(kq_findiodevice(env.mem(), "%rom%", 5), dev(2));
    EXPECT_EQ(kq_findiodevice(env.mem(), "%rom", 4), dev(2));

    // A terminated copy belongs to the caller until freed.
    kq_parsed_file_name pfn{};
    ASSERT_EQ(kq_parse_real_file_name(&pfn, "abc", 3, env.mem(), "test"), 0);
    EXPECT_EQ(pfn.iodev, dev(0));
    EXPECT_STREQ(pfn.fname, "abc");
    // Three characters plus the NUL, which len counts once the name is terminated.
    EXPECT_EQ(pfn.len, 4u);
    kq_free_file_name(&pfn, "test");
    // The bare "%rom%" passes kq_parse_file_name above, but this function requires a file part.
    EXPECT_EQ(kq_parse_real_file_name(&pfn, "%rom%", 5, env.mem(), "test"), kq_error_undefinedfilename);
}

// Names from job data never start a command; only command-line names do.
TEST_F(IodevTest, PipeIsReachableOnlyFromTheCommandLine) {
    char tmpl[] = "/tmp/corvane-pipe-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The marker file would be created by the command itself, so its absence later shows that
    // nothing ran.
    const std::string marker = std::string(tmpl) + "/ran";
    const std::string name = "%pipe%touch " + marker;

    kq_parsed_file_name pfn{};
    EXPECT_EQ(kq_parse_file_name(&pfn, name.data(), uint32_t(name.size()), env.mem()),
              kq_error_invalidfileaccess);
    // Leaving out the closing sign does not get around the refusal.
    EXPECT_EQ(kq_parse_file_name(&pfn, "%pipe", 5, env.mem()), kq_error_invalidfileaccess);
    EXPECT_EQ(kq_findiodevice(env.mem(), "%pipe%", 6), nullptr);
    EXPECT_EQ(kq_enumerate_files_init("%pipe%*", 7, env.mem()), nullptr);
    // The data-facing open reports a bad name and runs nothing.
    EXPECT_EQ(sfopen(name.c_str(), "r", env.mem()), nullptr);
    EXPECT_EQ(sfopen(name.c_str(), "w", env.mem()), nullptr);
    // Two identical lines, one for each of the two sfopen calls.
    EXPECT_EQ(env.take_err(), "sfopen: kq_parse_file_name failed.\nsfopen: kq_parse_file_name failed.\n");
    EXPECT_FALSE(fs::exists(marker));

    // The command-line entry point reaches the device, and the command runs.
    EXPECT_EQ(kq_findiodevice_command_line(env.mem(), "%pipe%", 6), dev(1));
    const std::string out = std::string(tmpl) + "/out";
    const std::string cmd = "%pipe%cat > " + out;
    ASSERT_EQ(kq_parse_file_name_command_line(&pfn, cmd.data(), uint32_t(cmd.size()), env.mem()), 0);
    ASSERT_EQ(pfn.iodev, dev(1));
    // procs.fopen takes a plain C string, so the command has to be terminated first; this also
    // makes a copy that must be freed.
    ASSERT_EQ(kq_terminate_file_name(&pfn, env.mem(), "test"), 0);
    std::FILE* f = nullptr;
    // A pipe runs one way, so an access asking for both reading and writing is refused before the
    // real open.
    EXPECT_EQ(pfn.iodev->procs.fopen(pfn.iodev, pfn.fname, "w+", &f, nullptr, 0), kq_error_invalidfileaccess);
    ASSERT_EQ(pfn.iodev->procs.fopen(pfn.iodev, pfn.fname, "w", &f, nullptr, 0), 0);
    std::fputs("through the pipe", f);
    // The output file is read straight after this, so the close has to wait until cat has
    // finished.
    EXPECT_EQ(pfn.iodev->procs.fclose(pfn.iodev, f), 0);
    kq_free_file_name(&pfn, "test");
    std::ifstream in(out);
    std::string got;
    std::getline(in, got);
    EXPECT_EQ(got, "through the pipe");

    // A command that fails loses the output: closing says so.
    const std::string failing = "%pipe%cat > /dev/null; exit 3";
    ASSERT_EQ(kq_parse_file_name_command_line(&pfn, failing.data(), uint32_t(failing.size()), env.mem()), 0);
    ASSERT_EQ(kq_terminate_file_name(&pfn, env.mem(), "test"), 0);
    ASSERT_EQ(pfn.iodev->procs.fopen(pfn.iodev, pfn.fname, "w", &f, nullptr, 0), 0);
    std::fputs("lost", f);
    EXPECT_EQ(pfn.iodev->procs.fclose(pfn.iodev, f), kq_error_ioerror);
    kq_free_file_name(&pfn, "test");
    fs::remove_all(tmpl);
}

// The rows with EISDIR and 0 cover the fallback: a number without a mapping of its own becomes
// ioerror.
TEST_F(IodevTest, ErrnoValuesMapToCodes) {
    const struct {
        int eno;
        int code;
    } cases[] = {
        {ENOENT, kq_error_undefinedfilename}, {ENAMETOOLONG, kq_error_undefinedfilename},
        {EACCES, kq_error_invalidfileaccess}, {ENFILE, kq_error_limitcheck},
        {EMFILE, kq_error_limitcheck},        {EIO, kq_error_ioerror},
        {EISDIR, kq_error_ioerror},           {0, kq_error_ioerror},
    };
    for (const auto& c : cases) EXPECT_EQ(kq_fopen_errno_to_code(c.eno), c.code) << c.eno;

    // Through the "%os%" device.
    std::FILE* f = nullptr;
    // The missing directory makes the C library fail with ENOENT, which must come back as the
    // mapped code with f left null.
    EXPECT_EQ(dev(0)->procs.fopen(dev(0), "/nonexistent-dir/x", "r", &f, nullptr, 0),
              kq_error_undefinedfilename);
    EXPECT_EQ(f, nullptr);
}

// The refusal differs by operation: opening and deleting give invalidfileaccess, a status query
// undefinedfilename, closing ioerror, and enumeration a null enumerator.
TEST_F(IodevTest, DefaultsRefuseWhatADeviceCannotDo) {
    kx_io_device* out = dev(4);
    std::FILE* f = nullptr;
    struct stat st;
    EXPECT_EQ(out->procs.fopen(out, "x", "w", &f, nullptr, 0), kq_error_invalidfileaccess);
    EXPECT_EQ(out->procs.delete_file(out, "x"), kq_error_invalidfileaccess);
    EXPECT_EQ(out->procs.file_status(out, "x", &st), kq_error_undefinedfilename);
    EXPECT_EQ(out->procs.fclose(out, nullptr), kq_error_ioerror);
    EXPECT_EQ(out->procs.enumerate_files(out, "*", 1, env.mem()), nullptr);
    stream* s = nullptr;
    // The reverse case: a file system has files but cannot be opened as a device.
    EXPECT_EQ(dev(0)->procs.open_device(dev(0), "r", &s, env.mem()), kq_error_invalidfileaccess);
    // The device's null enumerator must surface as a null result here too.
    EXPECT_EQ(kq_enumerate_files_init("%stdout%*", 9, env.mem()), nullptr);
}

TEST_F(IodevTest, StandardStreamsCheckTheirAccess) {
    stream* s = nullptr;
    // The access string has to match exactly, so even "wb" is refused for standard output.
    EXPECT_EQ(dev(4)->procs.open_device(dev(4), "a", &s, env.mem()), kq_error_invalidfileaccess);
    EXPECT_EQ(dev(4)->procs.open_device(dev(4), "wb", &s, env.mem()), kq_error_invalidfileaccess);
    EXPECT_EQ(dev(3)->procs.open_device(dev(3), "w", &s, env.mem()), kq_error_invalidfileaccess);
    // None of the refused opens may have stored a stream.
    EXPECT_EQ(s, nullptr);

    // Standard output as a write stream: never seekable, and closing it
    // writes out what is buffered but leaves the file open.
    char tmpl[] = "/tmp/corvane-stdout-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // "w+" lets the test read back through the same FILE what the stream wrote.
    std::FILE* file = fdopen(fd, "w+");
    std::FILE* saved = env.ctx()->fstdout;
    // The context's fstdout is swapped before the open, so that the device picks up the temporary
    // file.
    env.ctx()->fstdout = file;
    ASSERT_EQ(dev(4)->procs.open_device(dev(4), "w", &s, env.mem()), 0);
    uint32_t n = 0;
    EXPECT_EQ(sputs(s, reinterpret_cast<const uint8_t*>("hello"), 5, &n), 0);
    EXPECT_EQ(sclose(s), 0);
    // sclose ends the stream but does not free the stream object, which is released separately.
    kq_free_object(env.mem(), s, "test");
    env.ctx()->fstdout = saved;
    // glibc's fputs returns 1 on success; the C standard promises just a nonnegative value.
    EXPECT_EQ(std::fputs(" again", file), 1);  // still open
    // C requires a repositioning call between writing and reading on an update stream.
    std::rewind(file);
    char buf[16] = {};
    // "hello" and " again" make 5 + 6 = 11 bytes; the zeroed last byte of buf keeps the text
    // terminated.
    EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, file), 11u);
    EXPECT_STREQ(buf, "hello again");
    std::fclose(file);
    unlink(tmpl);

    uint8_t b[8];
    stream w{};
    swrite_file(&w, stdout, b, sizeof b);
    // Comparing for equality, not testing a bit, shows that no further mode such as seeking is
    // set.
    EXPECT_EQ(w.modes, s_mode_write);  // the process's standard output
}

TEST_F(IodevTest, EnumerationCarriesThePrefixOfThePattern) {
    char tmpl[] = "/tmp/corvane-osenum-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    for (const char* f : {"a.txt", "b.txt", "c.dat"}) std::ofstream(std::string(tmpl) + "/" + f) << "x";
    // Collects the names into a set, so the order in which the directory is read does not matter.
    auto walk = [&](const std::string& pat) {
        std::set<std::string> out;
        kq_file_enum* e = kq_enumerate_files_init(pat.data(), uint32_t(pat.size()), env.mem());
        EXPECT_NE(e, nullptr);
        char buf[1100];
        // All ones ends the loop, and the enumerator is already freed by then, so walk must not
        // close it. The test of e is needed because EXPECT_NE does not stop a null from reaching
        // the loop.
        for (uint32_t n; e && (n = kq_enumerate_files_next(e, buf, sizeof buf)) != ~0u;) out.emplace(buf, n);
        return out;
    };
    const std::string d = tmpl;
    EXPECT_EQ(walk("%os%" + d + "/*.txt"), (std::set<std::string>{"%os%" + d + "/a.txt", "%os%" + d + "/b.txt"}));
    EXPECT_EQ(walk(d + "/*.txt"), (std::set<std::string>{d + "/a.txt", d + "/b.txt"}));
    EXPECT_EQ(kq_enumerate_files_init("%os%", 4, env.mem()), nullptr);  // no file part

    // A buffer shorter than the device name: reported as an overflow.
    const std::string pat = "%os%" + d + "/*";
    kq_file_enum* e = kq_enumerate_files_init(pat.data(), uint32_t(pat.size()), env.mem());
    ASSERT_NE(e, nullptr);
    char tiny[3];
    // The prefix "%os%" alone takes 4 bytes, more than the 3 offered, so the result exceeds
    // maxlen.
    EXPECT_EQ(kq_enumerate_files_next(e, tiny, sizeof tiny), 4u);
    // The end was not reached, so the enumerator is still alive and has to be closed by hand.
    kq_enumerate_files_close(e);
    fs::remove_all(tmpl);
}

TEST_F(IodevTest, DeviceParameters) {
    kq_c_param_list list;
    kq_c_param_list_write(&list, env.mem());
    ASSERT_EQ(kq_getdevparams(dev(0), &list), 0);
    // The same list is written first and must be switched to reading before its values can be
    // fetched.
    kq_c_param_list_read(&list);
    kq_param_string type{};
    ASSERT_EQ(param_read_name(&list, "Type", &type), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(type.data), type.size), "FileSystem");
    int64_t free_blocks = 0, logical = 0;
    int block_size = 0, order = 0;
    // The starting values are the opposite of those expected, so a read that stores nothing is
    // caught.
    bool writeable = false, removable = true;
    EXPECT_EQ(param_read_long(&list, "Free", &free_blocks), 0);
    EXPECT_EQ(param_read_long(&list, "LogicalSize", &logical), 0);
    EXPECT_EQ(param_read_int(&list, "BlockSize", &block_size), 0);
    EXPECT_EQ(param_read_int(&list, "SearchOrder", &order), 0);
    EXPECT_EQ(param_read_bool(&list, "Writeable", &writeable), 0);
    EXPECT_EQ(param_read_bool(&list, "Removable", &removable), 0);
    EXPECT_EQ(free_blocks, 1464843);
    EXPECT_EQ(logical, 1953125);
    EXPECT_EQ(block_size, 1024);
    EXPECT_EQ(order, 2);
    EXPECT_TRUE(writeable);
    EXPECT_FALSE(removable);
    // The list is released before it is set up again for the second device.
    kq_c_param_list_release(&list);

    // Other devices report only their type.
    kq_c_param_list_write(&list, env.mem());
    ASSERT_EQ(kq_getdevparams(dev(2), &list), 0);
    kq_c_param_list_read(&list);
    // A result of 1 means the parameter is not in the list, as opposed to 0 for found.
    EXPECT_EQ(param_read_long(&list, "Free", &free_blocks), 1);
    ASSERT_EQ(param_read_name(&list, "Type", &type), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(type.data), type.size), "FileSystem");
    kq_c_param_list_release(&list);
}

}  // namespace
}  // namespace corvane
