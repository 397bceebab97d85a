// Platform layer: environment size rules, clocks, exclusive temporary files
// and scratch-file naming.
#include "base/platform/kp_unix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "base/testing/test_env.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Sets or removes an environment variable for the scope of a test.
class scoped_env {
public:
    scoped_env(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~scoped_env() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    bool had_;
    std::string old_;
};

TEST(PlatformEnv, GetenvSizeRules) {
    scoped_env v("CORVANE_TEST_VAR", "abcd");
    struct {
        int size_in;
        int code;
    } cases[] = {{10, 0}, {5, 0}, {4, -1}, {1, -1}, {0, -1}};
    for (const auto& c : cases) {
        char buf[16];
        std::memset(buf, '#', sizeof buf);
        int size = c.size_in;
        EXPECT_EQ(kp_getenv("CORVANE_TEST_VAR", buf, &size), c.code) << "size " << c.size_in;
        EXPECT_EQ(size, 5);  // the value's length + 1, copied or not
        if (c.code == 0) {
            EXPECT_STREQ(buf, "abcd");
        } else {
            EXPECT_EQ(buf[0], '#');  // nothing copied
        }
    }
    scoped_env gone("CORVANE_TEST_VAR", nullptr);
    char buf[4] = "zz";
    int size = 4;
    EXPECT_EQ(kp_getenv("CORVANE_TEST_VAR", buf, &size), 1);
    EXPECT_EQ(size, 1);
    EXPECT_STREQ(buf, "");
}

TEST(PlatformEnv, TempDirFallsBackToTemp) {
    scoped_env t1("TMPDIR", nullptr);
    scoped_env t2("TEMP", "/var/other");
    char buf[64];
    int size = sizeof buf;
    EXPECT_EQ(kp_gettmpdir(buf, &size), 0);
    EXPECT_STREQ(buf, "/var/other");
    scoped_env t3("TMPDIR", "/var/first");
    size = sizeof buf;
    EXPECT_EQ(kp_gettmpdir(buf, &size), 0);
    EXPECT_STREQ(buf, "/var/first");
    // TMPDIR too long for the buffer: that lookup's result stands.
    size = 4;
    EXPECT_EQ(kp_gettmpdir(buf, &size), -1);
}

TEST(PlatformTime, ClocksReadSensibly) {
    long rt[2];
    kp_get_realtime(rt);
    EXPECT_LE(std::labs(rt[0] - long(std::time(nullptr))), 2);
    EXPECT_GE(rt[1], 0);
    EXPECT_LT(rt[1], 1000000000);
    long ut[2];
    kp_get_usertime(ut);
    EXPECT_GE(ut[0], 0);
    EXPECT_EQ(ut[1] % 10000000, 0);  // hundredths of a second
    EXPECT_LT(ut[1], 1000000000);
}

class ScratchTest : public corvane::testing::env_fixture {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-scratch-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        fs::remove_all(dir);
        env_fixture::TearDown();
    }
    std::string dir;
};

