// The read-only file system: the packer's node format, block reads across
// and inside blocks, seeking, enumeration order, exact names, bad blocks and
// the compiled-in image.
//
// Each test packs a folder of synthetic files with the build's own packer
// (tools/romfs_pack, --blob) and points the context's "%rom%" device at the
// result.
#include "base/stream/romfs.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/stream/file_stream.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Deterministic, poorly compressible file contents: byte i of the file with
// the given seed.  Every position holds a value that depends on it, so a
// block delivered at the wrong offset shows.
std::vector<uint8_t> content(uint32_t size, uint32_t seed) {
    std::vector<uint8_t> v(size);
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        v[i] = uint8_t((x >> 24) ^ i);
    }
    return v;
}

struct test_file {
    const char* name;
    uint32_t size;
};

// In build order (byte order of the names).
const test_file kFiles[] = {
    {"Case.txt", 5},
    {"empty.bin", 0},
    {"exact16384.bin", 16384},
    {"iccprofiles/x.icc", 300},
    {"multi.bin", 3 * 16384 + 100},
    {"plus1.bin", 16385},
    {"ttfonts/a.ttf", 1000},
    {"ttfonts/b.ttf", 20000},
    {"ttfonts/sub/c.ttf", 10},
};

std::vector<uint8_t> expected(const std::string& name) {
    for (uint32_t i = 0; i < sizeof kFiles / sizeof kFiles[0]; ++i)
        if (name == kFiles[i].name) return content(kFiles[i].size, i + 1);
    return {};
}

// Packs a folder with the build's packer and keeps the nodes in memory.
class packed_image {
public:
    bool pack(const fs::path& root, bool store, const std::string& extra = "") {
        // The packer is built beside this test program, in tools/.
        const fs::path build = CORVANE_BINARY_DIR;
        const fs::path packer = build / "tools" / "romfs_pack";
        if (!fs::exists(packer)) {
            error = "no packer at " + packer.string();
            return false;
        }
        const fs::path out = root.parent_path() / "image.blob";
        const std::string cmd = packer.string() + (store ? " --store" : "") + " --blob --time 1234567 " +
                                extra + " '" + out.string() + "' '" + root.string() + "'";
        if (std::system(cmd.c_str()) != 0) {
            error = "packer failed: " + cmd;
            return false;
        }
        std::ifstream in(out, std::ios::binary);
        std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Copy into 4-aligned storage and find the nodes: each ends after
        // its last block (or its name), padded to 4 bytes.
        words.assign((raw.size() + 3) / 4, 0);
        if (!raw.empty()) std::memcpy(words.data(), raw.data(), raw.size());
        auto* base = reinterpret_cast<unsigned char*>(words.data());
        size_t at = 0;
        nodes.clear();
        while (at < raw.size()) {
            const unsigned char* node = base + at;
            const uint32_t len = romfs_load_be32(node) & romfs_length_mask;
            const uint32_t n = romfs_block_count(len);
            size_t end;
            if (n == 0) {
                end = 4 + std::strlen(reinterpret_cast<const char*>(node + 4)) + 1;
            } else {
                end = romfs_load_be32(node + 8 + 8 * size_t(n - 1)) + romfs_load_be32(node + 4 + 8 * size_t(n - 1));
            }
            end = (end + 3) & ~size_t(3);
            nodes.push_back(node);
            at += end;
        }
        nodes.push_back(nullptr);
        return true;
    }
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(words.data()); }

    std::vector<uint32_t> words;
    std::vector<const unsigned char*> nodes;
    std::string error;
};

class RomfsTest : public corvane::testing::env_fixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-romfs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const fs::path root = dir / "romfs";
        for (uint32_t i = 0; i < sizeof kFiles / sizeof kFiles[0]; ++i) {
            const fs::path p = root / kFiles[i].name;
            fs::create_directories(p.parent_path());
            const auto data = content(kFiles[i].size, i + 1);
            std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
        }
        std::ofstream(root / ".hidden") << "left out";
        ASSERT_TRUE(image.pack(root, stored())) << image.error;
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        rom = kq_getiodevice(env.mem(), 2);
        ASSERT_NE(rom, nullptr);
        romfs_use_image(rom, image.nodes.data(), 1234567);
    }
    void TearDown() override {
        kq_iodev_finit(env.mem());
        fs::remove_all(dir);
        env_fixture::TearDown();
    }
    bool stored() const { return GetParam(); }

    stream* open(const std::string& name) { return sfopen(("%rom%" + name).c_str(), "r", env.mem()); }

    fs::path dir;
    packed_image image;
    kx_io_device* rom = nullptr;
};

