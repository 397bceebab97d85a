// File-name combination and the wildcard directory walker.
#include "base/platform/kp_file_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/testing/test_env.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

struct combine_case {
    const char* prefix;
    const char* name;
    bool no_sibling;
    int code;
    const char* result;  // checked when code is 1
};

TEST(FileNameCombine, Cases) {
    const combine_case cases[] = {
        {"a/b", "../c", false, 1, "a/c"},
        {"/", "..", false, 0, nullptr},          // nothing above the root
        {"/a", "../..", false, 0, nullptr},
        {"", "", false, 1, "."},
        {"a/b", "%rom%x/y", false, 1, "%rom%x/y"},  // device names stand alone
        {"/usr/lib", "x", false, 1, "/usr/lib/x"},
        {"a/", "b", false, 1, "a/b"},
        {"a//b/./", "c", false, 1, "a/b/c"},     // empty and "." items vanish
        {"/abs", "/x/y", false, 1, "/x/y"},      // an absolute name drops the prefix
        {"", "../../x", false, 1, "../../x"},    // relative names may climb
        {"a", "../../x", false, 1, "../x"},
        {".", "x", false, 1, "./x"},             // a leading "." is kept
        {"a/b", "", false, 1, "a/b"},
        {"a/b", "..", false, 1, "a/"},
        {"a", "..", false, 1, "."},
        // No sibling: the name may not climb out of the prefix.
        {"a/b", "../b", true, 0, nullptr},
        {"a/b/../b", "c", true, 1, "a/b/c"},
        {"a/b/../x", "c", true, 0, nullptr},
        {"a/b", "c/../c/d", true, 1, "a/b/c/d"},
        {"a/b", "c/../e", true, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " + " + c.name);
        char buf[64];
        std::memset(buf, '#', sizeof buf);
        uint32_t size = sizeof buf;
        const int code = kp_file_name_combine(c.prefix, uint32_t(std::strlen(c.prefix)), c.name,
                                              uint32_t(std::strlen(c.name)), c.no_sibling, buf, &size);
        EXPECT_EQ(code, c.code);
        if (c.code == 1 && code == 1) {
            EXPECT_STREQ(buf, c.result);
            EXPECT_EQ(size, std::strlen(c.result));
        }
    }
}

TEST(FileNameCombine, BufferMustHoldTheTerminator) {
    const char* prefix = "dir/sub";
    const char* name = "../file";  // "dir/file": 8 bytes + NUL
    for (uint32_t cap = 0; cap <= 10; ++cap) {
        char buf[16];
        uint32_t size = cap;
        const int code = kp_file_name_combine(prefix, 7, name, 7, false, buf, &size);
        EXPECT_EQ(code, cap >= 9 ? 1 : -1) << "capacity " << cap;
        if (code == 1) {
            EXPECT_STREQ(buf, "dir/file");
        }
    }
    char buf[8];
    uint32_t size = 6;  // "%os%ab" is 6 bytes, no room for its terminator
    EXPECT_EQ(kp_file_name_combine("", 0, "%os%ab", 6, false, buf, &size), -1);
    size = 7;
    EXPECT_EQ(kp_file_name_combine("", 0, "%os%ab", 6, false, buf, &size), 1);
    EXPECT_EQ(size, 6u);
}

TEST(FileNameSyntax, LeadingRunsRootAndSeparators) {
    EXPECT_EQ(kp_file_name_parents("../../x", 7), 6u);
    EXPECT_EQ(kp_file_name_parents("/../x", 5), 0u);
    EXPECT_EQ(kp_file_name_parents("x/..", 4), 0u);
    EXPECT_EQ(kp_file_name_cwds("./x", 3), 2u);
    EXPECT_EQ(kp_file_name_cwds("././y/z", 7), 4u);

    EXPECT_EQ(kp_file_name_root("/x", 2), 1);
    EXPECT_EQ(kp_file_name_root("x/", 2), 0);
    EXPECT_EQ(kp_file_name_root("", 0), 0);

    const char* s = "a/b";
    EXPECT_EQ(kq_file_name_check_separator(s + 1, 1, s), 1);
    EXPECT_EQ(kq_file_name_check_separator(s + 2, -1, s), 1);
    EXPECT_EQ(kq_file_name_check_separator(s, 1, s), 0);
    EXPECT_EQ(kq_file_name_check_separator(s + 1, 0, s), 0);

    char buf[32];
    uint32_t size = sizeof buf;
    ASSERT_EQ(kp_file_name_reduce("a/./b/../c//d", 13, buf, &size), 1);
    EXPECT_STREQ(buf, "a/c/d");
}

