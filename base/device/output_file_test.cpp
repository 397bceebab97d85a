/*
 * Exercises output file names end to end: a name is parsed, opened on a small raster device,
 * written, closed, and the result is read back from disk. A fixture gives the tests a temporary
 * directory, a fresh device copy and the I/O device table, which must exist before a name is
 * parsed. Parsing tests go through the fixture's helper, which keeps the name alive while the
 * parsed record points into it. The remaining tests call open and close with the same name, since
 * close works out from that name how the file has to be closed.
 */
#include "base/device/output_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/device/device_mgmt_test_support.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Never written to; SetUp copies it into `dev`, so a changed PageCount doesn't carry over into the
// next test.
const testing::test_raster_device k_proto =
    testing::make_test_raster_proto("testraster", 8, 8, 72, 1);

// Gives an empty string for a file that is missing or can't be read, so a comparison with expected
// contents fails instead of throwing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Extends the shared environment with the I/O device table, a scratch directory and a device that
// allocates from the environment's memory.
class OutputFile : public testing::env_fixture {
protected:
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        // A writable array, not a string literal pointer, because mkdtemp replaces the X
        // characters in place with the name it created.
        char tmpl[] = "/tmp/kqofXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        dev = k_proto;
        dev.memory = env.mem();
    }
    void TearDown() override {
        fs::remove_all(dir);
        // Has to run before the base TearDown, since it still uses the environment's memory.
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }
    std::string in_dir(const std::string& name) const { return (dir / name).string(); }
    // The parsed name points into `name_`, kept until the next parse.
    int parse(const std::string& name, kx_output_file_origin origin = kx_output_file_from_job) {
        // Copied first because `parsed` and `fmt` keep pointers into the characters; a pointer
        // into a caller's temporary string would dangle.
        name_ = name;
        return kx_parse_output_file_name2(&parsed, &fmt, name_.data(),
                                          static_cast<std::uint32_t>(name_.size()), env.mem(),
                                          origin);
    }

    fs::path dir;
    testing::test_raster_device dev{};
    kq_parsed_file_name parsed{};
    const char* fmt = nullptr;
    std::string name_;
};

TEST_F(OutputFile, NameSyntax) {
    // Covers an empty name, plain files, device prefixes, one conversion in several spellings, the
    // literal "%%", and the refused forms: two conversions, one cut short, an unknown character
    // and an unknown device.
    const struct {
        const char* name;
        int code;
        const char* iodev;  // none: no device expected
        char format;        // conversion type, 0 for none
    } cases[] = {
        {"", 0, nullptr, 0},
        {"out.pbm", 0, "%os%", 0},
        {"-", 0, "%stdout%", 0},
        {"%os%page%03d.pbm", 0, "%os%", 'd'},
        {"%d.pbm", 0, "%os%", 'd'},  // a name that begins with a conversion
        {"p%5.3lx", 0, "%os%", 'x'},
        {"100%%.pbm", 0, "%os%", 0},
        {"a%d%d.pbm", kq_error_undefinedfilename, nullptr, 0},
        {"a%.pbm", kq_error_undefinedfilename, nullptr, 0},
        {"a%q.pbm", kq_error_undefinedfilename, nullptr, 0},
        {"a%", kq_error_undefinedfilename, nullptr, 0},
        {"a%l", kq_error_undefinedfilename, nullptr, 0},
        {"%nosuch%x", kq_error_undefinedfilename, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.name), c.code);
        // After an error the parsed record isn't examined, so the rows with a negative code state
        // nothing about the device or the format.
        if (c.code < 0) continue;
        if (c.iodev) {
            ASSERT_NE(parsed.iodev, nullptr);
            EXPECT_STREQ(parsed.iodev->dname, c.iodev);
        } else {
            EXPECT_EQ(parsed.iodev, nullptr);
        }
        if (c.format)
            ASSERT_TRUE(fmt && *fmt == c.format);
        else
            EXPECT_EQ(fmt, nullptr);
    }
}

TEST_F(OutputFile, LengthLimitCountsDeviceNameFormatBoundAndName) {
    // "%os%" (4) + the bound of %d (12 + 5) + the name must stay below 260.
    const std::string fits = "%d" + std::string(236, 'a');  // 238 bytes
    // The two bytes of "%d" count as part of the name as well: 4 + 17 + 238 = 259 fits, and one
    // more 'a' makes 260, which is refused.
    const std::string too_long = fits + "a";
    EXPECT_EQ(parse(fits), 0);
    EXPECT_EQ(parse(too_long), kq_error_undefinedfilename);
    // A wide conversion raises the bound.
    EXPECT_EQ(parse("%300d"), kq_error_undefinedfilename);
    // Without a conversion only the prefix and the name count: 4 + 255 = 259 passes and 4 + 256 =
    // 260 doesn't.
    EXPECT_EQ(parse(std::string(255, 'b')), 0);
    EXPECT_EQ(parse(std::string(256, 'b')), kq_error_undefinedfilename);
}