TEST_P(RomfsTest, NodesFollowTheImageFormat) {
    ASSERT_EQ(image.nodes.size(), sizeof kFiles / sizeof kFiles[0] + 1);  // ".hidden" left out
    for (size_t k = 0; k + 1 < image.nodes.size(); ++k) {
        const unsigned char* node = image.nodes[k];
        const auto want = content(kFiles[k].size, uint32_t(k + 1));
        const uint32_t w0 = romfs_load_be32(node);
        EXPECT_EQ(w0 & romfs_length_mask, kFiles[k].size);
        EXPECT_EQ((w0 & romfs_compressed_flag) != 0, !stored());
        const uint32_t n = romfs_block_count(kFiles[k].size);
        EXPECT_STREQ(reinterpret_cast<const char*>(node + 4 + 8 * n), kFiles[k].name);
        // Every block starts on 4 bytes and holds its share of the file.
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t slen = romfs_load_be32(node + 4 + 8 * i);
            const uint32_t off = romfs_load_be32(node + 8 + 8 * i);
            EXPECT_EQ(off % 4, 0u);
            const uint32_t bytes = std::min<uint32_t>(16384, kFiles[k].size - 16384 * i);
            std::vector<uint8_t> plain(bytes + 1);
            uLongf plen = plain.size();
            if (stored()) {
                ASSERT_EQ(slen, bytes);
                plain.assign(node + off, node + off + slen);
                plen = slen;
            } else {
                ASSERT_EQ(uncompress(plain.data(), &plen, node + off, slen), Z_OK);
            }
            ASSERT_EQ(plen, bytes) << kFiles[k].name << " block " << i;
            EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + bytes, want.begin() + 16384 * i));
        }
    }
    // 16384 bytes make one block, 16385 two.
    EXPECT_STREQ(reinterpret_cast<const char*>(image.nodes[2] + 4 + 8), "exact16384.bin");
    EXPECT_STREQ(reinterpret_cast<const char*>(image.nodes[5] + 4 + 16), "plus1.bin");
}

TEST_P(RomfsTest, SequentialReadsInAnyPieceSize) {
    // Piece sizes below, at and above the block size and the direct-read
    // threshold; most end inside a block, so the next read starts mid-block.
    for (uint32_t piece : {1u, 7u, 1000u, 5000u, 16383u, 16384u, 16385u, 20000u, 70000u}) {
        for (const char* name : {"multi.bin", "plus1.bin", "exact16384.bin", "ttfonts/b.ttf"}) {
            SCOPED_TRACE(std::string(name) + " in pieces of " + std::to_string(piece));
            const auto want = expected(name);
            stream* s = open(name);
            ASSERT_NE(s, nullptr);
            std::vector<uint8_t> got;
            std::vector<uint8_t> buf(piece);
            for (int guard = 0; guard < 200000; ++guard) {
                const size_t n = sfread(buf.data(), 1, piece, s);
                got.insert(got.end(), buf.begin(), buf.begin() + n);
                if (n < piece) break;
            }
            EXPECT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want);
            EXPECT_EQ(sfeof(s), -1);
            EXPECT_EQ(sferror(s), 0);
            sfclose(s);
        }
    }
}