TEST_F(ScratchTest, NamesAndPermissions) {
    scoped_env t("TMPDIR", dir.c_str());  // no trailing "/": one is added
    char name[kp_file_name_sizeof];
    std::FILE* f = kp_open_scratch_file(env.mem(), "job", name, "w+");
    ASSERT_NE(f, nullptr);
    EXPECT_THAT(name, MatchesRegex(dir + "/job[A-Za-z0-9]{6}"));
    struct stat st;
    ASSERT_EQ(stat(name, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::fputs("data", f), 1);
    std::fclose(f);

    // A prefix ending in X is kept apart from the six template letters.
    f = kp_open_scratch_file(env.mem(), "boX", name, "w");
    ASSERT_NE(f, nullptr);
    EXPECT_THAT(name, MatchesRegex(dir + "/boX-[A-Za-z0-9]{6}"));
    std::fclose(f);

    // An absolute prefix is used without the temporary directory.
    scoped_env other("TMPDIR", "/nonexistent-dir");
    const std::string abs = dir + "/abs";
    f = kp_open_scratch_file(env.mem(), abs.c_str(), name, "w");
    ASSERT_NE(f, nullptr);
    EXPECT_THAT(name, MatchesRegex(abs + "[A-Za-z0-9]{6}"));
    std::fclose(f);
    EXPECT_EQ(env.err(), "");
}

TEST_F(ScratchTest, LengthLimitAndFailureMessage) {
    char name[kp_file_name_sizeof];
    // Absolute prefix: prefix + 8 may reach 259 bytes, not more.
    std::string fits = dir + "/" + std::string(251 - dir.size() - 1, 'p');
    ASSERT_EQ(fits.size(), 251u);
    std::FILE* f = kp_open_scratch_file(env.mem(), fits.c_str(), name, "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::strlen(name), 257u);
    std::fclose(f);
    const std::string too_long = fits + "q";
    EXPECT_EQ(kp_open_scratch_file(env.mem(), too_long.c_str(), name, "w"), nullptr);
    EXPECT_EQ(env.err(), "");  // refused silently

    // A directory that does not exist: the file cannot be made.
    scoped_env t("TMPDIR", "/nonexistent-dir/");
    EXPECT_EQ(kp_open_scratch_file(env.mem(), "job", name, "w"), nullptr);
    EXPECT_THAT(env.err(), MatchesRegex(".+: \\*\\*\\*\\* Could not open temporary file "
                                        "/nonexistent-dir/job.{6}\n"));
}

TEST_F(ScratchTest, ExclusiveTemporaryFiles) {
    const std::string path = dir + "/t";
    std::FILE* f = kp_fopentemp(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An existing file (or a planted link) is never opened in its place.
    EXPECT_EQ(kp_fopentemp(path.c_str(), "w"), nullptr);
    const std::string link = dir + "/l";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(kp_fopentemp(link.c_str(), "w+"), nullptr);

    // "+" gives a file that can be read back.
    const std::string rw = dir + "/rw";
    f = kp_fopentemp(rw.c_str(), "w+");
    ASSERT_NE(f, nullptr);
    std::fputs("xy", f);
    std::rewind(f);
    EXPECT_EQ(std::fgetc(f), 'x');
    std::fclose(f);
}

TEST_F(ScratchTest, PrinterFiles) {
    EXPECT_EQ(kp_open_printer(env.mem(), "", 1), nullptr);
    // Commands are never started here: only the pipe device runs them.
    EXPECT_EQ(kp_open_printer(env.mem(), "|touch /tmp/corvane-should-not-exist", 1), nullptr);
    EXPECT_FALSE(fs::exists("/tmp/corvane-should-not-exist"));
    const std::string path = dir + "/out.prn";
    std::FILE* f = kp_open_printer(env.mem(), path.c_str(), 1);
    ASSERT_NE(f, nullptr);
    std::fputs("page", f);
    EXPECT_EQ(kp_close_printer(env.mem(), f, path.c_str()), 0);
    EXPECT_EQ(fs::file_size(path), 4u);
}

// A write in place leaves the file's position where it was: records still
// in the buffer, behind and ahead of the one rewritten, keep their places,
// and later writes go on at the end.
TEST(PlatformFiles, WriteInPlaceKeepsThePosition) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const std::int64_t first[3] = {11, 22, 33};
    ASSERT_EQ(std::fwrite(first, sizeof first[0], 3, f), 3u);   // still buffered
    const std::int64_t patch = -5;
    EXPECT_EQ(kp_fwrite_at(f, &patch, sizeof patch, 8), 0);
    const std::int64_t more = 44;
    ASSERT_EQ(std::fwrite(&more, sizeof more, 1, f), 1u);
    EXPECT_EQ(kp_fwrite_at(f, &patch, sizeof patch, 24), 0);   // the record written last
    EXPECT_EQ(kp_ftell_64(f), 32);
    std::rewind(f);
    std::int64_t got[5] = {};
    EXPECT_EQ(std::fread(got, sizeof got[0], 5, f), 4u);
    EXPECT_EQ(got[0], 11);
    EXPECT_EQ(got[1], -5);
    EXPECT_EQ(got[2], 33);
    EXPECT_EQ(got[3], -5);
    std::fclose(f);
}

}  // namespace
}  // namespace corvane