TEST_F(OutputFile, PageNumberIsExpandedFromPageCount) {
    // The number written is PageCount + 1, so the patterns below expand to 5.
    dev.PageCount = 4;
    const struct {
        const char* pattern;
        const char* expected;
    } cases[] = {
        {"page%03d.pbm", "page005.pbm"},
        {"page%ld.pbm", "page5.pbm"},
        {"100%%.pbm", "100%.pbm"},
        {"plain.pbm", "plain.pbm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const std::string name = in_dir(c.pattern);
        std::FILE* f = nullptr;
        ASSERT_EQ(kx_device_open_output_file(&dev, name.c_str(), true, false, &f), 0);
        ASSERT_NE(f, nullptr);
        std::fputs("x", f);
        // Closed before the check, since the single byte may still sit in the stdio buffer until
        // then.
        EXPECT_EQ(kx_device_close_output_file(&dev, name.c_str(), f), 0);
        EXPECT_EQ(read_file(dir / c.expected), "x");
    }
    // A positionable file is opened through the I/O device.
    std::FILE* f = nullptr;
    const std::string name = "%os%" + in_dir("pos%d.bin");
    ASSERT_EQ(kx_device_open_output_file(&dev, name.c_str(), true, true, &f), 0);
    std::fputs("abc", f);
    // A successful seek shows that the stream really is positionable, which a pipe would not be.
    EXPECT_EQ(std::fseek(f, 0, SEEK_SET), 0);
    EXPECT_EQ(kx_device_close_output_file(&dev, name.c_str(), f), 0);
    EXPECT_EQ(read_file(dir / "pos5.bin"), "abc");
}

TEST_F(OutputFile, AFileThatCannotBeCreatedIsReported) {
    const std::string name = in_dir("missing/out.pbm");
    // Starts as a junk non-null pointer, so the null check below proves that a failed open
    // overwrites it.
    std::FILE* f = reinterpret_cast<std::FILE*>(0x1);
    EXPECT_EQ(kx_device_open_output_file(&dev, name.c_str(), true, false, &f),
              kq_error_invalidfileaccess);
    EXPECT_EQ(f, nullptr);
    const std::string err = env.take_err();
    // rfind with position 0 matches only at the start, so this checks that the program
    // identification comes first.
    EXPECT_EQ(err.rfind(kq_program_name(), 0), 0u) << err;
    // With the system's reason.
    EXPECT_NE(err.find("**** Could not open the file " + name + ": No such file or directory.\n"),
              std::string::npos) << err;
    // Through an I/O device the device's own code is returned.
    const std::string on_os = "%os%" + name;
    EXPECT_EQ(kx_device_open_output_file(&dev, on_os.c_str(), true, true, &f),
              kq_error_undefinedfilename);
    EXPECT_NE(env.take_err().find("**** Could not open the file " + name),
              std::string::npos);
}

TEST_F(OutputFile, StandardOutputIsReturnedAndLeftOpen) {
    std::FILE* f = nullptr;
    ASSERT_EQ(kx_device_open_output_file(&dev, "-", true, false, &f), 0);
    // The very stream of the library context is handed out, not a duplicate, which is why closing
    // must leave it open.
    EXPECT_EQ(f, env.ctx()->fstdout);
    EXPECT_EQ(kx_device_close_output_file(&dev, "-", f), 0);
    EXPECT_EQ(std::fflush(env.ctx()->fstdout), 0);  // still usable
    // "%stdout%" takes no file name.
    EXPECT_EQ(kx_device_open_output_file(&dev, "%stdout%x", true, false, &f),
              kq_error_undefinedfilename);
}

TEST_F(OutputFile, CommandLinePipeRunsTheCommand) {
    const std::string out = in_dir("piped.txt");
    const std::string name = "|cat > " + out;
    std::FILE* f = nullptr;
    // Asked for positionable, a pipe is opened anyway (and is not seekable).
    ASSERT_EQ(kx_device_open_output_file2(&dev, name.c_str(), true, true, &f,
                                          kx_output_file_from_command_line),
              0);
    ASSERT_NE(f, nullptr);
    std::fputs("through the pipe", f);
    EXPECT_EQ(kx_device_close_output_file(&dev, name.c_str(), f), 0);  // waits for cat
    // Reading this early is sound only because the close waited for the command; otherwise cat
    // might not have finished writing.
    EXPECT_EQ(read_file(out), "through the pipe");
}

TEST_F(OutputFile, AJobCannotStartACommand) {
    // The command would create this file, so its absence at the end shows that neither spelling
    // was run.
    const std::string flag = in_dir("flag");
    for (const std::string& name : {"|touch " + flag, "%pipe%touch " + flag}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(parse(name), kq_error_invalidfileaccess);
        std::FILE* f = reinterpret_cast<std::FILE*>(0x1);
        EXPECT_EQ(kx_device_open_output_file(&dev, name.c_str(), true, false, &f),
                  kq_error_invalidfileaccess);
        EXPECT_EQ(f, nullptr);
        // The same name parses with the command-line origin. Parsing alone starts nothing, so the
        // flag file must still be absent after this.
        EXPECT_EQ(parse(name, kx_output_file_from_command_line), 0);
        EXPECT_STREQ(parsed.iodev->dname, "%pipe%");
    }
    EXPECT_FALSE(fs::exists(flag));
    // Never mistaken for a file whose name begins with a conversion either.
    EXPECT_FALSE(fs::exists(fs::path("%pipe%touch " + flag)));
}

}  // namespace
}  // namespace corvane