TEST_P(RomfsTest, SeekingAndTellingAtBlockBoundaries) {
    const auto want = expected("multi.bin");
    const int64_t len = int64_t(want.size());
    stream* s = open("multi.bin");
    ASSERT_NE(s, nullptr);
    // The whole-file idiom: seek to the end, tell, rewind.
    EXPECT_EQ(sfseek(s, 0, 2), 0);
    EXPECT_EQ(sftell(s), len);
    EXPECT_EQ(srewind(s), 0);
    EXPECT_EQ(sftell(s), 0);
    for (int64_t pos : {16383, 16384, 16385, 0, 49151, 49152, 49251, 32768, 100}) {
        ASSERT_EQ(sfseek(s, pos, 0), 0) << pos;
        EXPECT_EQ(sftell(s), pos);
        EXPECT_EQ(sfgetc(s), want[size_t(pos)]) << pos;
        EXPECT_EQ(sfseek(s, -1, 1), 0);  // relative to the current position
        EXPECT_EQ(sfgetc(s), want[size_t(pos)]) << pos;
    }
    // The end itself is a valid position; one past it is not.
    EXPECT_EQ(spseek(s, len + 1), status_error);
    ASSERT_EQ(sfseek(s, 0, 0), 0);
    ASSERT_EQ(spseek(s, len), 0);
    EXPECT_EQ(sftell(s), len);
    EXPECT_EQ(sfgetc(s), -1);
    EXPECT_EQ(sfeof(s), -1);
    sfclose(s);

    // A file of exactly one block, and one byte more.
    const auto p1 = expected("plus1.bin");
    s = open("plus1.bin");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(sfseek(s, 16384, 0), 0);
    EXPECT_EQ(sfgetc(s), p1[16384]);
    EXPECT_EQ(sfgetc(s), -1);
    sfclose(s);
    s = open("exact16384.bin");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(sfseek(s, 0, 2), 0);
    EXPECT_EQ(sftell(s), 16384);
    EXPECT_EQ(sfgetc(s), -1);
    sfclose(s);
}

// The same after reading past the end: an sfopen stream seeks and rewinds;
// one that closed itself at its end of data refuses cleanly.
TEST_P(RomfsTest, SeekAndRewindAfterReadingPastTheEnd) {
    const auto want = expected("multi.bin");
    stream* s = open("multi.bin");
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> got;
    for (int c; (c = sfgetc(s)) >= 0;) got.push_back(uint8_t(c));
    EXPECT_TRUE(got == want);
    EXPECT_EQ(sfseek(s, 0, 2), 0);
    EXPECT_EQ(sftell(s), int64_t(want.size()));
    EXPECT_EQ(srewind(s), 0);
    EXPECT_EQ(sfgetc(s), want[0]);
    sfclose(s);

    s = open("multi.bin");
    ASSERT_NE(s, nullptr);
    s->close_at_end = 1;
    while (sfgetc(s) >= 0) {
    }
    EXPECT_FALSE(s_is_valid(s));
    int64_t avail = 0;
    EXPECT_EQ(savailable(s, &avail), status_error);
    EXPECT_EQ(sfseek(s, 0, 2), -1);
    EXPECT_EQ(srewind(s), -1);
    EXPECT_LT(spseek(s, 0), 0);
    EXPECT_EQ(sfclose(s), 0);
}

TEST_P(RomfsTest, SeekInsideTheBlockUsesTheBufferAndABadBlockIsAnError) {
    const auto want = expected("multi.bin");
    stream* s = open("multi.bin");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sfgetc(s), want[0]);  // block 0 is now buffered
    // Spoil block 0 in the image: what is buffered stays readable...
    const unsigned char* node = image.nodes[4];
    const uint32_t off0 = romfs_load_be32(node + 8);
    const uint32_t len0 = romfs_load_be32(node + 4);
    unsigned char* block0 = const_cast<unsigned char*>(node) + off0;
    std::memset(block0 + (stored() ? 0 : 2), 0x55, len0 - (stored() ? 0 : 2));
    ASSERT_EQ(sfseek(s, 9000, 0), 0);
    EXPECT_EQ(sfgetc(s), want[9000]);
    // ...but leaving the block and coming back reads the spoiled bytes.
    ASSERT_EQ(sfseek(s, 20000, 0), 0);
    EXPECT_EQ(sfgetc(s), want[20000]);
    if (stored()) {
        ASSERT_EQ(sfseek(s, 9000, 0), 0);
        EXPECT_EQ(sfgetc(s), 0x55);  // stored blocks are copied as they are
    } else {
        EXPECT_EQ(sfseek(s, 9000, 0), status_error);
        EXPECT_EQ(sferror(s), -1);
    }
    sfclose(s);
}

