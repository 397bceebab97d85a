// Tests of the persistent cache in a temporary directory named by
// KQ_CACHE_DIR: storing and fetching items, the index rewrite, damaged
// files, and the permissions of what the cache creates.
#include "base/platform/persistent_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/test_env.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Restores an environment variable on destruction.
class saved_env {
public:
    // The value is copied because the pointer from getenv can go stale once the variable is
    // changed. The name is kept as a bare pointer, so it must outlive the object; the fixture
    // passes literals.
    explicit saved_env(const char* name) : name_(name) {
        const char* v = std::getenv(name);
        had_ = v != nullptr;
        if (had_) value_ = v;
    }
    ~saved_env() {
        if (had_)
            setenv(name_, value_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    bool had_ = false;
    std::string value_;
};

// The client pointer is the caller's vector, which therefore owns the bytes. Widening to size_t
// before adding 1 keeps a length of INT_MAX from overflowing int.
void* vector_alloc(void* client, int length) {
    auto* v = static_cast<std::vector<std::uint8_t>*>(client);
    v->assign(static_cast<std::size_t>(length) + 1, 0);   // never a null data()
    return v->data();
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The newline that ends the last line adds no element: two terminated lines give 2, so the counts
// checked below are the header plus the entries.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

constexpr char header[] = "# Talvery persistent cache index table\n";
// MD5("abc").
constexpr char abc_digest[] = "900150983cd24fb0d6963f7d28e17f72";

// The two saved_env members read the environment when the fixture is constructed, before SetUp
// changes KQ_CACHE_DIR, and restore it when the fixture is destroyed, after TearDown. Tests can
// therefore change or unset both variables.
class PersistentCache : public corvane::testing::env_fixture {
protected:
    // The cache directory starts empty, without an index, so a test that expects a store to
    // succeed must call make_index first.
    void SetUp() override {
        char tmpl[] = "/tmp/kq_pcache_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        dir = root / "cache";
        fs::create_directory(dir);
        setenv("KQ_CACHE_DIR", dir.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
        env_fixture::TearDown();
    }
    // Opening truncates, so a call replaces the whole index. When the directory is missing the
    // open fails silently and nothing is written.
    void make_index(const std::string& body = "") {
        std::ofstream(dir / "kq_cache", std::ios::binary) << header << body;
    }
    std::string index() { return slurp(dir / "kq_cache"); }
    int insert(int type, const std::string& key, const std::string& data) {
        return kp_cache_insert(type, reinterpret_cast<const std::uint8_t*>(key.data()),
                               static_cast<int>(key.size()),
                               reinterpret_cast<const std::uint8_t*>(data.data()),
                               static_cast<int>(data.size()));
    }
    // The data of a hit, or "<miss>".
    std::string query(int type, const std::string& key) {
        std::vector<std::uint8_t> buf;
        void* data = nullptr;
        const int n = kp_cache_query(type, reinterpret_cast<const std::uint8_t*>(key.data()),
                                     static_cast<int>(key.size()), &data, vector_alloc, &buf);
        if (n < 0) {
            EXPECT_EQ(data, nullptr);
            return "<miss>";
        }
        EXPECT_EQ(data, buf.data());
        // The buffer is at least one byte longer than the data read, and longer still for a
        // truncated item, so the result is cut at n.
        return std::string(buf.begin(), buf.begin() + n);
    }
    saved_env keep_dir{"KQ_CACHE_DIR"};
    saved_env keep_home{"HOME"};
    fs::path root, dir;
};

TEST_F(PersistentCache, ItemNamesAndDirectory) {
    const std::uint8_t digest[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                     0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    char name[36];
    kp_cache_item_name(0x1ff, digest, name);   // the type's low 8 bits
    EXPECT_EQ(std::string(name), std::string("ff.") + abc_digest);

    char buf[4096];
    setenv("HOME", "/home/someone", 1);
    const struct {
        const char* value;   // none: unset
        const char* expect;
    } cases[] = {
        {"/var/cache/x", "/var/cache/x"},
        {"~", "/home/someone"},
        {"~/pc", "/home/someone/pc"},
        {nullptr, "/home/someone/.corvane-cache"},
    };
    for (const auto& c : cases) {
        if (c.value)
            setenv("KQ_CACHE_DIR", c.value, 1);
        else
            unsetenv("KQ_CACHE_DIR");
        ASSERT_EQ(kp_cache_directory(buf, sizeof buf), 0) << (c.value ? c.value : "unset");
        EXPECT_STREQ(buf, c.expect);
    }
    // Neither variable: no directory at all.
    unsetenv("HOME");
    EXPECT_EQ(kp_cache_directory(buf, sizeof buf), -1);
    // "~" without HOME is taken as it is.
    setenv("KQ_CACHE_DIR", "~/pc", 1);
    ASSERT_EQ(kp_cache_directory(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "~/pc");
}

TEST_F(PersistentCache, InsertNeedsAnIndex) {
    EXPECT_EQ(insert(1, "abc", "data"), -1);
    // An empty directory shows that the refused store left neither an item file nor a "kq_cache+"
    // behind.
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_NE(env.take_err().find("pcache: unable to open '"), std::string::npos);
    EXPECT_EQ(query(1, "abc"), "<miss>");
    env.clear_output();
}

TEST_F(PersistentCache, StoreFetchAndOneIndexLinePerDigest) {
    // An older line for the same key, and one for another item.
    make_index(std::string("01.") + abc_digest + " 5\n" + "02.00000000000000000000000000000000 7\n");
    // Times are whole seconds, so a store within the same second may equal this value; the check
    // below is therefore >=, which the old time 5 would fail.
    const unsigned long before = static_cast<unsigned long>(std::time(nullptr));
    ASSERT_EQ(insert(1, "abc", "hello"), 0);
    ASSERT_EQ(insert(1, "abc", "hello again"), 0);
    auto lines = lines_of(index());
    // The header, the "01." line and the "02." line: the stores replaced the line with time 5
    // instead of adding their own.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0] + "\n", header);
    const std::string name = std::string("01.") + abc_digest;
    // The name takes 35 characters and the space one, so the seconds begin at offset 36.
    ASSERT_EQ(lines[1].substr(0, 36), name + " ");
    EXPECT_GE(std::stoul(lines[1].substr(36)), before);
    EXPECT_EQ(lines[2], "02.00000000000000000000000000000000 7");
    EXPECT_EQ(query(1, "abc"), "hello again");
    EXPECT_EQ(query(1, "abd"), "<miss>");
    EXPECT_EQ(lines_of(index()).size(), 3u);   // a miss adds nothing

    // The same key under another type: its own item file, the same index line.
    ASSERT_EQ(insert(2, "abc", "other"), 0);
    EXPECT_TRUE(fs::exists(dir / name));
    EXPECT_TRUE(fs::exists(dir / (std::string("02.") + abc_digest)));
    lines = lines_of(index());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].substr(0, 3), "02.");
    // The index now names only the "02." item for this digest, yet the "01." item is still found:
    // a fetch goes by the item file, not by its index line.
    EXPECT_EQ(query(1, "abc"), "hello again");
    EXPECT_EQ(query(2, "abc"), "other");

    // Empty key and empty data are items like any other.
    ASSERT_EQ(insert(3, "", ""), 0);
    EXPECT_EQ(query(3, ""), "");
    EXPECT_FALSE(fs::exists(dir / "kq_cache+"));
}

TEST_F(PersistentCache, ItemLayoutAndPermissions) {
    fs::remove(dir);
    make_index();   // fails: the directory is gone
    EXPECT_EQ(insert(1, "abc", "xy"), -1);
    env.clear_output();
    // A missing directory is created private; then it needs an index.
    EXPECT_TRUE(fs::is_directory(dir));
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    make_index();
    // The mode is loosened first so that the 0600 found below shows the store does not keep the
    // old index's permissions.
    chmod((dir / "kq_cache").c_str(), 0644);
    ASSERT_EQ(insert(1, "abc", "xy"), 0);
    const fs::path item = dir / (std::string("01.") + abc_digest);
    // The sizes add up to 1 + 4 + 3 + 4 + 2 = 14 bytes. The count is passed explicitly because the
    // literal starts with a zero byte, where a plain conversion would stop.
    EXPECT_EQ(slurp(item), std::string("\0\3\0\0\0abc\2\0\0\0xy", 14));
    for (const fs::path& p : {item, dir / "kq_cache"}) {
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
}

TEST_F(PersistentCache, RefusesLinkedOrForeignDirectories) {
    make_index();
    const fs::path link = root / "link";
    // The link leads to a directory that is the user's own and has an index, so only the link can
    // cause the refusal.
    fs::create_directory_symlink(dir, link);
    setenv("KQ_CACHE_DIR", link.c_str(), 1);
    EXPECT_EQ(insert(1, "abc", "x"), -1);
    EXPECT_NE(env.take_err().find("not a directory owned by the user"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / (std::string("01.") + abc_digest)));
    if (geteuid() == 0) {
        // Only a privileged run can give the directory to someone else.
        setenv("KQ_CACHE_DIR", dir.c_str(), 1);
        // Root could still write here, so the refusal comes from the ownership check and not from
        // a failed open.
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        EXPECT_EQ(insert(1, "abc", "x"), -1);
        EXPECT_NE(env.take_err().find("not a directory owned by the user"), std::string::npos);
    }
}

TEST_F(PersistentCache, AnItemThatCannotBeWrittenIsReported) {
    make_index();
    // A directory where the item file should go.
    fs::create_directory(dir / (std::string("01.") + abc_digest));
    // A directory cannot be opened for writing even by root, so this failure also occurs in a
    // privileged run.
    EXPECT_EQ(insert(1, "abc", "x"), -1);
    EXPECT_NE(env.take_err().find("unable to write the cache item"), std::string::npos);
    EXPECT_EQ(index(), header);
    EXPECT_FALSE(fs::exists(dir / "kq_cache+"));
}

TEST_F(PersistentCache, DamagedFilesAreMisses) {
    make_index();
    ASSERT_EQ(insert(1, "abc", "0123456789"), 0);
    const fs::path item = dir / (std::string("01.") + abc_digest);
    // The good item is 22 bytes: version at 0, key length at 1 to 4, key at 5 to 7, data length at
    // 8 to 11, data from 12. Cutting it to 19 bytes leaves 7 of data, to 12 none, to 10 half the
    // data length, and to 6 a single key byte.
    const std::string good = slurp(item);
    const auto write = [&](const std::string& bytes) {
        std::ofstream(item, std::ios::binary | std::ios::trunc) << bytes;
    };
    // Once the version, key and data length are whole and match, short data is still a hit with
    // the bytes present, even when the declared length is 0x7fffffff and only 3 bytes follow.
    const struct {
        std::string bytes;
        const char* expect;
        const char* what;
    } cases[] = {
        {good.substr(0, good.size() - 3), "0123456", "truncated data: the bytes present"},
        {good.substr(0, 12), "", "no data at all"},
        {good.substr(0, 10), "<miss>", "truncated data length"},
        {good.substr(0, 6), "<miss>", "truncated key"},
        {std::string("\1") + good.substr(1), "<miss>", "unknown version"},
        {std::string("\0\2\0\0\0ab\0\0\0\0", 11), "<miss>", "key of another length"},
        {std::string("\0\3\0\0\0abd\1\0\0\0x", 13), "<miss>", "another key, same digest file"},
        {std::string("\0\3\0\0\0abc\xff\xff\xff\x7f" "xyz", 15), "xyz", "huge data length"},
        {"", "<miss>", "empty file"},
    };
    for (const auto& c : cases) {
        write(c.bytes);
        EXPECT_EQ(query(1, "abc"), c.expect) << c.what;
    }
    env.clear_output();
}

TEST_F(PersistentCache, DamagedIndexEndsTheList) {
    const std::string name = std::string("01.") + abc_digest;
    make_index("# a comment\n03.11111111111111111111111111111111 9\n" + std::string(300, 'x') +
               "\n04.22222222222222222222222222222222 9\n");
    // The "03." entry is kept, the 300-character line ends the list and "04." is lost with it. The
    // new entry goes after the survivors, which makes 3 lines with the header.
    ASSERT_EQ(insert(1, "abc", "v"), 0);
    auto lines = lines_of(index());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "03.11111111111111111111111111111111 9");
    EXPECT_EQ(lines[2].substr(0, 35), name);
    // Each bad line sits between two good entries. The item file stored above still exists, so the
    // query hits although the fresh index lacks it, and that hit rewrites the index as the header,
    // "03." and the fetched item; "05." is lost.
    for (const char* bad : {"short 12\n", "01.zz 12\n", "no-number-here\n", "\n"}) {
        make_index(std::string("03.11111111111111111111111111111111 9\n") + bad +
                   "05.33333333333333333333333333333333 1\n");
        EXPECT_EQ(query(1, "abc"), "v") << bad;
        lines = lines_of(index());
        ASSERT_EQ(lines.size(), 3u) << bad;
        EXPECT_EQ(lines[2].substr(0, 35), name);
    }
    // A name with characters that are not hex digits still names an entry.
    make_index("01.GG0150983cd24fb0d6963f7d28e17f72 4\n");
    EXPECT_EQ(query(1, "abc"), "v");
    // Had the "GG" line ended the list, only the header and the fetched item would remain, 2
    // lines.
    EXPECT_EQ(lines_of(index()).size(), 3u);
}

}  // namespace
}  // namespace corvane