// A small tree in a fresh temporary directory:
//   d/a.txt d/b.txt d/c.dat d/sub1/x.txt d/sub1/y.dat d/sub2/
class FileEnumTest : public corvane::testing::env_fixture {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-enum-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        fs::create_directories(root / "d" / "sub1");
        fs::create_directories(root / "d" / "sub2");
        for (const char* f : {"d/a.txt", "d/b.txt", "d/c.dat", "d/sub1/x.txt", "d/sub1/y.dat"})
            std::ofstream(root / f) << "x";
    }
    void TearDown() override {
        fs::remove_all(root);
        env_fixture::TearDown();
    }

    // Every path the walker returns for the pattern, relative to the root.
    std::set<std::string> walk(const std::string& rel_pattern) {
        const std::string pattern = root.string() + "/" + rel_pattern;
        kp_file_enum* e = kp_enumerate_files_init(pattern.data(), uint32_t(pattern.size()), env.mem());
        EXPECT_NE(e, nullptr);
        std::set<std::string> out;
        char buf[kp_enum_path_max + 1];
        for (int guard = 0; e && guard < 100; ++guard) {
            const uint32_t n = kp_enumerate_files_next(e, buf, sizeof buf);
            if (n == ~0u) break;
            const std::string path(buf, n);
            EXPECT_EQ(path.compare(0, root.string().size() + 1, root.string() + "/"), 0) << path;
            out.insert(path.substr(root.string().size() + 1));
        }
        return out;
    }

    fs::path root;
};

TEST_F(FileEnumTest, WildcardsMatchFilesAndDescend) {
    using S = std::set<std::string>;
    EXPECT_EQ(walk("d/*.txt"), (S{"d/a.txt", "d/b.txt"}));
    EXPECT_EQ(walk("d/?.dat"), (S{"d/c.dat"}));
    EXPECT_EQ(walk("d/*/"), (S{"d/sub1/", "d/sub2/"}));      // directories get a "/"
    EXPECT_EQ(walk("d/*/*.txt"), (S{"d/sub1/x.txt"}));       // descends one level
    EXPECT_EQ(walk("*/sub?/y*"), (S{"d/sub1/y.dat"}));       // wildcards in each component
    EXPECT_EQ(walk("d/b.txt"), (S{"d/b.txt"}));              // no wildcard: the file itself
    EXPECT_EQ(walk("d/nothing*"), S{});
}

TEST_F(FileEnumTest, BadPatternsAndMissingDirectories) {
    std::string longp(kp_enum_path_max + 1, 'a');
    EXPECT_EQ(kp_enumerate_files_init(longp.data(), uint32_t(longp.size()), env.mem()), nullptr);
    EXPECT_EQ(kp_enumerate_files_init("a\0*", 3, env.mem()), nullptr);

    // A directory that does not exist ends the walk at once, freeing it.
    const std::string missing = root.string() + "/none/*";
    kp_file_enum* e = kp_enumerate_files_init(missing.data(), uint32_t(missing.size()), env.mem());
    ASSERT_NE(e, nullptr);
    char buf[kp_enum_path_max + 1];
    EXPECT_EQ(kp_enumerate_files_next(e, buf, sizeof buf), ~0u);
}

TEST_F(FileEnumTest, ClosingMidWalkReleasesEverything) {
    // Stop inside a subdirectory, with the parent directory on the stack.
    const std::string pattern = root.string() + "/d/*/*";
    kp_file_enum* e = kp_enumerate_files_init(pattern.data(), uint32_t(pattern.size()), env.mem());
    ASSERT_NE(e, nullptr);
    char buf[kp_enum_path_max + 1];
    EXPECT_NE(kp_enumerate_files_next(e, buf, sizeof buf), ~0u);
    kp_enumerate_files_close(e);
    // The fixture's tear-down checks that nothing is left on the heap.
}

}  // namespace
}  // namespace corvane