TEST_P(RomfsTest, ShortBlockIsAnError) {
    // Claim block 1 of multi.bin is shorter than it is: it no longer holds
    // (or inflates to) 16384 bytes.
    unsigned char* node = const_cast<unsigned char*>(image.nodes[4]);
    const uint32_t len1 = romfs_load_be32(node + 4 + 8);
    romfs_store_be32(node + 4 + 8, len1 / 2);
    stream* s = open("multi.bin");
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> buf(3 * 16384);
    EXPECT_LT(sfread(buf.data(), 1, buf.size(), s), buf.size());
    EXPECT_EQ(sferror(s), -1);
    sfclose(s);
}

TEST_P(RomfsTest, NamesAreExactAndCaseSensitive) {
    EXPECT_EQ(open("case.txt"), nullptr);
    EXPECT_EQ(open("Case.tx"), nullptr);
    EXPECT_EQ(open("Case.txtx"), nullptr);
    EXPECT_EQ(env.err(), "");  // open failures are silent
    stream* s = open("Case.txt");
    ASSERT_NE(s, nullptr);
    sfclose(s);

    struct stat st;
    EXPECT_EQ(rom->procs.file_status(rom, "case.txt", &st), kq_error_undefinedfilename);
    ASSERT_EQ(rom->procs.file_status(rom, "ttfonts/b.ttf", &st), 0);
    EXPECT_EQ(st.st_size, 20000);
    EXPECT_EQ(st.st_mtime, 1234567);
    EXPECT_EQ(st.st_ctime, 1234567);

    // Writing, deleting and renaming are refused; a write access still reads.
    EXPECT_EQ(rom->procs.delete_file(rom, "Case.txt"), kq_error_invalidfileaccess);
    EXPECT_EQ(rom->procs.rename_file(rom, "Case.txt", "x"), kq_error_invalidfileaccess);
    stream* w = nullptr;
    ASSERT_EQ(rom->procs.open_file(rom, "Case.txt", 8, "w", &w, env.mem()), 0);
    EXPECT_EQ(w->modes, s_mode_read | s_mode_seek);
    EXPECT_EQ(sfgetc(w), expected("Case.txt")[0]);
    sfclose(w);

    // An empty file reads as end of data at once.
    s = open("empty.bin");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sfseek(s, 0, 2), 0);
    EXPECT_EQ(sftell(s), 0);
    EXPECT_EQ(sfgetc(s), -1);
    sfclose(s);
}

TEST_P(RomfsTest, EnumerationInBuildOrder) {
    const std::string pat = "%rom%ttfonts/*";
    kq_file_enum* e = kq_enumerate_files_init(pat.data(), uint32_t(pat.size()), env.mem());
    ASSERT_NE(e, nullptr);
    std::vector<std::string> names;
    char buf[256];
    for (uint32_t n; (n = kq_enumerate_files_next(e, buf, sizeof buf)) != ~0u;) names.emplace_back(buf, n);
    EXPECT_THAT(names, ::testing::ElementsAre("%rom%ttfonts/a.ttf", "%rom%ttfonts/b.ttf",
                                              "%rom%ttfonts/sub/c.ttf"));

    // A name too long for the buffer is reported by its length alone.
    void* de = rom->procs.enumerate_files(rom, "*.icc", 5, env.mem());
    ASSERT_NE(de, nullptr);
    char small[8];
    std::memset(small, '#', sizeof small);
    EXPECT_EQ(rom->procs.enumerate_next(de, small, sizeof small), 17u);  // iccprofiles/x.icc
    EXPECT_EQ(small[0], '#');
    EXPECT_EQ(rom->procs.enumerate_next(de, small, sizeof small), ~0u);  // and freed

    // Closing an enumeration part way frees it too.
    e = kq_enumerate_files_init(pat.data(), uint32_t(pat.size()), env.mem());
    ASSERT_NE(e, nullptr);
    EXPECT_NE(kq_enumerate_files_next(e, buf, sizeof buf), ~0u);
    kq_enumerate_files_close(e);
}

