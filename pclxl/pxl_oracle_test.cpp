// An independent producer of PCL XL: netpbm's pnmtopclxl turns a PBM, a
// PGM and a PPM image into a print job.  Its output must parse without error
// into the expected operators, and the image data the ReadImage operator is
// fed, decompressed, must be the image's own samples, whole and in order,
// however the job is cut into buffers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "pclxl/testing/pxl_parser_fixture.h"

namespace corvane::testing {
namespace {

using bytes = std::vector<std::uint8_t>;

struct image {
    char kind;          // '4' PBM, '5' PGM, '6' PPM (raw forms)
    int width, height;
    bytes samples;      // packed rows as the file holds them
};

image make_image(char kind, int width, int height) {
    image im{kind, width, height, {}};
    std::uint32_t seed = 12345u + static_cast<std::uint32_t>(kind);
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<std::uint8_t>(seed >> 16);
    };
    const int row = kind == '4' ? (width + 7) / 8 : kind == '5' ? width : 3 * width;
    for (int y = 0; y < height; ++y) {
        for (int i = 0; i < row; ++i) {
            // Runs and noise, so both kinds of compressed run occur.
            std::uint8_t b = (y / 8) % 2 ? next() : static_cast<std::uint8_t>(i / 5 * 17);
            if (kind == '4' && i == row - 1 && width % 8) b &= static_cast<std::uint8_t>(0xFF << (8 - width % 8));
            im.samples.push_back(b);
        }
    }
    return im;
}

// pnmtopclxl's output for the image, or nothing when it cannot be run.
bytes convert(const image& im, const char* options) {
    char path[] = "/tmp/corvane-pxl-oracle-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    const std::string head = std::string("P") + im.kind + "\n" + std::to_string(im.width) + " " +
                             std::to_string(im.height) + "\n" + (im.kind == '4' ? "" : "255\n");
    bool ok = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
    ok = ok && write(fd, im.samples.data(), im.samples.size()) == static_cast<ssize_t>(im.samples.size());
    close(fd);
    bytes out;
    if (ok) {
        const std::string cmd = std::string("pnmtopclxl ") + options + " " + path + " 2>/dev/null";
        if (std::FILE* p = popen(cmd.c_str(), "r")) {
            std::uint8_t buf[8192];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
            if (pclose(p) != 0) out.clear();
        }
    }
    unlink(path);
    return out;
}

// Run-length data as PCL XL compresses it: a count byte n below 128 is
// followed by n + 1 literal bytes; above 128 the next byte repeats 257 - n
// times.
bytes unpack_runs(const bytes& in) {
    bytes out;
    for (std::size_t i = 0; i < in.size();) {
        const std::uint8_t n = in[i++];
        if (n < 128) {
            for (int k = 0; k <= n && i < in.size(); ++k) out.push_back(in[i++]);
        } else if (n > 128 && i < in.size()) {
            out.insert(out.end(), 257u - n, in[i++]);
        }
    }
    return out;
}

// The attribute's elements from a recorded call ("id:type=a,b, ").
std::string attribute(const px_call& c, int id) {
    const std::string key = std::to_string(id) + ":";
    std::size_t at = c.attributes.find(key);
    while (at != std::string::npos && at != 0 && c.attributes[at - 1] != ' ') at = c.attributes.find(key, at + 1);
    if (at == std::string::npos) return {};
    const std::size_t eq = c.attributes.find('=', at);
    return c.attributes.substr(eq + 1, c.attributes.find(' ', eq) - eq - 1);
}

class pxl_oracle_test : public pxl_parser_fixture {
protected:
    void check(const image& im, const char* options) {
        const bytes job = convert(im, options);
        if (job.empty()) GTEST_SKIP() << "pnmtopclxl is not available";
        // The stream header line (binding byte and class name) ends at a
        // line feed; the driver's PCL XL instance reads it, the parser what
        // follows.
        const std::string text(job.begin(), job.end());
        const std::size_t header = text.find(") HP-PCL XL");
        ASSERT_NE(header, std::string::npos);
        const std::size_t body = text.find('\n', header) + 1;
        const bytes stream(job.begin() + static_cast<long>(body), job.end());

        reset(false);   // ')': low byte first
        const px_run whole = feed(stream);
        ASSERT_EQ(whole.code, px_end_of_language);
        EXPECT_EQ(whole.consumed, stream.size());
        for (const std::size_t piece : {8192, 1000, 7}) {
            reset(false);
            const px_run cut = feed(stream, {piece});
            EXPECT_EQ(cut.code, px_end_of_language);
            EXPECT_EQ(cut.calls, whole.calls) << "pieces of " << piece;
        }

        // BeginSession, OpenDataSource, BeginPage, SetColorSpace, SetCursor,
        // BeginImage, ReadImage..., EndImage, EndPage, CloseDataSource,
        // EndSession.
        const std::vector<px_call>& calls = whole.calls;
        ASSERT_GE(calls.size(), 11u);
        const std::vector<int> head = {pxtBeginSession, pxtOpenDataSource, pxtBeginPage,
                                       pxtSetColorSpace, pxtSetCursor,     pxtBeginImage};
        const std::vector<int> tail = {pxtEndImage, pxtEndPage, pxtCloseDataSource, pxtEndSession};
        for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(calls[i].tag, head[i]) << i;
        for (std::size_t i = 0; i < tail.size(); ++i) EXPECT_EQ(calls[calls.size() - 4 + i].tag, tail[i]) << i;
        const bool color = im.kind == '6';
        EXPECT_EQ(attribute(calls[3], pxaColorSpace), color ? "2," : "1,");
        const px_call& begin = calls[5];
        EXPECT_EQ(attribute(begin, pxaSourceWidth), std::to_string(im.width) + ",");
        EXPECT_EQ(attribute(begin, pxaSourceHeight), std::to_string(im.height) + ",");
        EXPECT_EQ(attribute(begin, pxaColorDepth), im.kind == '4' ? "0," : "2,");

        // The rows of every ReadImage block, decompressed, padded to 4 bytes.
        const std::size_t row = im.kind == '4' ? (im.width + 7) / 8 : color ? 3 * im.width : im.width;
        const std::size_t padded = (row + 3) / 4 * 4;
        bytes rows;
        int lines = 0;
        for (std::size_t i = head.size(); i < calls.size() - tail.size(); ++i) {
            const px_call& c = calls[i];
            ASSERT_EQ(c.tag, pxtReadImage);
            const int start = std::stoi(attribute(c, pxaStartLine));
            const int count = std::stoi(attribute(c, pxaBlockHeight));
            EXPECT_EQ(start, lines);
            const std::string mode = attribute(c, pxaCompressMode);
            const bytes block = mode == "1," ? unpack_runs(c.data) : c.data;
            ASSERT_TRUE(mode == "0," || mode == "1,") << mode;
            ASSERT_EQ(block.size(), static_cast<std::size_t>(count) * padded) << "block at line " << start;
            rows.insert(rows.end(), block.begin(), block.end());
            lines += count;
        }
        ASSERT_EQ(lines, im.height);
        for (int y = 0; y < im.height; ++y) {
            for (std::size_t i = 0; i < row; ++i) {
                // PBM marks black with 1, the gray image with 0.
                std::uint8_t want = im.samples[y * row + i];
                if (im.kind == '4') want = static_cast<std::uint8_t>(~want);
                std::uint8_t got = rows[y * padded + i];
                if (im.kind == '4' && i == row - 1 && im.width % 8) {
                    const auto used = static_cast<std::uint8_t>(0xFF << (8 - im.width % 8));
                    want &= used;
                    got &= used;
                }
                ASSERT_EQ(got, want) << "row " << y << " byte " << i;
            }
        }
    }
};

TEST_F(pxl_oracle_test, BitmapImage) { check(make_image('4', 301, 97), ""); }
TEST_F(pxl_oracle_test, GrayImage) { check(make_image('5', 300, 200), ""); }
TEST_F(pxl_oracle_test, ColorImage) { check(make_image('6', 123, 77), "-colorok"); }

}  // namespace
}  // namespace corvane::testing