// A stored file is handed out in place, whole, whatever was read of it
// already; a compressed one, an empty one and a file of another device are
// not.
TEST_P(RomfsTest, StoredFilesAreHandedOutInPlace) {
    for (const test_file& f : kFiles) {
        SCOPED_TRACE(f.name);
        stream* s = open(f.name);
        ASSERT_NE(s, nullptr);
        uint8_t first[3];
        if (f.size >= sizeof first) {
            ASSERT_EQ(sfread(first, 1, sizeof first, s), sizeof first);
        }
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        const bool in_place = romfs_stream_bytes(s, &data, &size);
        EXPECT_EQ(in_place, stored() && f.size > 0);
        if (in_place) {
            const auto want = expected(f.name);
            ASSERT_EQ(size, want.size());
            EXPECT_EQ(std::memcmp(data, want.data(), size), 0);
            EXPECT_GE(data, image.bytes());
            EXPECT_LE(data + size, image.bytes() + image.words.size() * 4);
        }
        sfclose(s);
    }
    const fs::path disk = dir / "on_disk.bin";
    std::ofstream(disk, std::ios::binary) << "bytes on disk";
    stream* s = sfopen(disk.c_str(), "r", env.mem());
    ASSERT_NE(s, nullptr);
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    EXPECT_FALSE(romfs_stream_bytes(s, &data, &size));
    sfclose(s);
}

INSTANTIATE_TEST_SUITE_P(Blocks, RomfsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? std::string("Stored") : std::string("Compressed");
                         });

TEST(RomfsImage, EmptyFolderPacksToAnEmptyImage) {
    corvane::testing::test_env env;
    char tmpl[] = "/tmp/corvane-romfs-empty-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path root = fs::path(tmpl) / "romfs";
    fs::create_directories(root);
    std::ofstream(root / "README.md") << "placeholder";
    packed_image image;
    ASSERT_TRUE(image.pack(root, false, "--exclude README.md")) << image.error;
    EXPECT_EQ(image.nodes.size(), 1u);  // just the terminating none
    ASSERT_EQ(kq_iodev_init(env.mem()), 0);
    kx_io_device* rom = kq_getiodevice(env.mem(), 2);
    romfs_use_image(rom, image.nodes.data(), 0);
    EXPECT_EQ(sfopen("%rom%README.md", "r", env.mem()), nullptr);
    const std::string pat = "%rom%*";
    kq_file_enum* e = kq_enumerate_files_init(pat.data(), uint32_t(pat.size()), env.mem());
    ASSERT_NE(e, nullptr);
    char buf[64];
    EXPECT_EQ(kq_enumerate_files_next(e, buf, sizeof buf), ~0u);
    kq_iodev_finit(env.mem());
    fs::remove_all(tmpl);
    EXPECT_EQ(env.leaked_bytes(), 0);
}

// The image compiled into the program: every node it holds opens under its
// name and reads back exactly its length.
TEST(RomfsImage, CompiledInImageIsReadable) {
    corvane::testing::test_env env;
    ASSERT_EQ(kq_iodev_init(env.mem()), 0);
    for (const unsigned char* const* p = kq_romfs; *p; ++p) {
        const uint32_t len = romfs_load_be32(*p) & romfs_length_mask;
        const char* name = reinterpret_cast<const char*>(*p + 4 + 8 * size_t(romfs_block_count(len)));
        SCOPED_TRACE(name);
        stream* s = sfopen((std::string("%rom%") + name).c_str(), "r", env.mem());
        ASSERT_NE(s, nullptr);
        std::vector<uint8_t> buf(size_t(len) + 1);
        EXPECT_EQ(sfread(buf.data(), 1, buf.size(), s), len);
        sfclose(s);
    }
    kq_iodev_finit(env.mem());
    EXPECT_EQ(env.leaked_bytes(), 0);
}

}  // namespace
}  // namespace corvane
