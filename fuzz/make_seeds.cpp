// Writes the seed corpora of every fuzz target from valid inputs made here:
// data encoded by the project's own encoders, jobs, command lines and
// serialised parameter lists.  Usage: make_seeds <folder>; each target's
// seeds go to <folder>/<target>/.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clist/clist_device.h"
#include "base/clist/clist_halftone.h"
#include "base/color/wts.h"
#include "base/color/overprint.h"
#include "base/device/device_mgmt.h"
#include "base/devices/printer.h"
#include "base/param/c_param_list.h"
#include "base/param/param_serialize.h"
#include "base/stream/filter_ascii.h"
#include "base/stream/filter_dct.h"
#include "base/stream/filter_eexec.h"
#include "base/stream/filter_fax.h"
#include "base/stream/filter_flate.h"
#include "base/stream/filter_lzw.h"
#include "base/stream/filter_png_pred.h"
#include "base/stream/filter_pstring.h"
#include "base/stream/filter_rle.h"
#include "base/font/truetype_writer_test_support.h"
#include "base/stream/file_stream.h"
#include "base/stream/iodev.h"
#include "base/transparency/pdf14_trans.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/truetype_seeds.h"
#include "pclxl/pxl_parser.h"
#include "pclxl/testing/pxl_job.h"

using namespace corvane;
using namespace corvane::fuzz;
namespace fs = std::filesystem;

namespace {

// Builds seed inputs in memory and stores each as one file in a folder named after its target
// below root, which main sets from its argument before anything is written. Most functions lay out
// a target's bytes by hand or through the encoders and pass them to write_seed. The order in main
// matters at the end: the page-level functions read back the files that earlier ones left in the
// pcl, hpgl and pxl folders, so they follow the last writer of those. The font list is made once
// in main and shared by the font functions. A failed write or encoder ends the program, while an
// external tool that cannot be run costs just the seeds that need it.
fs::path root;

// The folder is made on demand and an existing file is truncated, so two seeds with the same
// target and name would leave just the later one; names must differ within a target. A failed open
// leaves the stream in its failed state through the write, so the one test at the end covers both
// steps, and the program stops with status 1.
void write_seed(const std::string& target, const std::string& name, const bytes& data) {
    const fs::path dir = root / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) {
        std::fprintf(stderr, "make_seeds: cannot write %s\n", (dir / name).c_str());
        std::exit(1);
    }
}
// Takes the length from the string object, so zero bytes inside it are kept. A plain literal with
// a zero byte is already cut when it turns into a std::string, before it gets here; such callers
// use the s suffix or an explicit length.
bytes str(const std::string& s) { return bytes(s.begin(), s.end()); }
// Joins the parts in the order given with nothing between them, so a part whose size can vary
// needs its own length field or must come last. Callers also pass braced numbers such as {1, 0} as
// a part. Empty parts add nothing.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Sample data: text with repeats, and a small grey ramp image.
bytes text() {
    // Each line repeats most of the one before, which gives the dictionary coders something to
    // match, and holds parentheses and a backslash, the characters that the PostScript string
    // encoder has to escape.
    std::string s;
    for (int i = 0; i < 12; ++i) s += "Corvane renders print jobs; line " + std::to_string(i) + " (a\\b) repeats.\n";
    return str(s);
}
// Pixels run row by row with their components interleaved, w * h * colors bytes in all. The value
// wraps at 256: x 1, y 2, component 1 gives 7 + 6 + 50 = 63. Some callers want just a byte count
// and choose w and h to reach it, not to describe a picture.
bytes ramp(int w, int h, int colors) {
    bytes img;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < colors; ++c) img.push_back(static_cast<std::uint8_t>((x * 7 + y * 3 + c * 50) & 0xff));
    return img;
}
// Rows are padded to whole bytes: 173 columns make (173 + 7) / 8 = 22 bytes a row. Every fifth
// byte holds a four-pixel run that moves right by a pixel a row within a cycle of four (0xF0,
// 0x78, 0x3C, 0x1E), and the other bytes are solid in each seventh row. Neighbouring rows are thus
// alike but not equal, which suits two-dimensional fax coding.
bytes bilevel(int columns, int rows) {
    bytes img;
    const int raster = (columns + 7) / 8;
    for (int y = 0; y < rows; ++y)
        for (int b = 0; b < raster; ++b)
            img.push_back(static_cast<std::uint8_t>(((b + y / 3) % 5 == 0) ? 0xF0 >> (y % 4) : (y % 7 == 0 ? 0xFF : 0)));
    return img;
}

// The order is fixed: allocate by the template's own state type, initialise, then fill the
// defaults if the template has any. Callers set their own fields on the returned state afterwards;
// setting them earlier would let the defaults overwrite them. The callers' casts to a concrete
// state type rely on the template and the type matching.
stream_state* new_state(kq_memory_t* mem, const stream_template* t) {
    stream_state* st = s_alloc_state(mem, t->stype, "seed filter state");
    s_init_state(st, t, mem);
    if (t->set_defaults) t->set_defaults(st);
    return st;
}

// Encodes with normal buffers (the shape reader gives zeros).
bytes encode(kq_memory_t* mem, stream_state* st, const bytes& data) {
    // The shape reader gets length 0, so this byte is there to give it a valid address and is not
    // part of the data.
    const std::uint8_t none = 0;
    input_reader shape(&none, 0);
    int status = 0;
    bytes out = write_chain(mem, st, data, shape, &status);
    // A seed made from a failed encoder would not be the valid input its name promises, so the
    // whole run stops here instead of going on with partial output.
    if (status < 0) {
        std::fprintf(stderr, "make_seeds: an encoder failed (%d)\n", status);
        std::exit(1);
    }
    return out;
}

// The value given as early goes into the seed a second time as its first parameter byte (see
// decoder_seeds), so the decoder is told the same code-width rule the data was written with.
// Changing one side alone makes the seed undecodable.
bytes lzw(kq_memory_t* mem, const bytes& d, int early) {
    auto* st = static_cast<stream_LZW_state*>(new_state(mem, &s_LZWE_template));
    st->early_change = early;
    return encode(mem, st, d);
}
// A nonzero raw leaves out the zlib header and checksum. As with lzw, the caller repeats the value
// in the seed's parameter bytes, so that the decoder expects the same form.
bytes flate(kq_memory_t* mem, const bytes& d, int raw) {
    auto* st = static_cast<stream_zlib_state*>(new_state(mem, &s_zlibE_template));
    st->no_wrapper = raw;
    return encode(mem, st, d);
}
bytes rle(kq_memory_t* mem, const bytes& d) { return encode(mem, new_state(mem, &s_RLE_template), d); }
bytes ahx(kq_memory_t* mem, const bytes& d) { return encode(mem, new_state(mem, &s_AXE_template), d); }
bytes pss(kq_memory_t* mem, const bytes& d) { return encode(mem, new_state(mem, &s_PSSE_template), d); }
// 55665 is the starting key that the Type 1 font format defines for eexec data. That format also
// puts four filler bytes in front of the plain text, which a reader drops after decryption; the
// four fixed bytes here take that place and keep the output the same from run to run.
bytes eexec(kq_memory_t* mem, const bytes& d) {
    auto* st = static_cast<stream_exE_state*>(new_state(mem, &s_exE_template));
    st->key = 55665;
    return encode(mem, st, cat({str("\x11\x22\x33\x44"), d}));
}
// XOR with a constant is its own inverse, so the one byte x describes the table in both
// directions: with 0x5a, 0x41 becomes 0x1B and 0x1B becomes 0x41 again. The seed therefore needs
// to carry only x, not 256 table bytes.
bytes bt(kq_memory_t* mem, const bytes& d, std::uint8_t x) {
    auto* st = static_cast<stream_BT_state*>(new_state(mem, &s_BTE_template));
    for (int i = 0; i < 256; ++i) st->map[i] = static_cast<std::uint8_t>(i ^ x);
    return encode(mem, st, d);
}
// The data should be whole rows of (colors * bpc * columns + 7) / 8 bytes; 3 colours of 8 bits
// over 20 columns make 60. The same four numbers go through png_params into the seed, which keeps
// the description and the rows in step.
bytes png(kq_memory_t* mem, const bytes& d, int colors, int bpc, int columns, int predictor) {
    auto* st = static_cast<stream_PNGP_state*>(new_state(mem, &s_PNGPE_template));
    st->Colors = colors, st->BitsPerComponent = bpc, st->Columns = columns, st->Predictor = predictor;
    return encode(mem, st, d);
}
// Copies the whole parameter block over the defaults. decoder_seeds passes the same block to
// fax_params, so the seed's parameter bytes and its data come from one source.
bytes fax(kq_memory_t* mem, const bytes& d, const stream_CF_params& p) {
    auto* st = static_cast<stream_CFE_state*>(new_state(mem, &s_CFE_template));
    st->params = p;
    return encode(mem, st, d);
}
// The order of steps matters: the glue structure is allocated before any parameter is put, and the
// picture size and component count are set before encoding starts. The data must hold w * h *
// colors bytes, interleaved by pixel, as ramp makes them.
bytes dct(kq_memory_t* mem, const bytes& d, int w, int h, int colors) {
    auto* st = static_cast<stream_DCT_state*>(new_state(mem, &s_DCTE_template));
    if (s_DCTE_alloc_glue(st) < 0) std::exit(1);
    // The list is used in two phases. The three sizes are written first, then the list is switched
    // to reading, because s_DCTE_put_params takes them out of it. The release comes after that
    // call and before the encoding, which no longer needs the list.
    kq_c_param_list list{};
    kq_c_param_list_write(&list, mem);
    param_write_int(&list, "Columns", &w);
    param_write_int(&list, "Rows", &h);
    param_write_int(&list, "Colors", &colors);
    kq_c_param_list_read(&list);
    if (s_DCTE_put_params(&list, st) < 0) std::exit(1);
    kq_c_param_list_release(&list);
    return encode(mem, st, d);
}

// Shape bytes: normal buffers, or one-byte pieces and tiny buffers.
const bytes normal_shape(8, 0);
// Both shapes are eight bytes long, so the parameter bytes behind them start at the same offset in
// either form of a seed.
const bytes tiny_shape = {1, 0, 1, 0, 1, 1, 0, 1};

// Fax parameter bytes as the decoder target reads them.
bytes fax_params(const stream_CF_params& p) {
    // The flags are packed one bit each and must be 0 or 1, since a larger value would spill into
    // its neighbour. EndOfLine and EndOfBlock alone give 1 | 1 << 2 = 0x05, the value that
    // roundtrip_seeds writes by hand for its fax pair.
    std::uint8_t b = static_cast<std::uint8_t>(p.EndOfLine | p.EncodedByteAlign << 1 | p.EndOfBlock << 2 |
                                               p.BlackIs1 << 3 | p.FirstBitLowOrder << 4);
    // Columns travel as columns - 1, high byte first, so two bytes cover 1 to 65536: 173 becomes
    // 172, the bytes 0x00 0xAC. K travels as K + 1, which turns the smallest value used here, -1,
    // into 0. Rows has one byte and wraps above 255.
    const int col = p.Columns - 1;
    return {b, static_cast<std::uint8_t>(p.K + 1), static_cast<std::uint8_t>(col >> 8), static_cast<std::uint8_t>(col & 0xff),
            static_cast<std::uint8_t>(p.Rows), 0, 0, 0};
}
// PNG parameter bytes as the decoder target reads them (Colors up to 4).
bytes png_params(int colors, int bpc, int columns, int predictor) {
    // bpc must be one of these five values, because the search below has no other end.
    static const int bpcs[] = {1, 2, 4, 8, 16};
    int bi = 0;
    while (bpcs[bi] != bpc) ++bi;
    // One byte carries two choices: the depth index in steps of 1 and the predictor, counted from
    // 10, in steps of 5. Depth 8 with predictor 14 gives 3 + 5 * 4 = 23; dividing by 5 gives the
    // predictor back and the remainder the depth.
    const int b = bi + 5 * (predictor - 10);
    const int col = columns - 1;
    return {static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(colors - 1), static_cast<std::uint8_t>(col >> 8),
            static_cast<std::uint8_t>(col & 0xff), 0, 0, 0, 0};
}
// Fills up with zeros to the eight parameter bytes that stand in front of the data. A list longer
// than eight would be cut to eight, not rejected.
bytes params(std::initializer_list<std::uint8_t> v) {
    bytes p(v);
    p.resize(8);
    return p;
}

// Pairs each encoder's output with parameter bytes that describe it, so that a decoder gets
// through the whole of the data instead of failing at the first byte. A few inputs at the end are
// written by hand to reach forms the encoders do not produce.
void decoder_seeds(kq_memory_t* mem) {
    const bytes t = text();
    // A decoder seed is eight shape bytes, eight parameter bytes and then the encoded body. Each
    // body is written twice, differing in the shape bytes alone, so the same data meets both
    // ordinary and one-byte buffering.
    auto both = [&](const char* target, const std::string& name, const bytes& p, const bytes& body) {
        write_seed(target, name, cat({normal_shape, p, body}));
        write_seed(target, name + "-tiny", cat({tiny_shape, p, body}));
    };
    both("decode_lzw", "text", params({0}), lzw(mem, t, 0));
    both("decode_lzw", "early", params({1}), lzw(mem, t, 1));
    both("decode_flate", "wrapped", params({0}), flate(mem, t, 0));
    // The raw variant carries picture bytes instead of text, so the two flate seeds differ in
    // content as well as in wrapping.
    both("decode_flate", "raw", params({1}), flate(mem, ramp(40, 20, 3), 1));
    // One run-length code stands for at most 128 equal bytes, so the 300 bytes of x at the end
    // have to be split over several codes.
    both("decode_rld", "text", params({0}), rle(mem, cat({t, bytes(300, 'x')})));
    // The defaults are taken once and the loop then changes a few fields, so fields it does not
    // set have the same value in all three seeds.
    stream_CF_params cf{};
    s_CF_set_defaults_params(&cf);
    // The sign of K picks the fax coding: negative is purely two-dimensional, 0 purely
    // one-dimensional, positive a mixture. The seed names use K + 1, giving k0, k1 and k3.
    for (int k : {-1, 0, 2}) {
        cf.K = k;
        cf.Columns = 173;
        // With 0 rows the height is left open, so the end-of-block code switched on in the next
        // line is what marks the end of the picture.
        cf.Rows = 0;
        cf.EndOfBlock = 1;
        cf.EndOfLine = k == 0;
        both("decode_fax", "k" + std::to_string(k + 1), fax_params(cf), fax(mem, bilevel(173, 30), cf));
    }
    both("decode_dct", "gray", params({1, 0}), dct(mem, ramp(24, 16, 1), 24, 16, 1));
    // 17 x 9 is no multiple of the 8 x 8 blocks of JPEG, so this picture has incomplete blocks at
    // its right and lower edges; the gray and CMYK ones fill whole blocks.
    both("decode_dct", "rgb", params({0, 0}), dct(mem, ramp(17, 9, 3), 17, 9, 3));
    both("decode_dct", "cmyk", params({0, 0}), dct(mem, ramp(8, 8, 4), 8, 8, 4));
    for (int pred : {10, 11, 12, 13, 14}) {
        // The five seeds share picture and layout and differ in the predictor, 10 to 14, so each
        // row filter is reached with the same 60-byte rows.
        both("decode_png", "rgb-p" + std::to_string(pred), png_params(3, 8, 20, pred), png(mem, ramp(20, 6, 3), 3, 8, 20, pred));
    }
    // 70 one-bit columns make rows of 9 bytes with two unused bits at the end, and bilevel pads
    // its rows the same way, so rows and parameters agree.
    both("decode_png", "bits", png_params(1, 1, 70, 15), png(mem, bilevel(70, 8), 1, 1, 70, 15));
    // Two 16-bit components over 9 columns make rows of 9 * 2 * 2 = 36 bytes. ramp is called with
    // 18 x 4 x 2 just to get 144 bytes, which are four such rows.
    both("decode_png", "deep", png_params(2, 16, 9, 14), png(mem, ramp(18, 4, 2), 2, 16, 9, 14));
    both("decode_ahx", "text", params({}), ahx(mem, t));
    // Written by hand to mix what the encoder keeps regular: spaces, a line break, both letter
    // cases and an odd count of digits. The last digit, a lone 2, counts as 20 in ASCIIHex, so the
    // text decodes to "Hello" and a space.
    both("decode_ahx", "spaced", params({}), str("48 65 6c 6C\n6f2 >"));
    both("decode_eexec", "raw", params({4}), eexec(mem, t));
    // The same encrypted bytes once more as hexadecimal digits with the same parameters; eexec
    // data may come in either form, so the decoder has to tell them apart from the data itself.
    both("decode_eexec", "hex", params({4}), ahx(mem, eexec(mem, t)));
    both("decode_pstring", "text", params({0}), pss(mem, t));
    // Covers what the encoder's output may lack: an octal escape, escaped and balanced bare
    // parentheses, a backslash before a line break, which vanishes together with it, and text
    // behind the closing parenthesis, which no longer belongs to the string.
    both("decode_pstring", "escapes", params({0}), str("a\\101\\n\\(b\\)(nested (x)) \\\nrest) after"));
    both("decode_bt", "text", params({0x5a}), bt(mem, t, 0x5a));
}

// Encoders nest inside out: the filter applied last here is the first one the decoder undoes. The
// filter list in the seed must therefore run in the opposite order to the encoding calls,
// outermost first.
void chain_seeds(kq_memory_t* mem) {
    const bytes img = ramp(20, 6, 3);
    // ASCIIHex, then flate, then the PNG predictor.
    const bytes body = ahx(mem, flate(mem, png(mem, img, 3, 8, 20, 14), 0));
    // The numbers are looked up by name when the program runs, so the seeds follow the decoder
    // table if its entries are moved.
    const int ahx_i = decoder_index("ahx"), flate_i = decoder_index("flate"), png_i = decoder_index("png");
    // The seed starts with the number of filters less two, here 1 for three. Then come an index
    // byte and eight parameter bytes for each filter, the eight shape bytes and the body, which
    // thus begins at offset 1 + 3 * 9 + 8 = 36.
    for (const bytes* shape : {&normal_shape, &tiny_shape}) {
        write_seed("decode_chain", shape == &tiny_shape ? "ahx-flate-png-tiny" : "ahx-flate-png",
                   cat({{1, static_cast<std::uint8_t>(ahx_i)}, params({}), {static_cast<std::uint8_t>(flate_i)},
                        params({0}), {static_cast<std::uint8_t>(png_i)}, png_params(3, 8, 20, 14), *shape, body}));
    }
    // eexec inside ASCIIHex; LZW inside run length.
    const int eexec_i = decoder_index("eexec"), lzw_i = decoder_index("lzw"), rld_i = decoder_index("rld");
    // Two filters, so the count byte is 0. The parameter 4 belongs to eexec, the inner filter, and
    // matches the four bytes that eexec puts in front of the text; ASCIIHex has no parameters and
    // gets eight zeros.
    write_seed("decode_chain", "ahx-eexec",
               cat({{0, static_cast<std::uint8_t>(ahx_i)}, params({}), {static_cast<std::uint8_t>(eexec_i)},
                    params({4}), normal_shape, ahx(mem, eexec(mem, text()))}));
    // The text is LZW-coded first and run-length coded after that, so the run-length decoder comes
    // first in the list. The tiny shape makes the LZW codes reach the second filter in small
    // pieces.
    write_seed("decode_chain", "rld-lzw",
               cat({{0, static_cast<std::uint8_t>(rld_i)}, params({}), {static_cast<std::uint8_t>(lzw_i)},
                    params({0}), tiny_shape, rle(mem, lzw(mem, text(), 0))}));
}

// These seeds hold plain data instead of encoded data: the first byte picks an encoder and decoder
// pair, followed by its eight parameter bytes, two blocks of shape bytes and the data.
void roundtrip_seeds() {
    const bytes t = text();
    const bytes img = ramp(16, 16, 3);
    // One entry for each pair number, in the order of the pairs; the loop below counts to 10 by
    // hand, so a new entry needs that limit raised as well. Sizes are stored less one where the
    // comments show it, such as 20 for records of 21 bytes.
    const bytes p[] = {
        params({1}),                    // LZW early change
        params({0, 6}),                 // flate level 6
        params({1, 0, 20}),             // run length, 21-byte records
        params({0x05, 1, 9}),           // fax: EndOfLine, EndOfBlock, K 0, 80 columns
        params({3, 2, 0, 15, 4}),       // PNG: 8 bits, 3 colours, 16 columns, Paeth
        params({}),                     // ASCIIHex
        params({1, 2, 3, 4}),           // eexec
        params({}),                     // PostScript strings
        params({37, 11}),               // byte translation
        params({15, 15, 1, 40}),        // DCT 16x16 RGB
    };
    for (int pair = 0; pair < 10; ++pair) {
        // The fax, PNG and DCT pairs take rows of a fixed length, so they get the picture; its 16
        // x 16 x 3 = 768 bytes are exactly 16 PNG rows of 48 bytes and one DCT image of 16 x 16 in
        // RGB. The byte-oriented pairs get the text.
        const bytes& data = (pair == 3 || pair == 4 || pair == 9) ? img : t;
        write_seed("roundtrip", "pair" + std::to_string(pair),
                   cat({{static_cast<std::uint8_t>(pair)}, p[pair], normal_shape, normal_shape, data}));
        write_seed("roundtrip", "pair" + std::to_string(pair) + "-tiny",
                   cat({{static_cast<std::uint8_t>(pair)}, p[pair], tiny_shape, tiny_shape, data}));
    }
}

void pjl_seeds() {
    // The universal exit sequence, which ends whatever language is active and hands control back
    // to PJL. It opens or closes most of the jobs below, and in some it comes in the middle, so a
    // switch happens with data still to follow.
    const std::string uel = "\033%-12345X";
    // In the file-system jobs each binary block follows its command line at once and has exactly
    // the SIZE announced: 5 for hello, 3 for abc, 2 for ok. The next command follows with no line
    // break between, so a change to the data needs its SIZE changed too, or the rest of the job is
    // read as file data.
    const std::string jobs[] = {
        uel + "@PJL\n@PJL SET COPIES=2\n@PJL COMMENT hello\n@PJL ENTER LANGUAGE=PCL\n\033Epage\f" + uel,
        uel + "@PJL JOB NAME=\"x\"\n@PJL SET RESOLUTION=600\n@PJL DEFAULT DUPLEX=ON\n) HP-PCL XL;2;0\n" + uel +
            "@PJL EOJ\n" + uel,
        uel + "@PJL FSINIT VOLUME=\"0:\"\n@PJL FSMKDIR NAME=\"0:\\fonts\"\n"
              "@PJL FSDOWNLOAD FORMAT:BINARY NAME=\"0:\\fonts\\a.bin\" SIZE=5\nhello"
              "@PJL FSAPPEND FORMAT:BINARY NAME=\"0:\\fonts\\a.bin\" SIZE=3\nabc"
              "@PJL FSDIRLIST NAME=\"0:\\fonts\" ENTRY=1 COUNT=9\n@PJL FSQUERY NAME=\"0:\\fonts\\a.bin\"\n"
              "@PJL FSUPLOAD NAME=\"0:\\fonts\\a.bin\" OFFSET=1 SIZE=3\n@PJL FSDELETE NAME=\"0:\\fonts\\a.bin\"\n" + uel,
        uel + "@PJL FSINIT VOLUME=\"1:\"\n@PJL FSDOWNLOAD FORMAT:BINARY NAME=\"1:\\..\\x\" SIZE=2\nok@PJL SET COPIES=3\n" + uel,
        "\033Eab!cd" + uel + "@PJL SET LANGUAGE = PCLXL\n) HP-PCL XL;1;1\nmore" + uel,
        uel + "@PJL INFO VARIABLES\n@PJL INQUIRE COPIES\n@PJL DINQUIRE PAPER\n@PJL USTATUS DEVICE=ON\n@PJL RESET\n" + uel,
        "@PJL SET VIEWER = ON\n\033E\f\f\f" + uel,
    };
    int i = 0;
    // The names come from the position in the table, so a job inserted in the middle renames the
    // ones after it.
    for (const std::string& j : jobs) write_seed("pjl", "job" + std::to_string(i++), str(j));
}

// PCL5 jobs: a settings byte (page resolution, colour page) and two bytes
// seeding the buffer cuts (see fuzz_pcl.cpp) before each job.
namespace pcl_seed {

// The braces build the string from two separate characters, which keeps a zero high byte. Going
// through a C string would drop it, and with it the alignment of each header field that follows.
std::string be16(unsigned v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }
// PCL commands with binary data give the byte count in decimal in front of the final W. Taking the
// count from the data keeps both in step: the 64-byte font header becomes ")s64W" behind the
// escape, followed by the 64 bytes.
std::string data_cmd(const std::string& head, const std::string& data)
{
    return head + std::to_string(data.size()) + "W" + data;
}
// A 64-byte bitmap font header, 8-bit, bound to 8U, fixed pitch.
std::string bitmap_header()
{
    // The fields below are placed with replace at fixed offsets and equal lengths, so the string
    // stays at 64 bytes, the length that the header's first field states.
    std::string h(64, '\0');
    h.replace(0, 2, be16(64));
    h[3] = 1;
    // PCL numbers a symbol set as 32 times its number plus the letter's place in the alphabet: 8U
    // is 8 * 32 + 85 - 64 = 277.
    h.replace(14, 2, be16(8 * 32 + 'U' - 64));
    h.replace(16, 2, be16(120));
    h.replace(18, 2, be16(200));
    return h;
}
// A bitmap character (class 1) of width × height with `bits` after it.
std::string bitmap_char(unsigned width, unsigned height, const std::string& bits)
{
    // The 16 bytes start with PCL's raster character descriptor: format 4, a descriptor size of 14
    // and class 1. The bits follow unchecked, so a caller can announce a large character and pass
    // no bits at all, as font does.
    std::string c(16, '\0');
    c[0] = 4;
    c[2] = 14;
    c[3] = 1;
    // The top offset equals the height, which places the character's lower edge at the baseline.
    c.replace(8, 2, be16(height));
    c.replace(10, 2, be16(width));
    c.replace(12, 2, be16(height));
    // The advance is counted in quarter dots, so 64 moves the cursor by 16 dots, the width of the
    // ring glyph.
    c.replace(14, 2, be16(64));
    return c + bits;
}
std::string ring_glyph()
{
    // Rows 0 to 2 and 13 to 15 are solid and the ten between have three pixels set at each side
    // (0xE007), which gives a hollow 16 x 16 square with edges three pixels thick, 32 bytes in
    // all.
    std::string r;
    for (int y = 0; y < 16; ++y)
        r += (y < 3 || y > 12) ? be16(0xFFFF) : be16(0xE007);
    return r;
}
std::string font(int id)
{
    // The id comes first because the header download applies to the current font id, and each
    // character code comes before its own data. Code 66 announces 2896 x 2896 pixels, 362 * 2896 =
    // 1048352 bytes, and brings none of them, so a job that prints B uses a character whose raster
    // is missing.
    return "\033*c" + std::to_string(id) + "D" + data_cmd("\033)s", bitmap_header()) + "\033*c65E" +
           data_cmd("\033(s", bitmap_char(16, 16, ring_glyph())) + "\033*c66E" +
           data_cmd("\033(s", bitmap_char(2896, 2896, ""));
}
// A symbol set of codes 32-127 under id.
std::string symbol_set(unsigned id)
{
    // The 18-byte header announces its own size, the id and the code range 32 to 127; the table
    // behind it must then have 96 entries of two bytes. Together that is 210 bytes, the count that
    // data_cmd writes.
    std::string h(18, '\0');
    h.replace(0, 2, be16(18));
    h.replace(2, 2, be16(id));
    h[4] = 3;    // Unicode-valued
    h[17] = 1;
    h.replace(6, 2, be16(32));
    h.replace(8, 2, be16(127));
    // One entry differs from its code: A maps to the character B. Text printed through this set
    // therefore changes visibly, where a pure identity table would look the same whether it was
    // used or not.
    for (unsigned c = 32; c <= 127; ++c)
        h += be16(c == 'A' ? 'B' : c);
    return "\033*c" + std::to_string(id) + "R" + data_cmd("\033(f", h);
}
std::string pattern(int id, int format, int bits, int height, int width, const std::string& rows)
{
    // The string is built from single characters, so its zero bytes survive. The header is 8 bytes
    // with height and width, and a 16 x 16 pattern of one bit adds 32 bytes of rows, giving a
    // count of 40. The count comes from the rows passed in and not from height and width, so the
    // two can disagree.
    std::string h = {static_cast<char>(format), 0, static_cast<char>(bits), 0};
    h += be16(height) + be16(width) + rows;
    return "\033*c" + std::to_string(id) + "G" + data_cmd("\033*c", h);
}
// The operation byte counts as data: operation 4 with the name six gives a count of 4. An empty
// name still sends one byte.
std::string alnum(int op, const std::string& s) { return data_cmd("\033&n", std::string(1, static_cast<char>(op)) + s); }

}  // namespace pcl_seed

void pcl_seeds() {
    using namespace pcl_seed;
    using namespace std::string_literals;
    // Used inside jobs to leave PCL and come back through PJL; the same sequence as in pjl_seeds.
    const std::string uel = "\033%-12345X";
    // Sixteen rows of two bytes with alternate pixels set, the rows of a 16 x 16 pattern of one
    // bit.
    const std::string fill16 = std::string(32, '\xAA');
    // Literals with \x00 in them carry the s suffix, which keeps the bytes behind the zero;
    // without it the conversion to std::string would stop there and silently shorten the job. The
    // position in this table matters too: the settings and the resident-font choice below go by
    // index, so new jobs belong at the end.
    const std::string jobs[] = {
        "\033E\033&l1o2a3H\033&k12H\033&a5L\ttext\r\n\033*p300x-50Y\033&f0S\033&f1S\f",
        "\033E\033&l26A\033&l1O\033&u600D\033*b5Wabcde\033*b99999Wshort",
        "\033E\033&l3X\033&l1S\033&a59R\n\n\033=\033&l48C\033&l10E\n" + uel + "@PJL\n\033E\f",
        "\033YDisplay\033&l1O\rmode\033Z\033&a90P\0339\033*p1R",
        "\033E\033*b-3W\033&a4000000000C\033&l2147483648X\033%-12345X",
        // Macros: define, execute, call, overlay, deletion inside playback.
        "\033E\033&f5Y\033&f0XMacro text\033*c100a100b0P\033&f1X\033&f2X\033&f3X\033&f4X\f\033&f8X\f" +
            alnum(4, "six") + "\033&f0Xin six" + alnum(21, "") + "\033&f1X\033&f3X" + alnum(4, "six") +
            "\033&f2X\033&f7X",
        "\033E" + alnum(4, "x") + "\033&f0XOv" + alnum(4, "x") + alnum(21, "") + "\033&f1X\033&f9Y" + alnum(5, "x") +
            "\033&f4Xpage\fpage2\f",
        // Soft fonts: download, print, delete inside a called macro.
        "\033E" + font(7) + "\033(7XAAB\033&f3Y\033&f0X\033*c7d2F\033&f1X\033&f3XAA\033*c0FA\f",
        "\033E" + font(8) + alnum(0, "named") + alnum(2, "named") + "\033(8X" + alnum(1, "named") + "AB" +
            alnum(1, "named") + alnum(3, "named") + alnum(20, "named") + "A\f",
        // Symbol sets: download, use, download again while in use, delete.
        "\033E" + symbol_set(341) + "\033(10KABC" + symbol_set(341) + "ABC\033*c341R\033*c2SABC\f",
        // Patterns: ids that share a key, negative ids, fills, deletion.
        "\033E" + pattern(7, 0, 1, 16, 16, fill16) + "\033*c100a100b4P\033*c65543G\033*c2Q\033*c7G"
            "\033*c100a100b4P\033*c-7G\033*v4T\033*c50a50b5P" + pattern(-65543, 1, 8, 2, 2, "\x01\x02\x03\x04") +
            "\033*c0Q\033*c100a100b4P\033*c1G\033*c8W\x01\x00\x08\x00\x10\x00\x10\x00\033*v4T\033*c9a9b5P\f"s,
        // Palettes and configure image data.
        "\033E\033*r3U\033*v6W\x00\x01\x03\x08\x08\x08\033*v255a0b0c2I\033*v2S\033*c50a50b0P"
            "\033*v6W\x00\x00\x08\x40\x40\x40\033&p1i0S\033&p1S\033*p2P\033*p0P\033*v1N\033*v1O\033*l240O\f"s,
        // Raster graphics: rows by plane, more planes than the palette.
        "\033E\033*t150R\033*r16S\033*r1A" + [] {
            // Each of the 16 rows is sent as two planes: V transfers a plane and stays in the row,
            // W transfers the last plane and moves on to the next row.
            std::string r;
            for (int i = 0; i < 16; ++i) r += "\033*b2V\xFF\xFF\033*b2W\xFF\xFF";
            return r;
        }() + "\033*rC\033*r-4U\033*r1A\033*b3M\033*b4V\x01\xFF\x00\xAA\033*b2W\xFF\x00\033*rB\f"s,
        // An overlay and a call around a palette, the print mode, raster
        // and a plot label; a call around a pattern, a font deleted and an
        // open polygon.
        "\033E\033*r3U\033*v255a0b0c1I\033&p5I\033&p6C\033&p5S\033&f7y0X\033&b1M\033*r1A\033*b2W\xFF\x0F"
            "\033%0BIN;SA;LBov\x03\033%0A\033&f1X\033&f7y4X\033&f7y3X\033*c50a50b0P\f\033*r1A\033*b1W\xF0\f"s,
        "\033E" + font(9) + "\033&f6y0X" + pattern(3, 0, 1, 16, 16, fill16) +
            "\033*v4T\033(9X\033*c9d2F\033%0BPM0;PD10,10,90,40\033&f1X\033(9XA\033&f6y3X\033*c3G"
            "\033*c100a100b4PAB\033&f6y4X\f",
        // Raster-fill patterns defaulted and redefined inside a call and the
        // overlay, then filled with; a page size and an orientation set
        // inside a call and the overlay, then a plot on the next page.
        "\033E\033%0BIN;RF1,2,2,1,0,0,1;FT11,1;PW1;\033%0A\033&f7y0X\033%0BIN;RF2,1,1,1;RF1;\033%0A\033&f1X"
            "\033&f7y3X\033&f7y4X\f\033%0BRA2000,2000;FT11,2;RR500,500;\033%0A\033&f5X\f"s,
        "\033E\033*c50a50b0P\033&f8y0X\033&l26A\033*c9a9b0P\033&f1X\033&f9y0X\033&l1O\033&f8y3X\033&f1X"
            "\033&f8y3X\033%1BIN;PD900,900;\033%0A\033&f9y4X\033*c5a5b0P\f\033&f5X\033%1BPA0,0;PD99,99;\033%0A\f"s,
    };
    // Three bytes for each entry, used in turn: job 7 takes entry 7 % 6 = 1. The entries are not
    // terminated strings, and some contain zeros, so they must be copied by length.
    const char settings[][3] = {{0, 1, 2}, {5, 3, 4}, {2, 9, 9}, {7, 0, 1}, {1, 7, 0}, {6, 2, 8}};
    int i = 0;
    for (const std::string& j : jobs) {
        // The length 3 is given because a settings entry may start with or contain a zero byte,
        // where a copy without a length would end.
        std::string s(settings[i % 6], 3);
        // Text with the resident fonts: the first job, a font deleted in
        // use, and a symbol set over a resident font.
        if (i == 0 || i == 8 || i == 9)
            s[0] = static_cast<char>(s[0] | 0x38);
        // The three bytes in front of the job are part of this target's format. band_pages_seeds
        // and driver_pages_seeds read these files back and take off exactly three bytes, so a
        // longer prefix here has to be matched there.
        write_seed("pcl", "job" + std::to_string(i), str(s + j));
        ++i;
    }
}

void cmdline_seeds() {
    // Builds a command-line seed: the text of an argument file, 0xFF, then the arguments separated
    // by zero bytes. There is no zero behind the last one, so an empty list ends at the 0xFF. 0xFF
    // is the divider and must not occur in the file text.
    auto line = [](const std::string& file, const std::vector<std::string>& args) {
        bytes out = str(file);
        out.push_back(0xFF);
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (i) out.push_back(0);
            out.insert(out.end(), args[i].begin(), args[i].end());
        }
        return out;
    };
    // The argument-file text is empty here, so this seed starts directly with the 0xFF divider and
    // the options all come from the argument part.
    write_seed("cmdline", "options", line("", {"-dNOPAUSE", "-sDEVICE=fuzznull", "-r300x600", "-g850x1100",
                                               "-dFirstPage=2", "-dLastPage=3", "-E1", "-LPCL", "-lPCL5C", "job.pcl"}));
    write_seed("cmdline", "atfile",
               line("# options\n-dNOPAUSE \"-sOutputFile=out put.pbm\" \\\n-r100\n-sDEVICE=fuzznull\n", {"@", "-Z:", "a", "-K1000", "b"}));
    write_seed("cmdline", "pjl", line("", {"-J@PJL SET COPIES=3;@PJL SET PAPER=A4", "-dBATCH", "-sPAPERSIZE=letter", "f"}));
    write_seed("cmdline", "nested", line("@in-args\n", {"@"}));
    write_seed("cmdline", "usage", line("", {"-h"}));
}

void param_list_seeds(kq_memory_t* mem) {
    // Builds one list with a value of each kind and stores its serialised bytes. The list goes
    // through three phases that cannot be swapped: writing the values, switching to reading,
    // serialising. It is released when the bytes have been copied into the seed.
    kq_c_param_list list{};
    kq_c_param_list_write(&list, mem);
    const bool t = true;
    const int i = -42;
    const std::int64_t l = 5000000000ll;
    const float f = 0.25f;
    const kq_param_string s{reinterpret_cast<const std::uint8_t*>("text"), 4, 1};
    const kq_param_string n{reinterpret_cast<const std::uint8_t*>("Name"), 4, 1};
    const int iv[] = {1, 2, 3};
    const float fv[] = {0.5f, 1.5f};
    const kq_param_int_array ia{iv, 3, 1};
    const kq_param_float_array fa{fv, 2, 1};
    const kq_param_string sv[] = {s, n};
    const kq_param_string_array sa{sv, 2, 1};
    param_write_null(&list, "Null");
    param_write_bool(&list, "Bool", &t);
    param_write_int(&list, "Int", &i);
    param_write_long(&list, "Long", &l);
    param_write_float(&list, "Float", &f);
    param_write_string(&list, "String", &s);
    param_write_name(&list, "Name", &n);
    param_write_int_array(&list, "IntArray", &ia);
    param_write_float_array(&list, "FloatArray", &fa);
    param_write_string_array(&list, "StringArray", &sa);
    param_write_name_array(&list, "NameArray", &sa);
    kq_param_collection dict{};
    // Opening a collection gives a list of its own in dict.list, and the values inside must be
    // written to that list, not to the outer one. The inner collection is opened from dict.list
    // and closed before it, so the ends come in the reverse order of the beginnings.
    list.procs->begin_xmit_collection(&list, "Dict", &dict, kq_param_collection_dict);
    param_write_int(dict.list, "Inner", &i);
    kq_param_collection inner{};
    dict.list->procs->begin_xmit_collection(dict.list, "Deeper", &inner, kq_param_collection_dict);
    param_write_string(inner.list, "S", &s);
    dict.list->procs->end_xmit_collection(dict.list, "Deeper", &inner);
    list.procs->end_xmit_collection(&list, "Dict", &dict);
    // Serialising reads the values back out, so the list has to leave its writing phase first.
    kq_c_param_list_read(&list);
    // With no buffer the call just reports the size needed; the second call, with a buffer of that
    // size, writes the bytes.
    const int size = kq_param_list_serialize(&list, nullptr, 0);
    // The store is made of 64-bit words to give the serialised data eight-byte alignment, which a
    // byte vector does not promise. size / 8 + 1 words hold at least size bytes: 40 bytes get 6
    // words, 48 bytes.
    std::vector<std::uint64_t> store(static_cast<std::size_t>(size) / 8 + 1);
    kq_param_list_serialize(&list, reinterpret_cast<std::uint8_t*>(store.data()), size);
    const auto* b = reinterpret_cast<const std::uint8_t*>(store.data());
    // Copies exactly size bytes, so the spare bytes from rounding up to whole words do not end up
    // in the seed.
    write_seed("param_list", "every-kind", bytes(b, b + size));
    kq_c_param_list_release(&list);

    // A second list with one integer gives a very short seed, from which small changes reach the
    // basic record without a long prefix. It goes through the same phases and the same two calls
    // as the large one.
    kq_c_param_list one{};
    kq_c_param_list_write(&one, mem);
    param_write_int(&one, "A", &i);
    kq_c_param_list_read(&one);
    const int n1 = kq_param_list_serialize(&one, nullptr, 0);
    std::vector<std::uint64_t> s1(static_cast<std::size_t>(n1) / 8 + 1);
    kq_param_list_serialize(&one, reinterpret_cast<std::uint8_t*>(s1.data()), n1);
    const auto* b1 = reinterpret_cast<const std::uint8_t*>(s1.data());
    write_seed("param_list", "one-int", bytes(b1, b1 + n1));
    kq_c_param_list_release(&one);
}

// HP-GL/2: a mode byte (1: a plot to wrap in HP-GL/2 mode, 0: a whole job),
// 8 piece sizes, the plot or job.  Plots reach every command family (vectors,
// arcs, polygons, fills, line attributes, labels and fonts, configuration,
// encoded polylines with ':' and '>', raster fills, comments and names);
// jobs are the examples and plots wrapped with PCL picture-frame and
// universal-exit bytes around them.
void hpgl_seeds() {
    // Builds the long runs of one command used in the last plot, where fifty moves of 32767
    // columns and lines push the label position far outside the page before a character is drawn.
    const auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    // Octal \003 is the character that ends a label by default, so a plot without it keeps reading
    // commands as label text. One plot uses this on purpose: its label runs on through an exit
    // sequence to the end. The plots are wrapped in HP-GL/2 mode by the target and so contain no
    // mode switch of their own, apart from one stray escape in the malformed plot.
    const std::string plots[] = {
        "SP1;PU0,0;PD1016,0,1016,1016;PA10,20;PR-5.5,.5;CI100;AA0,0,90,5;AR50,50,-45;AT100,100,200,0;PU;",
        "sc0,100,0,100,1;pa50,50;pm0;pd10,10 20 20;pm1;pd30,30;pm2;fp;ep;LT-2,4,1;PW.35;SP0;",
        "SP1;SC0,1000,1000,0;PU100,100;PD900,900;SC;IP0,0,4000,4000;IR10,10,90,90;IW100,100,3000,3000;RO90;PA0,0;PD500,0;",
        "SP1;PA1000,1000;BZ1,2,3,4,5,6;BR10,20,30,40,50,60;RT10,10,20,0;ER300,200;EA2000,2000;RA2500,2500;RR100,100;WG200,0,90;EW200,90,90;",
        "SP1;FT3,50,45;PA100,100;RA1000,1000;FT4,40,30;RR500,500;FT10,30;WG300,0,120;FT11,2;UL2,10,5,10,5;LT2,3,1;PD3000,100;",
        "SP1;RF1,4,4,1,0,0,1,0,1,1,0,0,1,1,0,1,0,0,1;FT11,1;PA500,500;RA1500,1500;AC10,10;SV1,50;TR0;MC1,90;PP1;",
        "SP1;LA1,4,2,6,3,5;LT1,2,0;PD2000,2000;LT;LT-5,4,1;CI300;LA;PW0.5,2;WU1;PW2,1;PD4000,0;",
        "SP1;PA1000,1000;DT*,1;LBABC*DI0,1;LBturned\003SI.3,.4;SL.5;LBslant\003CP2,1;LB\r\nline\003",
        "SP1;SD1,21,2,1,4,10,5,0,6,3,7,4148;PA500,2000;LBSelected font\003AD1,21,4,12;SA;LBalt\016x\017\003SS;LO5;LB origin\003",
        "SP1;DV1;LBvertical\003DV0;DR1,1;LBrel\003ES.5,.2;LBspaced\003TD1;LB\t\b\003CF2,1;LBfilled\003",
        "SP1;PE<=:2>3?@A`{|}<^_?>;PE7:1<=?@A__;PE:1<=__@@bb;",
        "SP1;CO\"comment ; PD100,100;\";CO unquoted PU;BP1,\"name\",2,1,3,0;SM*;PA100,100,200,200;SM;PU;",
        "SP1;PS2032,1016;EC;RP;PG;NP4;PC2,255,0,0;CR0,255,0,255,0,255;SP2;PD500,500;",
        "SP1;PA1000,1000;LB\033%-12345X@PJL\r\n\033E text",
        "PA2147483647,99999999999;PA-1.5.5,1\n2,,,3;SP99999999999;P;A1\033%0APA1",
        "SP1;PA1000,1000;" + repeat("CP32767,32767;", 50) + "LBZ\003LT2,0.0001,1;PD100000,0;",
    };
    // The eight bytes set the piece sizes in which the target hands over the data. The first and
    // third set cut inside commands and numbers, the second passes data in large pieces, so the
    // same plot meets quite different boundaries.
    const std::uint8_t shapes[][8] = {
        {0, 1, 6, 15, 2, 200, 3, 0},            // tiny pieces and one large
        {255, 255, 255, 255, 255, 255, 255, 255},   // whole windows
        {7, 130, 0, 64, 1, 250, 31, 3},
    };
    int i = 0;
    for (const std::string& plot : plots) {
        int k = 0;
        for (const auto& shape : shapes) {
            // Mode byte 1 marks a bare plot. With the eight shape bytes the prefix is 9 bytes, and
            // band_pages_seeds and driver_pages_seeds strip exactly that many and use the low bit
            // of the first one to tell a plot from a job.
            bytes seed = {1};
            seed.insert(seed.end(), shape, shape + 8);
            seed.insert(seed.end(), plot.begin(), plot.end());
            // The "-shape" part of the name is read elsewhere: the page-level functions keep just
            // the files with "-shape0" among those that contain "-shape". Renaming it would make
            // them take each plot three times.
            write_seed("hpgl", "plot" + std::to_string(i) + "-shape" + std::to_string(k++), seed);
        }
        ++i;
    }
    // Whole jobs: the HP-GL/2 example, picture frame and plot size set from
    // PCL, a label cut by the end of a job, long PE numbers cut by the window.
    std::vector<std::pair<std::string, std::string>> jobs;
    {
        // If the example cannot be opened the iterators meet at once and the job is empty; the
        // seed is still written and then holds just its nine prefix bytes.
        std::ifstream f(std::string(CORVANE_SOURCE_DIR) + "/examples/hpgl-frame.pcl", std::ios::binary);
        jobs.emplace_back("example-hpgl-frame", std::string(std::istreambuf_iterator<char>(f), {}));
    }
    jobs.emplace_back("frame-and-plot-size",
                      "\033E\033*c3600x2880Y\033*p300x300Y\033*c0T\033*c5K\033*c4L\033%1BIN;SP1;PD1000,1000;\033%0A"
                      "\033*c99999999K\033%1BPA0,0;PD500,0;\033%0A\033E");
    jobs.emplace_back("label-cut-by-job-end", "\033E\033%0BIN;SP1;PA1000,1000;LBabc\033%-12345X@PJL\r\n\033Etext\f");
    // The blanks put 9000 bytes between the start of the encoded polyline and its first digit, so
    // the command cannot fit in one small window of input and has to be resumed.
    jobs.emplace_back("pe-long-number", "\033E\033%0BIN;SP1;PE:" + std::string(9000, ' ') + "A;PA0,0;PD100,100;\033%0A\033E");
    // The quoted name contains what look like plot commands. A reader that loses track of the
    // opening quote while skipping 600 characters would draw them.
    jobs.emplace_back("bp-long-name", "\033E\033%0BIN;SP1;BP1,\"" + std::string(600, 'x') + "PA0,0;PD4000,4000;\",2,1;PU;\033%0A\033E");
    for (const auto& [name, job] : jobs) {
        // Mode byte 0 marks a whole job, which brings its own mode switches, followed by one mixed
        // set of eight piece sizes.
        bytes seed = {0, 3, 200, 0, 90, 255, 17, 1, 140};
        seed.insert(seed.end(), job.begin(), job.end());
        write_seed("hpgl", name, seed);
    }
}

// Raster rows: row size, then decompression operations, an adaptive block
// sequence and raster commands.
void pcl_raster_seeds() {
    // After the row size each operation is 0, a method, a two-byte length and the data. Method 1
    // has count and value pairs, the count less one: 2, 0xAA, 0, 0x55 is three times 0xAA and one
    // 0x55. In method 2 0xFE repeats the next byte three times and 0x80 does nothing. In method 3
    // 0x20 replaces two bytes at offset 0, here with 7 and 8.
    const bytes rows = {0, 8,
                        0, 0, 0, 2, 0xF0, 0x0F,               // method 0
                        0, 1, 0, 4, 2, 0xAA, 0, 0x55,         // method 1
                        0, 2, 0, 3, 0xFE, 0xAA, 0x80,         // method 2
                        0, 3, 0, 3, 0x20, 7, 8,               // method 3
                        0, 9, 0, 5, 0x09, 7, 8, 0xA3, 2};     // method 9
    write_seed("pcl_raster", "methods", rows);
    // One adaptive block of 21 bytes for rows of 4. Each entry is a method and a two-byte count:
    // two bytes of plain data, 10 empty rows (method 4), 3 copies of the previous row (method 5),
    // then two bytes each for methods 2 and 3. The entries take 5 + 3 + 3 + 5 + 5 bytes, and the
    // 21 must be changed with them.
    const bytes adaptive = {0, 4, 1, 0, 21, 0, 0, 2, 0xF0, 0x0F, 4, 0, 10, 5, 0, 3, 2, 0, 2, 0xFE, 0xAA, 3, 0, 2, 0x20, 1};
    write_seed("pcl_raster", "adaptive", adaptive);
    // Commands are seven bytes long, and the value sits at the end with its high byte first: 1, 44
    // is 256 + 44 = 300 and 2, 208 is 512 + 208 = 720.
    const bytes commands = {0, 2,
                            2, 0, 1, 0, 0, 1, 44,    // resolution 300
                            2, 6, 1, 0, 0, 0, 9,     // compression 9
                            2, 4, 3, 0, 0, 2, 208,   // destination width 720.x
                            2, 9, 1, 0, 0, 0, 1,     // line path up
                            2, 8, 0, 0, 0, 0, 0,     // end, reset compression
                            2, 0, 1, 0, 0, 0, 0};    // resolution 0
    write_seed("pcl_raster", "commands", commands);
}


// Soft fonts: operations (see fuzz_pcl_softfont.cpp) building bitmap,
// TrueType and Intellifont downloads, font control and string ids.
void pcl_softfont_seeds(const std::vector<std::pair<std::string, font_bytes>>& fonts) {
    bytes bitmap = {0, 0, 5,              // font id 5
                    2, 0, 0, 1, 0,        // format 0 header as is
                    1, 'A',               // character code
                    3, 0, 8, 8};          // bitmap 9 x 9
    // A 9 x 9 bitmap takes two bytes a row, so the operation above is followed by 18 bytes. With
    // fewer the next operation would be eaten as pixels.
    for (int i = 0; i < 18; ++i) bitmap.push_back(static_cast<std::uint8_t>(0x5A + i));
    bitmap.insert(bitmap.end(), {0, 1,
                                 1, 'B', 3, 1, 7, 5, 6, 2, 3, 5, 0, 0, 8, 0, 1,   // compressed
                                 4, 3, 0x11, 0x22, 0x33,                         // continuation
                                 7, 0, 5, 0,                                     // select, print
                                 5, 5, 5, 3, 5, 6, 5, 2, 5, 1, 5, 0});           // font control
    write_seed("pcl_softfont", "bitmap", bitmap);
    bytes tt = {0, 0, 6, 2, 4, 0, 1, 1, 1, 'A', 3, 4, 10, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 1, 7, 0, 6, 0,
                2, 5, 0, 1, 1, 2, 1, 2, 0, 0, 0};
    write_seed("pcl_softfont", "truetype", tt);
    bytes intelli = {0, 0, 7, 2, 2, 0, 1, 0, 1, 'C', 3, 2, 20};
    // The character is followed by 20 bytes of made-up outline data, as many as the last byte
    // above says, so the operations appended after the loop are still read as operations.
    for (int i = 0; i < 20; ++i) intelli.push_back(static_cast<std::uint8_t>(i * 13));
    intelli.insert(intelli.end(), {0, 1, 3, 3, 2, 0, 1, 2, 3, 0, 1, 0});
    write_seed("pcl_softfont", "intellifont", intelli);
    const bytes ids = {6, 0, 3, 'a', 'b', 'c', 2, 0, 0, 1, 0, 6, 2, 3, 'a', 'b', 'c', 6, 3, 3, 'x', 'y', 'z',
                       6, 4, 1, 'm', 8, 0, 2, 20, 0, 1, 0, 8, 1, 8, 3, 6, 5, 1, 'm', 6, 6, 0, 6, 7, 0, 6, 8, 0,
                       9, 7, 6, 5, 3, 'm', '/', 'x', 10, 4, 'a', 'b', 'c', '\f'};
    // The other seeds here load one font each; this one goes through the operations on string ids,
    // with the names abc, xyz and m defined and used again, so that lookups find some of them and
    // miss others.
    write_seed("pcl_softfont", "ids", ids);
    // The same downloads rendered through "pdfwrite" (first byte 0xFF).
    for (const auto& [name, seed] : {std::pair<const char*, const bytes*>{"pdf-bitmap", &bitmap},
                                     {"pdf-truetype", &tt}, {"pdf-intellifont", &intelli}}) {
        // The 0xFF goes in front of the unchanged operations, so each download has two seeds that
        // differ in the output device alone.
        bytes b = {0xFF};
        b.insert(b.end(), seed->begin(), seed->end());
        write_seed("pcl_softfont", name, b);
    }
    // Each font downloaded whole: id 9, its global tables, every glyph
    // under code 33 + its index, then printed.  A whole job per input is
    // slow: the chains and four of the resident fonts (one of each family,
    // one of each style) are enough here.
    static const char* const some[] = {"resident-LiberationSans", "resident-LiberationSerif-Bold",
                                       "resident-LiberationMono-Italic", "resident-DejaVuSans"};
    // Names that start with "resident-" have to be in the short list above, while the composite
    // chains have other names and all pass. A font that fails one of the size checks below is left
    // out without a message.
    for (const auto& [name, font] : fonts) {
        if (name.rfind("resident-", 0) == 0 &&
            std::find(std::begin(some), std::end(some), name) == std::end(some))
            continue;
        const font_bytes gt = global_tables_of(font);
        // The global tables travel behind a two-byte length, so an empty set or one above 65535
        // bytes cannot be written and the font is skipped.
        if (gt.empty() || gt.size() > 0xFFFF) continue;
        bytes job = {0, 0, 9, 11};
        job.push_back(static_cast<std::uint8_t>(gt.size() >> 8));
        job.push_back(static_cast<std::uint8_t>(gt.size()));
        job.insert(job.end(), gt.begin(), gt.end());
        job.push_back(1);   // fix the checksum, no mutation
        const std::vector<font_bytes> glyphs = glyphs_of(font);
        bytes text;
        // At most 90 glyphs are sent, so the codes run from 33 to 122 and both code and glyph
        // index fit in one byte. The code is 33 plus the index for an empty glyph too, which keeps
        // the two in a fixed relation.
        for (std::size_t gi = 0; gi < glyphs.size() && gi < 90; ++gi) {
            const font_bytes& g = glyphs[gi];
            job.insert(job.end(), {1, static_cast<std::uint8_t>(33 + gi), 12, 0, static_cast<std::uint8_t>(gi),
                                   static_cast<std::uint8_t>(g.size() >> 8), static_cast<std::uint8_t>(g.size())});
            job.insert(job.end(), g.begin(), g.end());
            text.push_back(static_cast<std::uint8_t>(33 + gi));
        }
        // Fifteen characters are enough to print from the font. The count also goes into a single
        // byte of the print operation, so it has to stay below 256.
        text.resize(std::min<std::size_t>(text.size(), 15));
        job.insert(job.end(), {7, 0, 9, static_cast<std::uint8_t>(text.size())});
        job.insert(job.end(), text.begin(), text.end());
        // Jobs above 65535 bytes are dropped instead of shortened, since a job cut in the middle
        // of a glyph would lose the print operation at its end.
        if (job.size() <= 0xFFFF) write_seed("pcl_softfont", "truetype-" + name, job);
        // The comparison is strict here and not above, because one more byte is put in front of
        // the job and the result must keep to the same limit.
        if (name == "resident-LiberationSans" && job.size() < 0xFFFF) {
            job.insert(job.begin(), 0xFF);
            write_seed("pcl_softfont", "pdf-truetype-" + name, job);
        }
    }
}

}  // namespace

// Resident fonts: the synthetic font with a name table whose seventh record
// names a row of the resident-font table (so the whole load runs), the same
// in 16-bit form, and a name table cut short.
void resident_font_seeds() {
    using namespace corvane::tt_testing;
    // Builds a TrueType name table: a 6-byte header, 12 bytes for each record, then the text. The
    // header's third field says where the text starts, 6 + 12 * 7 = 90 for seven records, so the
    // record count has to be known before anything is written.
    auto name_table = [](const std::string& name, bool wide, int records) {
        corvane::tt_testing::bytes t;
        put16(t, 0);
        put16(t, static_cast<std::uint32_t>(records));
        put16(t, static_cast<std::uint32_t>(6 + 12 * records));
        corvane::tt_testing::bytes text;
        for (char c : name) {
            // A wide name is stored as UTF-16 with the high byte first, so each ASCII letter gets
            // a zero in front and the length counted in bytes doubles.
            if (wide) text.push_back(0);
            text.push_back(static_cast<std::uint8_t>(c));
        }
        for (int i = 0; i < records; ++i) {
            // The three fields name platform, encoding and language: 3, 1, 0x409 is Windows,
            // Unicode, US English and 1, 0, 0 is Macintosh, Roman, English. The wide text needs
            // the first form and the single-byte text the second.
            put16(t, wide ? 3 : 1);
            put16(t, wide ? 1 : 0);
            put16(t, wide ? 0x409 : 0);
            // The record number doubles as the name id, and id 6 is the PostScript name of a font.
            // Just that record gets the length of the text; the others have length 0. With six
            // records the ids end at 5, so the text is in the table but no record points to it.
            put16(t, static_cast<std::uint32_t>(i));
            put16(t, i == 6 ? static_cast<std::uint32_t>(text.size()) : 0);
            put16(t, 0);
        }
        t.insert(t.end(), text.begin(), text.end());
        return t;
    };
    struct variant {
        const char* seed;
        const char* name;
        bool wide;
        int records;
    } variants[] = {{"mono", "LiberationMono", false, 7},
                    {"line-printer-wide", "CorvaneLinePrinter", true, 8},
                    {"six-records", "LiberationSans", false, 6}};
    for (const variant& v : variants) {
        // The font around the name table is the same small one in each variant: three glyphs, the
        // middle one empty, with three metrics to match. What differs between the seeds is the
        // name table alone.
        font_builder b;
        b.glyphs = {simple_glyph(0, 0, 500, 700), {}, simple_glyph(10, -20, 300, 400)};
        b.hmetrics = {{600, 0}, {600, 0}, {600, 10}};
        // Set before build, which turns the tables into the finished font file.
        b.tables["name"] = name_table(v.name, v.wide, v.records);
        const auto body = b.build();
        write_seed("resident_fonts", v.seed, bytes(body.begin(), body.end()));
    }
}

// Type 42: a small synthetic font (simple, empty and composite glyphs,
// GSUB, both loca forms) and a collection of it; the first byte is the
// subfont index.
void type42_seeds(const std::vector<std::pair<std::string, font_bytes>>& fonts) {
    using namespace corvane::tt_testing;
    // Each seed is a subfont index and the font file. A shared font is a single font and gets
    // index 0.
    for (const auto& [name, font] : fonts) {
        bytes seed{0};
        seed.insert(seed.end(), font.begin(), font.end());
        write_seed("type42", name, seed);
    }
    // Format 0 stores glyph offsets as 16-bit halves and format 1 as full 32-bit values, so both
    // ways of finding a glyph are covered with the same outlines.
    for (int format : {0, 1}) {
        font_builder b;
        b.loca_format = format;
        // The order matters: the composite glyph names its parts by index, 0 and 2, so both must
        // stay where they are in this list. Glyph 1 is empty and has no outline data at all. The
        // flag 0x0200 makes a composite take its metrics from that part.
        b.glyphs = {simple_glyph(0, 0, 500, 700), {}, simple_glyph(10, -20, 300, 400),
                    composite_glyph({{0, 0}, {2, 0x0200}})};
        // Two full metrics and two lone side bearings serve four glyphs: in TrueType the glyphs
        // past the last full metric share its advance width, so glyphs 2 and 3 are both 250 wide.
        b.hmetrics = {{600, 0}, {250, 0}};
        b.short_lsbs = {5, 6};
        // A complete GSUB table in twenty 16-bit values. The header points to the lookup list at
        // byte 10, that to one lookup at 10 + 4, its subtable is at 14 + 8 = 22 and the coverage
        // at 22 + 10 = 32. The coverage lists glyphs 2 and 3, which are replaced by 7 and 9. A
        // value inserted anywhere moves the offsets behind it.
        corvane::tt_testing::bytes gsub;
        for (std::uint32_t v : {1u, 0u, 0u, 0u, 10u, 1u, 4u, 1u, 0u, 1u, 8u, 2u, 10u, 2u, 7u, 9u, 1u, 2u, 2u, 3u})
            put16(gsub, v);
        b.tables["GSUB"] = gsub;
        bytes font{0};
        const auto body = b.build();
        font.insert(font.end(), body.begin(), body.end());
        write_seed("type42", "font-loca" + std::to_string(format), font);
        // Index 1 picks the second of the two fonts in the collection, so the collection's own
        // offset table has to be followed and not just its first entry.
        bytes ttc{1};
        const auto coll = b.collection(2);
        ttc.insert(ttc.end(), coll.begin(), coll.end());
        write_seed("type42", "collection-loca" + std::to_string(format), ttc);
    }
}

// PDL fonts: a bitmap font (BR segment) with an upright and a PCL XL-form
// character, an Intellifont font with a contour and a compound character,
// a downloaded TrueType font (GT and GC segments) with two characters, and
// both as PCL XL downloads with characters of every class.
void pl_font_seeds(const std::vector<std::pair<std::string, font_bytes>>& fonts) {
    using namespace corvane::tt_testing;
    // Appends one segment: a two-byte id made of two letters, a length and the data. The length
    // has two or four bytes depending on the header format, and a header must use one form
    // throughout, its closing 0xFFFF segment included; the code after each group of calls writes
    // that closing segment with the matching width.
    auto seg = [](bytes& h, std::uint32_t id, const bytes& d, bool large) {
        put16(h, id);
        if (large)
            put32(h, static_cast<std::uint32_t>(d.size()));
        else
            put16(h, static_cast<std::uint32_t>(d.size()));
        h.insert(h.end(), d.begin(), d.end());
    };
    // Layout of a font seed: kind, flags, a fixed 4, the header behind a two-byte length, then
    // each character as code, two-byte length and bytes. Sizes above 65535 would lose their high
    // bits here, so the loop over the shared fonts checks the header before calling.
    auto seed = [](int kind, std::uint8_t flags, const bytes& header, const std::vector<std::pair<int, bytes>>& chars) {
        bytes s{static_cast<std::uint8_t>(kind), flags, 4};
        put16(s, static_cast<std::uint32_t>(header.size()));
        s.insert(s.end(), header.begin(), header.end());
        for (const auto& [code, c] : chars) {
            put16(s, static_cast<std::uint32_t>(code));
            put16(s, static_cast<std::uint32_t>(c.size()));
            s.insert(s.end(), c.begin(), c.end());
        }
        return s;
    };
    bytes bitmap_header(16, 0);
    bitmap_header[4] = 254;
    // The id 0x4252 is the letters BR, the bitmap resolution, and 1, 44 is 300 dots per inch in
    // each direction. The segment and the end marker after it use two-byte lengths.
    seg(bitmap_header, 0x4252, {1, 44, 1, 44}, false);
    put16(bitmap_header, 0xffff);
    put16(bitmap_header, 0);
    // A PCL character with a 16-byte descriptor: 10 pixels wide and 3 high, so two bytes a row and
    // six bytes of bits.
    const bytes upright = {4, 0, 14, 1, 0, 0, 0, 1, 0, 4, 0, 10, 0, 3, 0, 48,
                           0xff, 0xc0, 0x80, 0x40, 0xff, 0xc0};
    // The shorter PCL XL form has 10 bytes in front of the bits: 9 pixels wide, 2 high, again two
    // bytes a row. Putting both forms in one font makes the reader decide for each character.
    const bytes xl_form = {0, 0, 0, 2, 0, 3, 0, 9, 0, 2, 0xaa, 0x80, 0x55, 0x00};
    for (std::uint8_t flags : {0x02, 0x16, 0x0c})
        write_seed("pl_font", "bitmap-" + std::to_string(flags), seed(0, flags, bitmap_header, {{'A', upright}, {'B', xl_form}}));

    // The offsets in this character count from byte 4. The 12 leads to the eight values at byte
    // 16, the 28 to the contour count at byte 32, and the 38 further down to the point counts at
    // byte 42. Bytes added in between shift these places, and the offsets have to be changed with
    // them.
    bytes contour = {0, 0, 0, 3, 0, 0, 0, 12, 0, 0, 0, 28};
    contour.resize(16, 0);
    for (int v : {0, 0, 1000, 1000, 0, 0, 0, 0})
        put16(contour, static_cast<std::uint32_t>(v));
    put16(contour, 1);   // one contour, its points at base + 38
    put16(contour, 38);
    put32(contour, 0);
    put16(contour, 0);
    put16(contour, 5);
    put16(contour, 2);   // two auxiliary points
    // Five x values come first and the five y values follow in the next loop. Together they go
    // round a square of side 1000 and end where they began: (0, 0), (1000, 0), (1000, 1000), (0,
    // 1000), (0, 0).
    for (int v : {0, 1000, 1000, 0, 0})
        put16(contour, static_cast<std::uint32_t>(v));
    for (int v : {0, 0, 1000, 1000, 0})
        put16(contour, static_cast<std::uint32_t>(v));
    // Two signed bytes for each of the two auxiliary points, so 0xfd and 0xfb are -3 and -5.
    contour.insert(contour.end(), {3, 0xfd, 5, 0xfb});
    // The compound character has no outline of its own. It names the character q twice with a
    // different position each time, so the seed must also contain q, which it does as the first
    // character.
    bytes compound = {0, 0, 0, 4};
    put16(compound, 2000);
    compound.insert(compound.end(), {2, 0});
    for (int v : {int{'q'}, 100, 100, int{'q'}, 1100, 0})
        put16(compound, static_cast<std::uint32_t>(v));
    write_seed("pl_font", "intellifont", seed(1, 0, bytes(16, 0), {{'q', contour}, {'C', compound}}));

    font_builder fb;
    fb.hmetrics = {{500, 0}, {600, 10}, {700, 20}};
    fb.glyphs = {simple_glyph(0, 0, 500, 700), simple_glyph(0, 0, 300, 300), {}};
    std::map<std::string, bytes> tables;
    // The builder makes a full set of tables, from which the glyph outlines and their index are
    // then removed. What is left is the global part of a downloaded font; the outlines come one by
    // one as characters.
    fb.build_tables(tables);
    tables.erase("glyf");
    tables.erase("loca");
    const bytes gt = font_builder::sfnt(tables, 0);
    bytes tt_header(8, 0);
    tt_header[4] = 1;
    // The ids are again two letters, GT for the global TrueType tables, GC and VT for the two
    // after it. This header uses four-byte segment lengths, so its end marker has a four-byte zero
    // length too.
    seg(tt_header, 0x4754, gt, true);
    seg(tt_header, 0x4743, {0, 0, 0xff, 0xff, 0, 1, 0, 0, 'a', 'z', 0, 'A'}, true);
    seg(tt_header, 0x5654, {0, 1, 0, 2, 0xff, 0xff, 0xff, 0xff}, true);
    put16(tt_header, 0xffff);
    put32(tt_header, 0);
    bytes tt_char = {1, 1};
    put16(tt_char, 8 + 12);
    put16(tt_char, 5);
    put16(tt_char, 600);
    put16(tt_char, 1);
    const bytes glyf = simple_glyph(0, 0, 400, 400);
    tt_char.insert(tt_char.end(), glyf.begin(), glyf.end());
    bytes tt_composite = {1, 0};
    const bytes comp = composite_glyph({{1, 0x0200}, {2, 0}});
    // The size field counts itself and the glyph number as well as the outline, hence the 4 added
    // to the outline's length.
    put16(tt_composite, 4 + static_cast<std::uint32_t>(comp.size()));
    put16(tt_composite, 2);
    tt_composite.insert(tt_composite.end(), comp.begin(), comp.end());
    write_seed("pl_font", "truetype", seed(2, 1, tt_header, {{'A', tt_char}, {'B', tt_composite}}));

    // PCL XL downloads (flags bit 5): characters as code, class, length and
    // the body the target wraps in the PCL XL character header.
    auto xl_seed = [](int kind, std::uint8_t flags, const bytes& header,
                      const std::vector<std::tuple<int, int, bytes>>& chars) {
        // Bit 0x20 marks the PCL XL form and is added here, so callers pass the other flags alone.
        // The layout differs from the seed function above in one byte, the class between a
        // character's code and its length.
        bytes s{static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(flags | 0x20), 4};
        put16(s, static_cast<std::uint32_t>(header.size()));
        s.insert(s.end(), header.begin(), header.end());
        for (const auto& [code, cls, body] : chars) {
            put16(s, static_cast<std::uint32_t>(code));
            s.push_back(static_cast<std::uint8_t>(cls));
            put16(s, static_cast<std::uint32_t>(body.size()));
            s.insert(s.end(), body.begin(), body.end());
        }
        return s;
    };
    // The 8-byte PCL XL font header has the symbol set in bytes 2 and 3, where 0x0115 is 277 or
    // 8U, the technology in byte 4, 254 for bitmaps and 1 for TrueType, and the number of
    // characters in the last two.
    bytes xl_bitmap_header = {0, 0, 0x01, 0x15, 254, 0, 0, 3};
    seg(xl_bitmap_header, 0x4252, {1, 44, 1, 44}, true);
    put16(xl_bitmap_header, 0xffff);
    put32(xl_bitmap_header, 0);
    const bytes xl_a = {0, 0, 0, 3, 0, 10, 0, 3, 0xff, 0xc0, 0x80, 0x40, 0xff, 0xc0};
    const bytes xl_b_short = {0, 1, 0, 2, 0, 9, 0, 2, 0xaa};   // rows made up by the target
    // Width and height are both 0x4000, so the character announces 16384 / 8 * 16384 = 33554432
    // bytes of bits and brings one.
    const bytes xl_huge = {0xc0, 0, 0x40, 0, 0x40, 0, 0x40, 0, 0xff};   // rows left missing
    for (std::uint8_t flags : {0x00, 0x14, 0x0c})
        write_seed("pl_font", "xl-bitmap-" + std::to_string(flags),
                   xl_seed(0, flags, xl_bitmap_header, {{'A', 0, xl_a}, {'B', 0, xl_b_short}, {'C', 0, xl_huge}}));
    bytes xl_tt_header = {0, 0, 0x02, 0x35, 1, 0, 0, 3};
    seg(xl_tt_header, 0x4754, gt, true);
    put16(xl_tt_header, 0xffff);
    put32(xl_tt_header, 0);
    // The classes differ in what stands before the outline: class 0 has the glyph number alone,
    // class 1 puts a side bearing of 5 and an advance of 600 (0x258) in front, and class 2 adds a
    // top side bearing of 20. The glyph number comes last in each.
    bytes xl_class0 = {0, 1}, xl_class1 = {0, 5, 2, 0x58, 0, 1}, xl_class2 = {0, 5, 2, 0x58, 0, 20, 0, 2};
    for (bytes* b : {&xl_class0, &xl_class1}) b->insert(b->end(), glyf.begin(), glyf.end());
    xl_class2.insert(xl_class2.end(), comp.begin(), comp.end());
    for (std::uint8_t flags : {0x01, 0x11})
        write_seed("pl_font", "xl-truetype-" + std::to_string(flags),
                   xl_seed(2, flags, xl_tt_header, {{'A', 0, xl_class0}, {'B', 1, xl_class1}, {'C', 2, xl_class2}}));

    // Each font as a download: its global tables, every glyph (PCL XL form,
    // class 0) under code 33 + its index; emboldened every other one.
    int k = 0;
    for (const auto& [name, font] : fonts) {
        const font_bytes gt = global_tables_of(font);
        if (gt.empty()) continue;
        bytes header(8, 0);
        header[4] = 1;
        seg(header, 0x4754, bytes(gt.begin(), gt.end()), true);
        put16(header, 0xffff);
        put32(header, 0);
        // The header goes behind a two-byte length, so a font whose global tables make it longer
        // is left out whole.
        if (header.size() > 0xFFFF) continue;
        std::vector<std::pair<int, bytes>> chars;
        const std::vector<font_bytes> glyphs = glyphs_of(font);
        // With at most 64 glyphs the codes run from 33 to 96. An empty glyph is still sent as a
        // character, with a size field of 4 and no outline.
        for (std::size_t gi = 0; gi < glyphs.size() && gi < 64; ++gi) {
            bytes c = {1, 0};
            put16(c, static_cast<std::uint32_t>(glyphs[gi].size() + 4));
            put16(c, static_cast<std::uint32_t>(gi));
            c.insert(c.end(), glyphs[gi].begin(), glyphs[gi].end());
            chars.push_back({static_cast<int>(33 + gi), c});
        }
        // k advances when a seed is written and not for the fonts skipped above, so the
        // emboldening flag alternates over the files that really exist.
        write_seed("pl_font", "truetype-" + name, seed(2, (k++ & 1) ? 0x11 : 0x01, header, chars));
    }
}

// The resident fonts, read from the read-only file system.
font_bytes read_rom_font(kq_memory_t* mem, const std::string& name) {
    // The prefix names the read-only file system as a device, so the device table must be set up
    // first; main calls this between kq_iodev_init and kq_iodev_finit. A font that cannot be
    // opened gives an empty result instead of an error, and the caller leaves it out.
    const std::string path = "%rom%" + name;
    stream* s = sfopen(path.c_str(), "rb", mem);
    font_bytes out;
    if (s == nullptr) return out;
    std::uint8_t buf[16384];
    for (;;) {
        // A read that gives fewer bytes than asked is not taken as the end; the loop goes on until
        // one gives none.
        const std::size_t n = sfread(buf, 1, sizeof buf, s);
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    sfclose(s);
    return out;
}

namespace {

// PCL XL streams: a job of every operator family (session and page, colour
// and halftone, paths with embedded points, clips, text, a downloaded font
// header and character, a stream defined and run, an image, a raster
// pattern, scan lines, passthrough) in both byte orders, one stream per
// operator with its required attributes, and a few malformed ones.  Each
// seed starts with the target's flags byte and 8 piece sizes.
void pxl_parser_seeds() {
    using corvane::testing::pxl_job;
    // The first set uses small values, so the stream is cut inside tags, values and data. The
    // second mixes large and small ones. put writes each stream once for each set and adds the
    // set's number to the name.
    const bytes shapes[] = {{0, 1, 2, 3, 4, 5, 6, 7}, {255, 200, 7, 63, 127, 31, 15, 1}};
    // Writes the stream twice for the parser target, behind its flags and piece sizes, and by
    // default once more as a complete job for the pxl target. The files in the pxl folder are
    // later read by the page-level functions, so a stream added here shows up in their seeds too.
    auto put = [&](const std::string& name, std::uint8_t flags, const bytes& stream, bool as_job = true) {
        for (std::size_t k = 0; k < 2; ++k) {
            bytes seed{flags};
            seed.insert(seed.end(), shapes[k].begin(), shapes[k].end());
            seed.insert(seed.end(), stream.begin(), stream.end());
            write_seed("pxl_parser", name + "-" + std::to_string(k), seed);
        }
        // The same stream as a whole job for the interpreter (the jobs of
        // every family and the malformed ones: a whole job takes the
        // interpreter most of a second under the sanitizers).
        if (!as_job) return;
        // The first character of a PCL XL header gives the byte order of what follows: an opening
        // parenthesis means high byte first, a closing one low byte first. Bit 0 of the flags must
        // therefore agree with the order in which the pxl_job was built.
        const std::string header = (flags & 1) ? "( HP-PCL XL;2;0;seed\n" : ") HP-PCL XL;2;0;seed\n";
        bytes job(header.begin(), header.end());
        job.insert(job.end(), stream.begin(), stream.end());
        write_seed("pxl", name, job);
    };
    // Filler for embedded data. The values need no meaning; the number of bytes taken from it has
    // to match what the operator before it announced.
    bytes block(300);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 13);
    for (const bool big : {false, true}) {
        pxl_job j(big);
        j.begin_session().begin_page();
        j.ub(eRGB).attr(pxaColorSpace).ub(e8Bit).attr(pxaPaletteDepth);
        j.array(pxt_ubyte_array, {0, 0, 0, 255, 255, 255}).attr(pxaPaletteData).op(pxtSetColorSpace);
        j.array(pxt_real32_array, {0.25, 0.5, 1.0}).attr(pxaRGBColor).op(pxtSetBrushSource);
        j.ub(eGray).attr(pxaColorSpace).op(pxtSetColorSpace).real(0.5f).attr(pxaGrayLevel).op(pxtSetPenSource);
        j.ub(0).attr(pxaNullPen).op(pxtSetPenSource);
        j.ub(0).attr(pxaDitherMatrixDataType).usp(8, 8).attr(pxaDitherMatrixSize).ub(e8Bit).attr(pxaDitherMatrixDepth);
        // The dither matrix set up just before is 8 x 8 with 8 bits a cell, which takes 64 bytes
        // and needs no padding.
        j.op(pxtSetHalftoneMethod).data(bytes(block.begin(), block.begin() + 64)).op(pxtPushGS).op(pxtPopGS);
        j.us(10).attr(pxaPenWidth).op(pxtSetPenWidth).ub(1).attr(pxaLineCapStyle).op(pxtSetLineCap);
        j.array(pxt_uint16_array, {5, 5}).attr(pxaLineDashStyle).ub(0).attr(pxaDashOffset).op(pxtSetLineDash);
        j.ub(252).attr(pxaROP3).op(pxtSetROP).ub(eTransparent).attr(pxaTxMode).op(pxtSetSourceTxMode);
        j.op(pxtNewPath).ssp(10, 10).attr(pxaPoint).op(pxtSetCursor);
        j.ub(3).attr(pxaNumberOfPoints).ub(eSByte).attr(pxaPointType).op(pxtLineRelPath);
        // Three relative points as pairs of signed bytes: (1, 2), (-1, 3) and (4, -2). The count
        // of 3 in the line above makes these six bytes exactly enough.
        j.data({1, 2, 0xFF, 3, 4, 0xFE});
        j.ssp(100, 200).attr(pxaEndPoint).op(pxtLinePath);
        j.ssp(1, 2).attr(pxaControlPoint1).ssp(3, 4).attr(pxaControlPoint2).ssp(5, 6).attr(pxaEndPoint);
        j.op(pxtBezierPath).op(pxtCloseSubPath).op(pxtPaintPath);
        j.box(pxt_uint16_box, {0, 0, 100, 50}).attr(pxaBoundingBox).op(pxtRectangle);
        j.box(pxt_sint16_box, {0, 0, 100, 50}).attr(pxaBoundingBox).usp(10, 10).attr(pxaEllipseDimension);
        j.op(pxtRoundRectangle);
        j.box(pxt_ubyte_box, {0, 0, 100, 50}).attr(pxaBoundingBox).ssp(0, 0).attr(pxaStartPoint);
        j.ssp(1, 1).attr(pxaEndPoint).op(pxtPie);
        j.ub(eEvenOdd).attr(pxaClipMode).op(pxtSetClipMode).ub(eInterior).attr(pxaClipRegion).op(pxtSetClipReplace);
        j.op(pxtSetPathToClip).op(pxtSetClipToPage);
        j.string("Font0001").attr(pxaFontName).ub(0).attr(pxaFontFormat).op(pxtBeginFontHeader);
        // The 300 header bytes announced come as two embedded runs of 120 and 180 bytes, so the
        // reader has to join data across runs before the operator is done.
        j.us(300).attr(pxaFontHeaderLength).op(pxtReadFontHeader).data(bytes(block.begin(), block.begin() + 120));
        j.data(bytes(block.begin() + 120, block.end()), true).op(pxtEndFontHeader);
        j.string("Font0001").attr(pxaFontName).op(pxtBeginChar);
        j.us(65).attr(pxaCharCode).ul(40).attr(pxaCharDataSize).op(pxtReadChar);
        j.data(bytes(block.begin(), block.begin() + 40)).op(pxtEndChar);
        j.string("Font0001").attr(pxaFontName).us(12).attr(pxaCharSize).us(277).attr(pxaSymbolSet).op(pxtSetFont);
        j.real(30.0f).attr(pxaCharAngle).op(pxtSetCharAngle).rp(1.0f, 1.5f).attr(pxaCharScale).op(pxtSetCharScale);
        j.string("Hello").attr(pxaTextData).array(pxt_sint16_array, {10, 10, 10, 10, 10}).attr(pxaXSpacingData);
        j.op(pxtText).array(pxt_uint16_array, {0x263A}).attr(pxaTextData).op(pxtTextPath);
        j.string("s1").attr(pxaStreamName).op(pxtBeginStream);
        j.ul(12).attr(pxaStreamDataLength).op(pxtReadStream).data(bytes(block.begin(), block.begin() + 12));
        j.op(pxtEndStream).string("s1").attr(pxaStreamName).op(pxtExecStream);
        j.string("s1").attr(pxaStreamName).op(pxtRemoveStream);
        j.ssp(10, 10).attr(pxaPoint).op(pxtSetCursor);
        j.ub(eDirectPixel).attr(pxaColorMapping).ub(e8Bit).attr(pxaColorDepth).us(10).attr(pxaSourceWidth);
        j.us(3).attr(pxaSourceHeight).usp(10, 3).attr(pxaDestinationSize).op(pxtBeginImage);
        // Image rows are padded to four bytes by default, so 10 pixels of 8 bits take 12 bytes,
        // and the first block, one row high, has 12.
        j.us(0).attr(pxaStartLine).us(1).attr(pxaBlockHeight).ub(eNoCompression).attr(pxaCompressMode);
        j.ul(12).attr(pxaBlockByteLength).op(pxtReadImage).data(bytes(block.begin(), block.begin() + 12));
        j.us(1).attr(pxaStartLine).us(2).attr(pxaBlockHeight).ub(eRLECompression).attr(pxaCompressMode);
        // In this run-length form a negative count repeats the next byte 1 - n times: 0xF5 is -11,
        // giving 12 bytes of 0x11 and then 12 of 0x22, two padded rows for a block of height 2.
        j.op(pxtReadImage).data({0xF5, 0x11, 0xF5, 0x22}).op(pxtEndImage);
        j.ub(eDirectPixel).attr(pxaColorMapping).ub(e1Bit).attr(pxaColorDepth).us(8).attr(pxaSourceWidth);
        j.us(8).attr(pxaSourceHeight).usp(8, 8).attr(pxaDestinationSize).ss(7).attr(pxaPatternDefineID);
        j.ub(1).attr(pxaPatternPersistence).op(pxtBeginRastPattern);
        // One-bit rows of 8 pixels need one byte and are padded to four, so the eight rows take 32
        // bytes.
        j.us(0).attr(pxaStartLine).us(8).attr(pxaBlockHeight).ub(eNoCompression).attr(pxaCompressMode);
        j.op(pxtReadRastPattern).data(bytes(block.begin(), block.begin() + 32)).op(pxtEndRastPattern);
        j.ss(7).attr(pxaPatternSelectID).op(pxtSetBrushSource);
        j.op(pxtBeginScan).us(2).attr(pxaNumberOfScanLines).op(pxtScanLineRel);
        j.data({3, 0, 0, 10, 0, 1, 0, 0, 2, 3, 5, 0, 11, 0, 1, 0, 2, 1, 0, 4, 0}).op(pxtEndScan);
        j.op(pxtPassthrough).data({0x1B, 'E'});
        j.ul(7).attr(pxaVUExtension).ub(1).attr(pxaVUAttr1).op(pxtVendorUnique);
        j.string("note").attr(pxaCommentData).op(pxtComment);
        j.us(2).attr(pxaPageCopies).end_page().end_session().uel().text("@PJL EOJ\n");
        // The flag and the byte order of the builder come from the same variable, which is what
        // keeps the header that put writes in agreement with the stream.
        put(big ? "job-be" : "job-le", big ? 1 : 0, j.data());
    }
    // One stream per operator: its required attributes with values of
    // their first allowed type, inside a page.
    for (int tag = 0x41; tag <= 0xBF; ++tag) {
        // The table starts at tag 0x40, hence the subtraction. Tags that have no operator share
        // one handler and are passed over, so the numbers in the seed names have gaps.
        const px_operator_definition_t& def = px_operator_definitions[tag - 0x40];
        if (def.proc == pxBadOperator) continue;
        pxl_job j;
        j.begin_session().begin_page();
        // The attribute ids end with a zero. For each one a value is put on the stack first and
        // the id after it, as the stream format wants, with the operator behind the last pair.
        for (const std::uint8_t* a = def.attrs; *a; ++a) {
            const px_attr_value_type_t& vt = px_attr_value_types[*a];
            // Finds the first element type the attribute allows: bit 0x10 stands for k = 0, 0x20
            // for k = 1 and so on up to k = 5, where the search ends whether or not that bit is
            // set. The tag is then a base for the form plus k: an unsigned 16-bit scalar is 0xC0 +
            // 1 = 0xC1, the pair 0xD1, the box 0xE1 and the array 0xC9.
            int k = 0;   // element type: ubyte, uint16, uint32, sint16, sint32, real32
            while (k < 5 && !(vt.mask & (0x10u << k))) ++k;
            // Most values are 1. Where a scalar byte is the one form allowed, the value is held to
            // the attribute's limit, so that a limit of 0 gives 0. The data type of a dither
            // matrix gets 0 whatever its limit is.
            const double v = vt.mask == 0x11 ? std::min<double>(1, vt.limit) : *a == pxaDitherMatrixDataType ? 0 : 1;
            if (vt.mask & pxd_scalar)
                j.xy(static_cast<std::uint8_t>(0xC0 + k), {v});
            else if (vt.mask & pxd_xy)
                j.xy(static_cast<std::uint8_t>(0xD0 + k), {v, v});
            else if (vt.mask & pxd_box)
                j.box(static_cast<std::uint8_t>(0xE0 + k), {0, 0, v, v});
            else
                j.array(static_cast<std::uint8_t>(0xC8 + k), {v, v, v});
            j.attr(*a);
        }
        // Four data bytes follow each operator, whether it reads embedded data or not, so the
        // stream also tests operators that meet data they did not ask for.
        j.op(static_cast<std::uint8_t>(tag)).data({1, 2, 3, 4}).end_page().end_session().uel();
        char name[32];
        std::snprintf(name, sizeof name, "op-%02x", tag);
        // The last argument keeps these single-operator streams out of the pxl folder, so they do
        // not reach the page-level seeds either.
        put(name, 0, j.data(), false);
    }
    // Inside the implicit session; malformed streams.
    pxl_job implicit;
    // There is no session start in this stream; flag 2 tells the target to begin inside one. The
    // session end is still there, written as a bare operator.
    implicit.begin_page().op(pxtNewPath).end_page().op(pxtEndSession).uel();
    put("implicit-session", 2, implicit.data());
    pxl_job bad;
    bad.begin_session().begin_page().ub(7).attr(pxaColorSpace).op(pxtSetColorSpace);
    put("bad-colorspace", 0, bad.data());
    pxl_job over;
    over.begin_session().begin_page();
    // Twenty values with their ids follow one another and no operator comes to use them up, so the
    // reader has to hold them all or refuse.
    for (int id = 1; id <= 20; ++id) over.ub(0).attr(static_cast<std::uint8_t>(id));
    put("stack-overflow", 0, over.data());
    pxl_job arr(true);
    // An array of 3000 two-byte values takes 6000 bytes, far more than any of the piece sizes
    // delivers at once, so it has to be gathered over many calls.
    arr.begin_session().begin_page().array(pxt_uint16_array, std::vector<double>(3000, 7.0)).attr(pxaTextData);
    // The stream ends with the first characters of the exit sequence and stops there, so at the
    // end of input the reader is still waiting to see whether it is one.
    arr.op(pxtText).text("\033%-12");
    put("long-array-be", 1, arr.data());
}

// Whole PCL XL jobs written by an independent producer, netpbm's
// pnmtopclxl (skipped when it cannot be run): a bitmap, a gray and a colour
// image, with copies, duplex and a centred page, behind a PJL header.
void pxl_seeds() {
    // row_bytes has to agree with the width and type in head: 40 one-bit pixels are 5 bytes, 30
    // gray pixels 30, and 16 RGB pixels 48.
    struct picture {
        const char* name;
        const char* head;
        int row_bytes;
        const char* options;
    };
    const picture pictures[] = {
        {"pnm-bitmap", "P4\n40 12\n", 5, "-colorok"},
        {"pnm-gray-copies", "P5\n30 10\n255\n", 30, "-copies=2 -duplex=vertical -dpi=300"},
        {"pnm-color", "P6\n16 8\n255\n", 48, "-colorok -center"},
    };
    for (const picture& p : pictures) {
        char path[] = "/tmp/corvane-seed-pnm-XXXXXX";
        // mkstemp replaces the X characters in path, so the array must be writable and made anew
        // for each picture. From here on the file has to be removed on each way out, which the
        // single unlink below does.
        const int fd = mkstemp(path);
        if (fd < 0) continue;
        bytes file(p.head, p.head + std::strlen(p.head));
        // Skips the two type characters and the line break, finds the blank behind the width and
        // reads the height after it: "P4\n40 12\n" gives 12. A header in another arrangement, such
        // as one with a comment line, would not work here.
        const int rows = std::atoi(std::strchr(p.head + 3, ' ') + 1);
        for (int i = 0; i < rows * p.row_bytes; ++i) file.push_back(static_cast<std::uint8_t>((i * 37) ^ (i / 7)));
        const bool written = write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
        close(fd);
        bytes job;
        if (written) {
            // The tool's own messages are discarded, since a missing program is expected and is
            // reported once below.
            const std::string cmd = std::string("pnmtopclxl ") + p.options + " " + path + " 2>/dev/null";
            if (std::FILE* out = popen(cmd.c_str(), "r")) {
                std::uint8_t buf[4096];
                std::size_t n;
                while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) job.insert(job.end(), buf, buf + n);
                // Output of a command that ended with an error is thrown away, so half a job never
                // becomes a seed. A missing program ends the shell with a nonzero status and takes
                // the same path.
                if (pclose(out) != 0) job.clear();
            }
        }
        unlink(path);
        // Covers each of the failures above, the short write, the failed start and the failed run,
        // because all of them leave job empty. The run continues with the next picture.
        if (job.empty()) {
            std::fprintf(stderr, "make_seeds: pnmtopclxl could not be run, no %s seed\n", p.name);
            continue;
        }
        write_seed("pxl", p.name, job);
    }
}

// Whole PCL XL jobs reaching the colour, halftone, image, raster-pattern
// and scan-line operators with real data: every compression, indexed and
// direct bitmaps, patterns of each persistence as brush and pen.
void pxl_raster_seeds() {
    using corvane::testing::pxl_job;
    // Puts the stream header in front. It announces low byte first, so the job passed in must have
    // been built in that order, which is the builder's default.
    auto job_of = [](const pxl_job& j) {
        const std::string header = ") HP-PCL XL;2;0;seed\n";
        bytes out(header.begin(), header.end());
        out.insert(out.end(), j.data().begin(), j.data().end());
        return out;
    };
    // Begins an image at a fixed place, each source pixel four units wide and high. The caller has
    // to follow with blocks that cover the h rows and then end the image itself.
    auto image = [](pxl_job& j, int mapping, int depth, int w, int h) {
        j.ssp(300, 300).attr(pxaPoint).op(pxtSetCursor);
        j.ub(static_cast<std::uint8_t>(mapping)).attr(pxaColorMapping).ub(static_cast<std::uint8_t>(depth)).attr(pxaColorDepth);
        j.us(static_cast<std::uint16_t>(w)).attr(pxaSourceWidth).us(static_cast<std::uint16_t>(h)).attr(pxaSourceHeight);
        j.usp(static_cast<std::uint16_t>(4 * w), static_cast<std::uint16_t>(4 * h)).attr(pxaDestinationSize).op(pxtBeginImage);
    };
    // The start line and row count describe where the data belong and are not compared with it, so
    // the caller has to supply the right number of bytes for the width, depth and method.
    auto block = [](pxl_job& j, int start, int rows, int method, const bytes& data) {
        j.us(static_cast<std::uint16_t>(start)).attr(pxaStartLine).us(static_cast<std::uint16_t>(rows)).attr(pxaBlockHeight);
        j.ub(static_cast<std::uint8_t>(method)).attr(pxaCompressMode).op(pxtReadImage).data(data);
    };
    // Colours and halftones.
    {
        pxl_job j;
        j.begin_session().begin_page();
        j.ub(eGray).attr(pxaColorSpace).op(pxtSetColorSpace).ub(128).attr(pxaGrayLevel).op(pxtSetBrushSource);
        j.box(pxt_uint16_box, {0, 0, 300, 300}).attr(pxaBoundingBox).op(pxtRectangle);
        j.ub(0).attr(pxaDitherMatrixDataType).usp(5, 6).attr(pxaDitherMatrixSize).ub(e8Bit).attr(pxaDitherMatrixDepth);
        // The matrix is 5 wide and 6 high with one byte a cell, and its rows are padded to four
        // bytes: 8 * 6 = 48.
        bytes dither(48);
        for (std::size_t i = 0; i < dither.size(); ++i) dither[i] = static_cast<std::uint8_t>(i * 41);
        j.ssp(3, 4).attr(pxaDitherOrigin).op(pxtSetHalftoneMethod).data(dither);
        j.real(0.3f).attr(pxaGrayLevel).op(pxtSetPenSource).us(20).attr(pxaPenWidth).op(pxtSetPenWidth);
        j.box(pxt_uint16_box, {300, 0, 600, 300}).attr(pxaBoundingBox).op(pxtEllipse);
        // The RGB part stands between a push and a pop of the graphics state, so the palette,
        // brush and pen set in it are gone afterwards and the last rectangle is drawn with the
        // gray settings from before.
        j.op(pxtPushGS).ub(eRGB).attr(pxaColorSpace).ub(e8Bit).attr(pxaPaletteDepth);
        j.array(pxt_ubyte_array, {0, 0, 0, 255, 0, 0}).attr(pxaPaletteData).op(pxtSetColorSpace);
        j.array(pxt_ubyte_array, {10, 200, 30}).attr(pxaPrimaryArray).ub(e8Bit).attr(pxaPrimaryDepth).op(pxtSetBrushSource);
        j.array(pxt_real32_array, {1.0, 0.5, 1.0}).attr(pxaRGBColor).op(pxtSetPenSource);
        j.box(pxt_uint16_box, {0, 300, 300, 600}).attr(pxaBoundingBox).ssp(0, 300).attr(pxaStartPoint);
        j.ssp(300, 600).attr(pxaEndPoint).op(pxtChord);
        j.ub(0).attr(pxaNullBrush).op(pxtSetBrushSource).op(pxtPopGS);
        j.ub(0).attr(pxaDeviceMatrix).op(pxtSetHalftoneMethod).ub(0).attr(pxaTextObjects).op(pxtSetHalftoneMethod);
        j.ub(0).attr(pxaColorTreatment).op(pxtSetColorTreatment).ub(0).attr(pxaAllObjectTypes).op(pxtSetNeutralAxis);
        j.ub(0).attr(pxaAllObjectTypes).op(pxtSetColorTrapping).ub(0).attr(pxaAllObjectTypes).op(pxtSetAdaptiveHalftoning);
        j.box(pxt_uint16_box, {300, 300, 600, 600}).attr(pxaBoundingBox).op(pxtRectangle);
        j.end_page().end_session();
        write_seed("pxl", "color-halftone", job_of(j));
    }
    // Images in every compression (JPEG when cjpeg can be run).
    bytes gray(16 * 8);
    // 16 x 8 gray pixels, used twice: as plain rows in the first image and as the picture handed
    // to the JPEG tool, so both images have the same size and depth.
    for (std::size_t i = 0; i < gray.size(); ++i) gray[i] = static_cast<std::uint8_t>(i * 7);
    bytes jpeg;
    {
        char path[] = "/tmp/corvane-seed-jpeg-XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) {
            const std::string head = "P5\n16 8\n255\n";
            // The picture is written as a PGM file in two steps, header and pixels, and the tool
            // is started only if both were written whole.
            bool ok = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
            ok = ok && write(fd, gray.data(), gray.size()) == static_cast<ssize_t>(gray.size());
            close(fd);
            const std::string cmd = std::string("cjpeg -grayscale ") + path + " 2>/dev/null";
            if (std::FILE* out = ok ? popen(cmd.c_str(), "r") : nullptr) {
                std::uint8_t buf[4096];
                std::size_t n;
                while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) jpeg.insert(jpeg.end(), buf, buf + n);
                if (pclose(out) != 0) jpeg.clear();
            }
            unlink(path);
        }
        // Without the tool the "images" seed is still written; it just lacks the JPEG image in the
        // middle.
        if (jpeg.empty()) std::fprintf(stderr, "make_seeds: cjpeg could not be run, no JPEG image seed\n");
    }
    {
        pxl_job j;
        j.begin_session().begin_page().ub(eGray).attr(pxaColorSpace).op(pxtSetColorSpace);
        image(j, eDirectPixel, e8Bit, 16, 8);
        // The image is sent in three blocks, each with another compression, covering rows 0 to 3,
        // 4 and 5, and 6 and 7. Four rows of 16 bytes are the 64 taken here.
        block(j, 0, 4, eNoCompression, bytes(gray.begin(), gray.begin() + 64));
        // 0xF1 is -15 and repeats 0x40 sixteen times, the first row; 0x0F copies the next 16 bytes
        // as they are, the second.
        block(j, 4, 2, eRLECompression, {0xF1, 0x40, 0x0F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
        // Each delta row starts with its length, low byte first. The first has 3 bytes: 0x23 has 1
        // in its top three bits and 3 below, so two bytes are replaced at offset 3, here by 9 and
        // 9. The second has length 0 and repeats the row above it.
        block(j, 6, 2, eDeltaRowCompression, {3, 0, 0x23, 9, 9, 0, 0});
        j.op(pxtEndImage);
        if (!jpeg.empty()) {
            image(j, eDirectPixel, e8Bit, 16, 8);
            block(j, 0, 8, eJPEGCompression, jpeg);
            j.op(pxtEndImage);
        }
        // A 4-bit indexed RGB image and a 1-bit one padded to 1 byte.
        j.ub(eRGB).attr(pxaColorSpace).ub(e8Bit).attr(pxaPaletteDepth);
        // 48 values are 16 RGB entries, one for each value a 4-bit index can have, so no pixel
        // points past the palette.
        std::vector<double> palette;
        for (int i = 0; i < 48; ++i) palette.push_back((i * 53) & 0xff);
        j.array(pxt_ubyte_array, palette).attr(pxaPaletteData).op(pxtSetColorSpace);
        image(j, eIndexedPixel, e4Bit, 10, 4);
        // 10 pixels of 4 bits are 5 bytes, padded to 8; four rows make the 32 bytes.
        block(j, 0, 4, eNoCompression, bytes(32, 0x5A));
        j.op(pxtEndImage).ub(eGray).attr(pxaColorSpace).op(pxtSetColorSpace);
        image(j, eDirectPixel, e1Bit, 10, 3);
        // The attributes are written out here because block has no argument for the padding. With
        // a multiple of 1, ten one-bit pixels take two bytes a row and nothing more, so three rows
        // are the six bytes below.
        j.us(0).attr(pxaStartLine).us(3).attr(pxaBlockHeight).ub(eNoCompression).attr(pxaCompressMode);
        j.ub(1).attr(pxaPadBytesMultiple).op(pxtReadImage).data({0xF0, 0x40, 0x0F, 0xC0, 0xAA, 0x80}).op(pxtEndImage);
        j.end_page().end_session();
        write_seed("pxl", "images", job_of(j));
    }
    // Raster patterns of each persistence as brush and pen; scan lines.
    {
        pxl_job j;
        j.begin_session().begin_page().ub(eGray).attr(pxaColorSpace).op(pxtSetColorSpace);
        // The patterns get ids 10, 11 and 12 with persistence 0, 1 and 2, which in PCL XL is
        // temporary, page and session. The later part relies on this pairing.
        for (int persistence = 0; persistence < 3; ++persistence) {
            j.ub(eDirectPixel).attr(pxaColorMapping).ub(e8Bit).attr(pxaColorDepth).us(4).attr(pxaSourceWidth);
            j.us(4).attr(pxaSourceHeight).usp(16, 16).attr(pxaDestinationSize);
            j.ss(static_cast<std::int16_t>(10 + persistence)).attr(pxaPatternDefineID);
            j.ub(static_cast<std::uint8_t>(persistence)).attr(pxaPatternPersistence).op(pxtBeginRastPattern);
            j.us(0).attr(pxaStartLine).us(4).attr(pxaBlockHeight).ub(eRLECompression).attr(pxaCompressMode);
            // 0xF9 is -7 and gives eight zeros, 0x07 copies eight bytes: 16 bytes for four rows of
            // four, which need no padding.
            j.op(pxtReadRastPattern).data({0xF9, 0x00, 0x07, 255, 0, 255, 0, 0, 255, 0, 255});
            j.op(pxtEndRastPattern);
        }
        j.ss(10).attr(pxaPatternSelectID).ssp(3, 3).attr(pxaPatternOrigin).op(pxtSetBrushSource);
        j.ss(12).attr(pxaPatternSelectID).usp(40, 40).attr(pxaNewDestinationSize).op(pxtSetPenSource);
        j.box(pxt_uint16_box, {0, 0, 600, 600}).attr(pxaBoundingBox).op(pxtRectangle);
        j.ss(11).attr(pxaPatternSelectID).op(pxtSetBrushSource).op(pxtBeginScan);
        j.us(2).attr(pxaNumberOfScanLines).op(pxtScanLineRel);
        // The first 3 says that start points are signed 16-bit values. Each line then has its
        // start point, a pair count, the type of the pairs and the pairs: (20, 100) with two
        // byte-sized pairs, then (40, 102) with one 16-bit pair. The two lines agree with the
        // count given before the operator.
        j.data({3, 20, 0, 100, 0, 2, 0, 0, 10, 6, 4, 8, 40, 0, 102, 0, 1, 0, 2, 0, 0, 20, 0});
        j.op(pxtEndScan).end_page();
        j.begin_page().ub(eGray).attr(pxaColorSpace).op(pxtSetColorSpace);
        // The second page uses pattern 12, the session one, since it is the one meant to live past
        // the end of a page.
        j.ss(12).attr(pxaPatternSelectID).op(pxtSetBrushSource);
        j.box(pxt_uint16_box, {0, 0, 600, 600}).attr(pxaBoundingBox).op(pxtRectangle).end_page().end_session();
        write_seed("pxl", "patterns-scanlines", job_of(j));
    }
}

// Whole PCL XL jobs reaching the font download and text operators: a
// bitmap font with characters of several sizes, a TrueType font whose
// glyphs come as characters, the resident fonts under symbol sets, the
// character attributes, spacing arrays, TextPath and RemoveFont.
void pxl_text_seeds(const std::vector<std::pair<std::string, font_bytes>>& fonts) {
    using corvane::testing::pxl_job;
    // Adds the header for low byte first, as in pxl_raster_seeds, so the jobs here use the
    // builder's default order.
    auto job_of = [](const pxl_job& j) {
        const std::string header = ") HP-PCL XL;2;0;seed\n";
        bytes out(header.begin(), header.end());
        out.insert(out.end(), j.data().begin(), j.data().end());
        return out;
    };
    auto set_font = [](pxl_job& j, const std::string& name, float size, int symbol_set) {
        j.string(name).attr(pxaFontName).real(size).attr(pxaCharSize);
        j.us(static_cast<std::uint16_t>(symbol_set)).attr(pxaSymbolSet).op(pxtSetFont);
    };
    // The size is announced as an attribute and then sent as embedded data. Data above 255 bytes
    // need the long form, because the short form has a one-byte length.
    auto read_char = [](pxl_job& j, int code, const bytes& data) {
        j.us(static_cast<std::uint16_t>(code)).attr(pxaCharCode);
        j.us(static_cast<std::uint16_t>(data.size())).attr(pxaCharDataSize).op(pxtReadChar).data(data, data.size() > 255);
    };
    // Sends a whole font header in one run. h.size() goes into a 16-bit attribute, so callers with
    // large headers check for 65535 first, as the TrueType part below does.
    auto header = [](pxl_job& j, const std::string& name, const bytes& h) {
        j.string(name).attr(pxaFontName).ub(0).attr(pxaFontFormat).op(pxtBeginFontHeader);
        j.us(static_cast<std::uint16_t>(h.size())).attr(pxaFontHeaderLength).op(pxtReadFontHeader).data(h, h.size() > 255);
        j.op(pxtEndFontHeader);
    };
    // A bitmap font and the resident fonts.
    {
        pxl_job j;
        j.begin_session().begin_page();
        // The header holds a BR segment with a four-byte length of 4 and 300 x 300 dots per inch,
        // then the closing 0xFFFF segment of length 0. The characters follow separately between
        // the begin and end operators.
        header(j, "Blocks", {0, 1, 0, 0, 254, 0, 0, 200, 'B', 'R', 0, 0, 0, 4, 1, 44, 1, 44, 0xff, 0xff, 0, 0, 0, 0});
        j.string("Blocks").attr(pxaFontName).op(pxtBeginChar);
        // Ten bytes of description, 8 x 8 pixels among them, and one byte for each of the eight
        // rows.
        read_char(j, 'A', {0, 0, 0, 0, 0, 8, 0, 8, 0, 8, 0xff, 0x81, 0xbd, 0xa5, 0xa5, 0xbd, 0x81, 0x81});
        // Nine pixels wide, so two bytes a row; the left offset 0xfffe is -2 and starts the
        // character to the left of the cursor.
        read_char(j, 'B', {0, 0, 0xff, 0xfe, 0, 3, 0, 9, 0, 2, 0xff, 0x80, 0xc1, 0x80});
        j.op(pxtEndChar);
        set_font(j, "Blocks", 100, 0);
        j.ssp(600, 900).attr(pxaPoint).op(pxtSetCursor);
        // Boldness stays in force until it is changed, so it is set back to 0 after one string and
        // the later text is printed from the plain bitmaps.
        j.real(0.1f).attr(pxaCharBoldValue).op(pxtSetCharBoldValue);
        j.string("BA").attr(pxaTextData).op(pxtText);
        j.real(0).attr(pxaCharBoldValue).op(pxtSetCharBoldValue);
        j.ssp(600, 600).attr(pxaPoint).op(pxtSetCursor);
        // The spacing array has one value for each character of the string, four here; the other
        // strings with spacing keep to the same rule.
        j.string("ABBA").attr(pxaTextData).array(pxt_ubyte_array, {20, 20, 20, 20}).attr(pxaXSpacingData).op(pxtText);
        j.ssp(600, 900).attr(pxaPoint).op(pxtSetCursor);
        j.string("AB").attr(pxaTextData).op(pxtText);
        set_font(j, "Courier         ", 100, 277);
        j.ssp(600, 1200).attr(pxaPoint).op(pxtSetCursor);
        j.string("Hello, world").attr(pxaTextData).array(pxt_sint16_array, std::vector<double>(12, 60)).attr(pxaXSpacingData).op(pxtText);
        j.ss(30).attr(pxaCharAngle).op(pxtSetCharAngle);
        j.rp(1.5f, 0.5f).attr(pxaCharScale).op(pxtSetCharScale);
        j.rp(0.3f, 0).attr(pxaCharShear).op(pxtSetCharShear);
        set_font(j, "Times New      Rmn", 150, 590);
        j.ssp(600, 1800).attr(pxaPoint).op(pxtSetCursor);
        j.array(pxt_uint16_array, {0x48, 0x263A, 0x20AC}).attr(pxaTextData).array(pxt_sint16_array, {90, 90, 90}).attr(pxaXSpacingData)
            .array(pxt_sint16_array, {10, -10, 0}).attr(pxaYSpacingData).op(pxtText);
        j.array(pxt_ubyte_array, {1}).attr(pxaCharSubModeArray).op(pxtSetCharSubMode);
        j.ub(1).attr(pxaWritingMode).op(pxtSetCharAttributes);
        set_font(j, "Arial        ", 80, 341);
        j.string("Path").attr(pxaTextData).op(pxtTextPath);
        // The fonts are removed after use, and then the name Blocks is selected and printed once
        // more, so the job also covers asking for a name whose downloaded font is gone.
        j.string("Blocks").attr(pxaFontName).op(pxtRemoveFont);
        j.string("Courier         ").attr(pxaFontName).op(pxtRemoveFont);
        set_font(j, "Blocks", 100, 0);
        j.string("A").attr(pxaTextData).op(pxtText);
        j.end_page().end_session();
        write_seed("pxl", "fonts-bitmap-resident", job_of(j));
    }
    // TrueType fonts downloaded with their glyphs as characters.
    static const char* const some[] = {"resident-LiberationSans", "resident-LiberationMono-Italic"};
    for (const auto& [name, font] : fonts) {
        // Unlike in pcl_softfont_seeds, the composite chains are left out here as well: just the
        // two fonts named above are used. The name cut near the end of the loop relies on this.
        if (std::find(std::begin(some), std::end(some), name) == std::end(some)) continue;
        const font_bytes gt = global_tables_of(font);
        if (gt.empty()) continue;
        const std::vector<font_bytes> glyphs = glyphs_of(font);
        // Bytes 2 and 3 are the symbol set, 0x024E or 590, which is 18 * 32 + 14, the Unicode set
        // 18N. The same 590 is used in the set_font call below. The last byte is the number of
        // characters, held to 200 so that it fits.
        bytes h = {0, 0, 0x02, 0x4E, 1, 0, 0, static_cast<std::uint8_t>(std::min<std::size_t>(glyphs.size(), 200))};
        const std::uint32_t n = static_cast<std::uint32_t>(gt.size());
        h.insert(h.end(), {'G', 'T', static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        h.insert(h.end(), gt.begin(), gt.end());
        h.insert(h.end(), {0xff, 0xff, 0, 0, 0, 0});
        // The header's length is sent as a 16-bit attribute, so a longer header is skipped.
        if (h.size() > 0xFFFF) continue;
        pxl_job j;
        j.begin_session().begin_page();
        header(j, "Cut", h);
        j.string("Cut").attr(pxaFontName).op(pxtBeginChar);
        std::vector<double> text;
        for (std::size_t gi = 0; gi < glyphs.size() && gi < 40; ++gi) {
            const font_bytes& g = glyphs[gi];
            // A character is a format, a class, a two-byte size, a two-byte glyph number and the
            // outline, six bytes more than the outline. The size field leaves out the first two:
            // an outline of 30 bytes makes 36 in all and a size of 34.
            const std::size_t total = g.size() + 6;
            bytes c = {1, 0, static_cast<std::uint8_t>((total - 2) >> 8), static_cast<std::uint8_t>(total - 2), 0,
                       static_cast<std::uint8_t>(gi)};
            c.insert(c.end(), g.begin(), g.end());
            read_char(j, static_cast<int>(33 + gi), c);
            text.push_back(static_cast<double>(33 + gi));
        }
        j.op(pxtEndChar);
        set_font(j, "Cut", 120, 590);
        j.ssp(600, 600).attr(pxaPoint).op(pxtSetCursor);
        // The text and its spacing array are both cut to 12 entries, and the spacing vector takes
        // its length from the text, so the two stay equal for a font with fewer glyphs.
        text.resize(std::min<std::size_t>(text.size(), 12));
        j.array(pxt_uint16_array, text).attr(pxaTextData).array(pxt_sint16_array, std::vector<double>(text.size(), 80)).attr(pxaXSpacingData).op(pxtText);
        j.array(pxt_ubyte_array, {1}).attr(pxaCharSubModeArray).op(pxtSetCharSubMode);
        j.ub(1).attr(pxaWritingMode).op(pxtSetCharAttributes);
        j.ss(-20).attr(pxaCharAngle).op(pxtSetCharAngle);
        j.array(pxt_uint16_array, text).attr(pxaTextData).op(pxtTextPath);
        j.end_page().end_session();
        // Drops the nine characters of "resident-". Both names that pass the test at the top of
        // the loop begin with it.
        write_seed("pxl", "fonts-truetype-" + name.substr(9), job_of(j));
    }
}


// The PCL XL jobs again for the cut-page target: each behind 8 piece-size
// bytes, cycling through pieces of 1 to 8 bytes, a mix of tiny and
// window-sized pieces, and pieces of 1, 2 and 64 bytes; the font and text
// jobs in every shape.
void pxl_pages_seeds() {
    // Eight piece-size bytes for each shape. They stand in front of the whole job, with its header
    // line, since the files in the pxl folder carry no prefix of their own.
    static const bytes shapes[] = {
        {0, 1, 2, 3, 4, 5, 6, 7},
        {15, 200, 0, 63, 130, 7, 31, 255},
        {0, 1, 128, 0, 0, 1, 128, 1},
    };
    std::vector<fs::path> jobs;
    // Reads what the PCL XL functions wrote earlier in this run, together with files an earlier
    // run may have left in the same folder. The folder must exist by now, because this form of the
    // iterator throws if it does not.
    for (const auto& e : fs::directory_iterator(root / "pxl")) jobs.push_back(e.path());
    // Directory order is not fixed, and the shape given to a job depends on its place in the list,
    // so without sorting the seeds would change from machine to machine.
    std::sort(jobs.begin(), jobs.end());
    std::size_t turn = 0;
    for (const fs::path& p : jobs) {
        std::ifstream in(p, std::ios::binary);
        const bytes job((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string name = p.filename().string();
        const bool fonts = name.rfind("fonts-", 0) == 0;
        for (std::size_t k = 0; k < std::size(shapes); ++k) {
            // An ordinary job gets one shape, chosen in turn, while the font jobs get all three.
            // turn also moves on for a font job, so the choice depends on a job's place in the
            // sorted list.
            if (!fonts && k != turn % std::size(shapes)) continue;
            write_seed("pxl_pages", name + "-" + std::to_string(k), cat({shapes[k], job}));
        }
        ++turn;
    }
}

// A file's bytes, and a folder's files in name order (for the targets
// whose seeds are made from other targets' seeds).
bytes read_seed(const fs::path& p) {
    // A file that cannot be opened gives an empty result and no message. The callers that strip a
    // prefix check the length first, which covers this case too.
    std::ifstream in(p, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<fs::path> sorted_files(const fs::path& dir) {
    std::vector<fs::path> v;
    for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path());
    // Gives callers the same order on each machine, which they need because they hand out devices
    // and other settings by position.
    std::sort(v.begin(), v.end());
    return v;
}

// The band_pages target: the PCL5, HP-GL/2 and PCL XL jobs of the other
// targets (their own shape bytes taken off) and the examples, each behind
// two shape bytes that walk through the devices, thread counts, band
// heights and resolutions in turn; the PCL5 and PCL XL jobs also once more
// on the other device.
void band_pages_seeds() {
    unsigned turn = 0;
    // Byte 0: language, device, threads (turn % 5) and band height
    // (turn / 5 % 8); byte 1: resolution and the plot wrapping.
    const auto shape = [&turn](bool pxl, bool colour, bool plot) {
        // The three settings move at different speeds so that their combinations spread out. At
        // turn 7 the thread value is 7 % 5 = 2, the height (1 + 7) % 8 = 0 and the resolution 7 /
        // 3 % 4 = 2. Adding turn itself makes the height change at each step and not just at each
        // fifth.
        const unsigned threads = turn % 5, height = (turn / 5 + turn) % 8, dpi = turn / 3 % 4;
        ++turn;
        // Packs byte 0 as language in bit 0, device in bit 1, threads (0 to 4) in bits 2 to 4 and
        // height (0 to 7) in bits 5 to 7. At turn 7 a PCL5 job in colour gives 2 | 2 << 2 | 0 << 5
        // = 10.
        return bytes{static_cast<std::uint8_t>((pxl ? 1 : 0) | (colour ? 2 : 0) | threads << 2 | height << 5),
                     static_cast<std::uint8_t>(dpi | (plot ? 4 : 0))};
    };
    for (const fs::path& p : sorted_files(root / "pcl")) {
        const bytes job = read_seed(p);
        if (job.size() < 3) continue;
        // Takes off the three bytes that pcl_seeds put in front, since this target has its own
        // prefix.
        const bytes body(job.begin() + 3, job.end());
        // shape is called once for each of the two devices, so the pair also differs in threads,
        // height or resolution and not in the device alone.
        for (const bool colour : {false, true})
            write_seed("band_pages", "pcl-" + p.filename().string() + (colour ? "-rgb" : ""),
                       cat({shape(false, colour, false), body}));
    }
    for (const fs::path& p : sorted_files(root / "hpgl")) {
        const std::string name = p.filename().string();
        // One of the three piece shapes of each plot is enough here.
        if (name.find("-shape") != std::string::npos && name.find("-shape0") == std::string::npos) continue;
        const bytes seed = read_seed(p);
        if (seed.size() < 9) continue;
        // Reads the mode byte that hpgl_seeds wrote: a bare plot must be wrapped again by this
        // target, a whole job must not.
        const bool plot = seed[0] & 1;
        // The device alternates with turn. The current value is read as an argument, before shape
        // itself advances it.
        write_seed("band_pages", "hpgl-" + name,
                   cat({shape(false, turn % 2 == 1, plot), bytes(seed.begin() + 9, seed.end())}));
    }
    for (const fs::path& p : sorted_files(root / "pxl")) {
        const bytes job = read_seed(p);
        for (const bool colour : {false, true})
            write_seed("band_pages", "pxl-" + p.filename().string() + (colour ? "-rgb" : ""),
                       cat({shape(true, colour, false), job}));
    }
    // These come from the source tree and not from the output folder, so nothing has to be
    // stripped. Their language is taken from the file extension.
    for (const char* example : {"hpgl-frame.pcl", "pxl-shapes.pxl", "raster-pages.pcl", "text.pcl"}) {
        const bytes job = read_seed(fs::path(CORVANE_SOURCE_DIR) / "examples" / example);
        const bool pxl = std::string(example).ends_with(".pxl");
        for (const bool colour : {false, true})
            write_seed("band_pages", std::string("example-") + example + (colour ? "-rgb" : ""),
                       cat({shape(pxl, colour, false), job}));
    }
}

// The driver_pages target: the same jobs as band_pages (the PCL5, HP-GL/2
// and PCL XL jobs of the other targets and the examples), each behind two
// shape bytes that walk through the devices in turn (so that each device
// meets jobs of every language), the resolutions and the file naming.
void driver_pages_seeds() {
    // The device count of fuzz_driver_pages.cpp.
    constexpr unsigned devices = 32;
    unsigned turn = 0;
    // Byte 0: device; byte 1: language, resolution, plot wrapping, one file
    // per page on every third turn.
    const auto shape = [&turn](bool pxl, bool plot) {
        // The device changes at each step, the resolution at each fifth and the file naming at
        // each third, so a device meets different settings when its turn comes again. Turn 11
        // gives device 11, resolution 11 / 5 % 4 = 2 and one file per page, since 11 % 3 is 2; for
        // PCL5 byte 1 is then 2 << 1 | 16 = 20.
        const unsigned device = turn % devices, dpi = turn / 5 % 4;
        const bool per_page = turn % 3 == 2;
        ++turn;
        return bytes{static_cast<std::uint8_t>(device),
                     static_cast<std::uint8_t>((pxl ? 1 : 0) | dpi << 1 | (plot ? 8 : 0) | (per_page ? 16 : 0))};
    };
    for (const fs::path& p : sorted_files(root / "pcl")) {
        const bytes job = read_seed(p);
        if (job.size() < 3) continue;
        write_seed("driver_pages", "pcl-" + p.filename().string(), cat({shape(false, false), bytes(job.begin() + 3, job.end())}));
    }
    for (const fs::path& p : sorted_files(root / "hpgl")) {
        const std::string name = p.filename().string();
        // Keeps one of the three piece shapes of each plot, as in band_pages_seeds, because the
        // shape bytes are stripped here and the three files would give the same job.
        if (name.find("-shape") != std::string::npos && name.find("-shape0") == std::string::npos) continue;
        const bytes seed = read_seed(p);
        if (seed.size() < 9) continue;
        write_seed("driver_pages", "hpgl-" + name, cat({shape(false, seed[0] & 1), bytes(seed.begin() + 9, seed.end())}));
    }
    for (const fs::path& p : sorted_files(root / "pxl"))
        write_seed("driver_pages", "pxl-" + p.filename().string(), cat({shape(true, false), read_seed(p)}));
    // The examples on every device.
    for (const char* example : {"hpgl-frame.pcl", "pxl-shapes.pxl", "raster-pages.pcl", "text.pcl"}) {
        const bytes job = read_seed(fs::path(CORVANE_SOURCE_DIR) / "examples" / example);
        const bool pxl = std::string(example).ends_with(".pxl");
        for (unsigned d = 0; d < devices; ++d) {
            bytes s = shape(pxl, false);
            // The device byte is overwritten with the loop's number, while byte 1 still comes from
            // the running turn. Each example therefore reaches all the devices, with resolution
            // and file naming still varying.
            s[0] = static_cast<std::uint8_t>(d);
            write_seed("driver_pages", std::string("example-") + example + "-" + std::to_string(d), cat({s, job}));
        }
    }
}

// Function trees in the layout of fuzz_function.cpp: a kind byte, flags,
// counts, pairs as (value + 8) * 16 and a width * 16, then sample data.
struct fn_seed {
    bytes b;
    void u8(int v) { b.push_back(static_cast<std::uint8_t>(v)); }
    // Values are stored in sixteenths, the lower bound shifted by 8 to avoid negative numbers: 0
    // becomes 128, -1 becomes 112, and a width of 2 becomes 32. One byte reaches from -8 to just
    // below 8 for the bound and to just below 16 for the width.
    void pair(double lo, double width) {
        u8(static_cast<int>((lo + 8) * 16));
        u8(static_cast<int>(width * 16));
    }
    void sampled(int flags, int m, int n, int order, int bits_index, std::initializer_list<int> sizes,
                 const bytes& data) {
        // The bytes must follow in exactly this order, since the optional parts have no marks of
        // their own: bits 1, 2 and 4 of flags say whether Range, Encode and Decode are there.
        // sizes needs m entries, one for each input. Counts are stored less one.
        u8(0);
        u8(flags);
        u8(m - 1);
        u8(n - 1);
        u8(order);
        u8(bits_index);
        for (int s : sizes) u8(s);
        for (int i = 0; i < m; ++i) pair(0, 1);                   // Domain
        if (flags & 1) for (int k = 0; k < n; ++k) pair(0, 1);    // Range
        if (flags & 2) for (int i = 0; i < m; ++i) pair(0, 2);    // Encode
        if (flags & 4) for (int k = 0; k < n; ++k) pair(-1, 2);   // Decode
        // The sample length is written from the data given, high byte first, and not computed from
        // the sizes, so a seed can hold fewer samples than its table needs.
        u8(static_cast<int>(data.size() >> 8));
        u8(static_cast<int>(data.size() & 0xff));
        b.insert(b.end(), data.begin(), data.end());
    }
    void exponential(int flags, int n, double N) {
        u8(1);
        u8(flags);
        u8(n - 1);
        pair(0, 1);
        if (flags & 1) for (int k = 0; k < n; ++k) pair(0, 1);
        if (flags & 2) for (int k = 0; k < n; ++k) u8(128);
        if (flags & 4) for (int k = 0; k < n; ++k) u8(160);
        // The exponent is stored in eighths around 128: 2.5 becomes 148, 1 becomes 136, 2 becomes
        // 144.
        u8(static_cast<int>(N * 8 + 128));
    }
    // Boxes and ranges for the monotonicity and scaling calls.
    void tail() {
        // These bytes go at the very end, behind a complete function tree. A caller that leaves
        // them out gives the target a tree and nothing to choose its calls with.
        for (int v : {10, 200, 0, 255, 128, 128, 30, 60, 90, 120, 150, 180, 210, 240, 20, 40}) u8(v);
    }
};

// The TrueType font writer (and copied fonts, from the same inputs): the
// shared fonts behind a subset selector, and
// a synthetic font with the tables the writer keeps, replaces or generates
// (cmap, name, OS/2, post, vhea/vmtx, hdmx, a table it does not know).
void truetype_writer_seeds(const std::vector<std::pair<std::string, font_bytes>>& fonts) {
    using namespace corvane::tt_testing;
    // Changes from font to font so that each gets another subset: 0x5a is 90, and 90 * 5 + 3 = 453
    // wraps to 197 for the next. It depends on the order of the list, so a font added in front
    // changes the seeds of those after it.
    std::uint8_t selector = 0x5a;
    for (const auto& [name, font] : fonts) {
        bytes seed{selector};
        selector = static_cast<std::uint8_t>(selector * 5 + 3);
        seed.insert(seed.end(), font.begin(), font.end());
        write_seed("truetype_writer", name, seed);
        write_seed("copied_font", name, seed);
    }
    for (int format : {0, 1}) {
        font_builder b;
        b.loca_format = format;
        // The same four-glyph arrangement as in type42_seeds, with the composite built from glyphs
        // 0 and 2. The first glyph has an extra argument here.
        b.glyphs = {simple_glyph(0, 0, 500, 700, 9), {}, simple_glyph(10, -20, 300, 400),
                    composite_glyph({{0, 0}, {2, 0x0200}})};
        b.hmetrics = {{600, 0}, {250, 0}};
        b.short_lsbs = {5, 6};
        // These tables are filled with zeros or one repeated value. They are there for their tags
        // and lengths, so the writer meets each of them and has to keep, replace or drop it.
        b.tables["OS/2"] = corvane::tt_testing::bytes(78, 0);
        b.tables["name"] = corvane::tt_testing::bytes(6, 0);
        b.tables["post"] = corvane::tt_testing::bytes(32, 0);
        b.tables["cmap"] = corvane::tt_testing::bytes(4, 0);
        b.tables["hdmx"] = corvane::tt_testing::bytes(8, 0);
        b.tables["zzzz"] = corvane::tt_testing::bytes(5, 7);
        corvane::tt_testing::bytes vhea(36, 0);
        // The last two bytes of the 36-byte vhea table count the full vertical metrics, here 2.
        // That leaves two glyphs with a bearing alone, so vmtx needs 2 * 4 + 2 * 2 = 12 bytes, the
        // size it gets below.
        vhea[35] = 2;
        b.tables["vhea"] = vhea;
        b.tables["vmtx"] = corvane::tt_testing::bytes(12, 1);
        bytes seed{0xff};
        const auto body = b.build();
        seed.insert(seed.end(), body.begin(), body.end());
        write_seed("truetype_writer", "tables-loca" + std::to_string(format), seed);
        write_seed("copied_font", "tables-loca" + std::to_string(format), seed);
    }
}

// cmap tables for the format 4 CMap: segments with and without glyph
// arrays, a lone final segment, a segment crossing 256-code blocks, a
// symbol (3,0) table beside the Unicode one, and the cmap tables of the
// shared fonts.
void cmap_format4_seeds(const std::vector<std::pair<std::string, font_bytes>>& fonts) {
    using namespace corvane::tt_testing;
    struct segment {
        std::uint32_t start, end, delta;
        std::vector<std::uint32_t> glyphs;
    };
    // Writes a complete cmap table with one format 4 subtable. The format keeps its segments as
    // parallel arrays, all end codes, then all start codes, then deltas and range offsets, which
    // is why the list is walked once for each. Segments must be given in rising order with the one
    // for 0xFFFF last.
    auto table = [](const std::vector<segment>& segs, bool symbol_too) {
        const auto n = static_cast<std::uint32_t>(segs.size());
        bytes sub;
        put16(sub, 4);
        put16(sub, 0);
        put16(sub, 0);
        put16(sub, 2 * n);
        put16(sub, 0);
        put16(sub, 0);
        put16(sub, 0);
        for (const auto& s : segs) put16(sub, s.end);
        put16(sub, 0);
        for (const auto& s : segs) put16(sub, s.start);
        for (const auto& s : segs) put16(sub, s.delta & 0xffff);
        std::uint32_t array_at = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            if (segs[i].glyphs.empty()) {
                put16(sub, 0);
            } else {
                // A range offset counts from its own position to the segment's first glyph. 2 * (n
                // - i) reaches the end of the offset array and 2 * array_at skips the glyphs of
                // earlier segments: segment 1 of 3, the first one with glyphs, gets 2 * 2 + 0 = 4.
                // A segment without glyphs has 0 and uses its delta alone.
                put16(sub, 2 * (n - i) + 2 * array_at);
                array_at += static_cast<std::uint32_t>(segs[i].glyphs.size());
            }
        }
        for (const auto& s : segs)
            for (std::uint32_t g : s.glyphs) put16(sub, g);
        // The length was written as 0 at the start and is filled in here, when the size of the
        // glyph arrays is known.
        set16(sub, 2, static_cast<std::uint32_t>(sub.size()));
        bytes t;
        put16(t, 0);
        put16(t, symbol_too ? 2 : 1);
        // The optional (3, 0) record and the (3, 1) record point to the same subtable. The offset
        // is the 4-byte header plus 8 for each record: 12 with one and 20 with two.
        if (symbol_too) {
            put16(t, 3);
            put16(t, 0);
            put32(t, 20);
        }
        put16(t, 3);
        put16(t, 1);
        put32(t, symbol_too ? 20 : 12);
        t.insert(t.end(), sub.begin(), sub.end());
        return t;
    };
    // 0xffe3 is -29 in 16 bits, so code 0x20 gives glyph 3. In the second segment the delta of 1
    // is added to the nonzero array entries: 5, 0, 7 become 6, 0, 8, since 0 means no glyph and
    // stays. The closing segment maps 0xffff to 0.
    write_seed("cmap_format4", "segments", table({{0x20, 0x7e, 0xffe3u, {}}, {0x100, 0x102, 1, {5, 0, 7}}, {0xffff, 0xffff, 1, {}}}, false));
    write_seed("cmap_format4", "final-only", table({{0xffff, 0xffff, 1, {}}}, false));
    // The first segment runs from 0xf0 to 0x3ff and so crosses three 256-code boundaries. This
    // seed also has the symbol record in front of the Unicode one.
    write_seed("cmap_format4", "blocks", table({{0xf0, 0x3ff, 0, {}}, {0x4e00, 0x4e03, 0, {1, 1, 0, 1}}, {0xffff, 0xffff, 1, {}}}, true));
    for (const auto& [name, font] : fonts) {
        // Shorter data has no complete font header, and the table count at bytes 4 and 5 could not
        // be read.
        if (font.size() < 12) continue;
        const std::uint32_t n = (std::uint32_t{font[4]} << 8) | font[5];
        // Directory entries are 16 bytes long and start at byte 12. The second condition stops at
        // the end of the data, so a count larger than the directory does no harm.
        for (std::uint32_t i = 0; i < n && 12 + 16 * (i + 1) <= font.size(); ++i) {
            const std::uint8_t* e = font.data() + 12 + 16 * i;
            if (std::memcmp(e, "cmap", 4) != 0) continue;
            const std::uint32_t off = (std::uint32_t{e[8]} << 24) | (std::uint32_t{e[9]} << 16) | (std::uint32_t{e[10]} << 8) | e[11];
            const std::uint32_t len = (std::uint32_t{e[12]} << 24) | (std::uint32_t{e[13]} << 16) | (std::uint32_t{e[14]} << 8) | e[15];
            // Written as a subtraction so that a huge length cannot wrap the sum around; the first
            // half makes sure the subtraction itself does not go below zero.
            if (off <= font.size() && len <= font.size() - off)
                write_seed("cmap_format4", name, bytes(font.begin() + off, font.begin() + off + len));
        }
    }
}

// Mesh shadings in the layout of fuzz_shading_mesh.cpp: type, source,
// bit-width indexes, VerticesPerRow, smoothness, (Indexed) the palette,
// (Function) its parameters, Decode as 16-bit values, then the data.
struct mesh_seed {
    bytes b;
    void u8(int v) { b.push_back(static_cast<std::uint8_t>(v)); }
    void u16(int v) {
        u8(v >> 8);
        u8(v & 0xff);
    }
    // Floats are copied in the machine's own byte order, while u16 writes the high byte first.
    void f32(float f) {
        std::uint8_t q[4];
        std::memcpy(q, &f, 4);
        b.insert(b.end(), q, q + 4);
    }
    // Coordinates decoded to [0, 64], colours to [0, 1].
    void decode(int colors) {
        // The Decode numbers are scaled: a coordinate is (v - 32768) / 4, so 32768 to 33024 means
        // 0 to 64, and a colour is (v - 8192) / 4096, so 8192 to 12288 means 0 to 1. With colors 0
        // just the two coordinate ranges are written and the caller adds its own.
        for (int i = 0; i < 2; ++i) {
            u16(32768);
            u16(32768 + 256);
        }
        for (int i = 0; i < colors; ++i) {
            u16(8192);
            u16(12288);
        }
    }
};

void shading_mesh_seeds() {
    // Packed 8-bit coordinates and components, flag bytes: vertex (flag, x, y, colours).
    auto packed_triangles = [](mesh_seed& s, int comps, bool flags) {
        // Seven points inside the 64 x 64 area. They are written times 4 to fill the 8-bit range,
        // which Decode brings back to 0 to 64: 60 is stored as 240.
        const int pts[][2] = {{3, 5}, {60, 8}, {20, 61}, {62, 50}, {40, 30}, {2, 40}, {33, 2}};
        // Flag 0 starts a new triangle from three vertices, and 1 or 2 adds one vertex to an edge
        // of the last triangle. The seven vertices thus make one free triangle and four attached
        // ones. A lattice has no flags, so they are left out for it.
        const int flag_values[] = {0, 0, 0, 1, 2, 1, 2};
        for (int i = 0; i < 7; ++i) {
            if (flags) s.u8(flag_values[i]);
            s.u8(pts[i][0] * 4);
            s.u8(pts[i][1] * 4);
            for (int k = 0; k < comps; ++k) s.u8((i * 97 + k * 61) & 0xff);
        }
    };
    const struct {
        const char* name;
        int type, source, comps;
    } packed[] = {
        {"freeform-gray-string", 0, 0 << 3 | 0, 1},  {"freeform-rgb-bytes", 0, 1 << 3 | 1, 3},
        {"freeform-cmyk-stream", 0, 2 << 3 | 3, 4},  {"freeform-rgb-declined", 0, 1 << 3 | 1 | 32, 3},
        {"lattice-rgb-bytes", 1, 1 << 3 | 1, 3},     {"lattice-gray-stream", 1, 0 << 3 | 3, 1},
        {"coons-rgb-bytes", 2, 1 << 3 | 1, 3},       {"tensor-gray-bytes", 3, 0 << 3 | 1, 1},
    };
    // The source byte joins two choices: the low bits say where the data come from, and the bits
    // from 3 up choose the colour space. comps has to agree with that space, because it sets how
    // many bytes each vertex gets.
    for (const auto& p : packed) {
        mesh_seed s;
        s.u8(p.type);
        s.u8(p.source);
        s.u8(3);   // 8-bit coordinates
        s.u8(3);   // 8-bit components
        s.u8(2);   // 8-bit flags
        s.u8(1);   // three vertices a row
        s.u8(5);
        s.decode(p.comps);
        packed_triangles(s, p.comps, p.type != 1);
        write_seed("shading_mesh", std::string("packed-") + p.name, s.b);
        // The same cut inside its last vertex.
        s.b.resize(s.b.size() - 2);
        write_seed("shading_mesh", std::string("cut-") + p.name, s.b);
    }
    {
        mesh_seed s;   // 12-bit coordinates, 4-bit components, 2-bit flags... packed across bytes
        s.u8(0);
        s.u8(1 << 3 | 1);
        s.u8(4);
        s.u8(2);
        s.u8(0);
        s.u8(0);
        s.u8(20);
        s.decode(3);
        // Bytes without structure: with fields of 12, 4 and 2 bits no vertex lines up with whole
        // bytes, and what matters is reading across the boundaries.
        for (int i = 0; i < 60; ++i) s.u8((i * 151 + 7) & 0xff);
        write_seed("shading_mesh", "packed-12bit-rgb", s.b);
    }
    {
        mesh_seed s;   // floats: flags and coordinates as numbers, one 1.5 flag at the end
        s.u8(0);
        s.u8(1 << 3 | 2);
        // With floating-point data the three bit widths have no use, but their bytes, the vertices
        // per row and the smoothness still have to be there, because the layout is fixed.
        for (int i = 0; i < 5; ++i) s.u8(0);
        s.decode(3);
        // Each row is a flag, x, y and three colours. The fifth vertex lies outside the area at x
        // = -3.25, and the last has a flag that is no whole number.
        const float v[][6] = {{0, 3, 5, 1, 0, 0}, {0, 60, 8, 0, 1, 0}, {0, 20, 61, 0, 0, 1},
                              {1, 62, 50, 1, 1, 0}, {2, -3.25f, 30, 0, 1, 1}, {1.5f, 0, 0, 0, 0, 0}};
        for (const auto& r : v)
            for (float f : r) s.f32(f);
        write_seed("shading_mesh", "floats-freeform-rgb", s.b);
    }
    {
        mesh_seed s;   // Indexed over RGB, four entries; colour values 0..3 as bytes
        s.u8(0);
        s.u8(3 << 3 | 1);
        s.u8(3);
        s.u8(3);
        s.u8(2);
        s.u8(0);
        s.u8(10);
        s.u8(3);   // four entries
        // Four palette entries of three bytes each, as many as the stored count of 3 announces.
        for (int v : {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}) s.u8(v);
        s.decode(0);
        // An indexed mesh has one colour value, with a Decode range of its own instead of the 0 to
        // 1 that decode writes. In the same scale 8192 + 4 * 4096 stands for 4.
        s.u16(8192);           // index Decode [0, 4]
        s.u16(8192 + 4 * 4096);
        packed_triangles(s, 1, true);
        write_seed("shading_mesh", "packed-indexed", s.b);
    }
    for (int tensor = 0; tensor < 2; ++tensor) {
        mesh_seed s;   // patches sharing edges: flags 0, 1, 2, 3 (8-bit packed, RGB)
        s.u8(tensor ? 3 : 2);
        s.u8(1 << 3 | 1);
        s.u8(3);
        s.u8(3);
        s.u8(2);
        s.u8(0);
        s.u8(10);
        s.decode(3);
        const int flags[4] = {0, 1, 2, 3};
        for (int f : flags) {
            s.u8(f);
            // A Coons patch has 12 control points and a tensor patch 16. With a nonzero flag it
            // takes one edge, four points and two colours, from the patch before, so 8 or 12
            // points and 2 colours remain. The counts must match the flag, or the next flag byte
            // would be read from the middle of a point.
            const int points = (f == 0 ? 12 : 8) + (tensor ? 4 : 0);
            for (int i = 0; i < points; ++i) {
                s.u8(((i * 37 + f * 61) % 64) * 4);
                s.u8(((i * 53 + f * 29) % 64) * 4);
            }
            for (int c = 0; c < (f == 0 ? 4 : 2) * 3; ++c) s.u8((c * 71 + f * 13) & 0xff);
        }
        write_seed("shading_mesh", tensor ? "packed-tensor-shared-edges" : "packed-coons-shared-edges", s.b);
    }
    {
        mesh_seed s;   // a Function of t over Gray and RGB, huge triangles by a wide Decode
        s.u8(0);
        s.u8(1 << 3 | 1 | 4);
        s.u8(5);   // 16-bit coordinates
        s.u8(3);
        s.u8(2);
        s.u8(0);
        s.u8(0);
        s.u8(128);   // Domain [0, 2]
        s.u8(128);
        // Three pairs, one for each RGB component of the function's result, each going from the
        // lowest to the highest byte value.
        for (int k = 0; k < 3; ++k) {
            s.u8(0);
            s.u8(255);
        }
        s.u8(64);   // N = 2
        // Both coordinates get the whole range of the 16-bit scale, (0 - 32768) / 4 = -8192 up to
        // almost 8192, so the triangles are far larger than the area the other seeds draw in. The
        // pair after them is the range of the one function input.
        s.u16(0);
        s.u16(0xffff);
        s.u16(0);
        s.u16(0xffff);
        s.u16(8192);
        s.u16(12288);
        for (int i = 0; i < 7; ++i) {
            // The first three vertices start a triangle and the four after them are attached to it
            // with flag 1.
            s.u8(i == 0 ? 0 : i < 3 ? 0 : 1);
            s.u16((i * 20011) & 0xffff);
            s.u16((i * 7919 + 3000) & 0xffff);
            s.u8(i * 40);
        }
        write_seed("shading_mesh", "packed-function-huge", s.b);
    }
}

void function_seeds() {
    // 64 samples of 8 bits, exactly what the first function needs; the second uses just the first
    // 40.
    const bytes ramp8 = ramp(64, 1, 1);
    {
        fn_seed s;
        s.sampled(1 | 4 | (1 << 3), 1, 1, 1, 3, {64}, ramp8);
        s.tail();
        write_seed("function", "sampled-1in-8bit-bytes", s.b);
    }
    {
        fn_seed s;   // two inputs, cubic, 12 bits, three outputs, a string shorter than the table
        // 4 * 3 sample points with three outputs of 12 bits need 432 bits or 54 bytes. 40 are
        // given, so part of the table lies past the end of the string.
        s.sampled(1 | 2, 2, 3, 3, 4, {4, 3}, bytes(ramp8.begin(), ramp8.begin() + 40));
        s.tail();
        write_seed("function", "sampled-2in-cubic-12bit-string", s.b);
    }
    {
        fn_seed s;   // three inputs, linear, 16 bits, read from a stream
        // 3 * 3 * 2 points with two outputs of 16 bits need 72 bytes, and ramp(36, 2, 1) gives
        // exactly that many.
        s.sampled(4 | (2 << 3), 3, 2, 1, 5, {3, 3, 2}, ramp(36, 2, 1));
        s.tail();
        write_seed("function", "sampled-3in-16bit-stream", s.b);
    }
    for (int bits = 0; bits < 9; ++bits) {
        fn_seed s;
        // One seed for each index of the bit width, with linear and cubic interpolation
        // alternating. The data are 20 bytes whatever the width, so the wider ones find too few
        // samples.
        s.sampled(2 | 4 | (1 << 3), 1, 2, bits % 2 ? 3 : 1, bits, {5}, ramp(20, 1, 1));
        s.tail();
        write_seed("function", "sampled-bits" + std::to_string(bits), s.b);
    }
    {
        fn_seed s;
        // This seed ends without the tail, unlike the others in this function.
        s.sampled(0x40, 2, 1, 1, 3, {2, 2}, ramp(4, 1, 1));
        write_seed("function", "sampled-oversized", s.b);
    }
    {
        fn_seed s;
        s.exponential(1 | 2 | 4, 3, 2.5);
        s.tail();
        write_seed("function", "exponential", s.b);
    }
    {
        fn_seed s;   // stitching: sampled, exponential, exponential
        s.u8(2);
        s.u8(1);
        s.u8(2);
        // The three parts come directly behind the header, which stores their number less one, and
        // before the Domain, Range, Bounds and Encode of the stitching function itself. Three
        // parts need two bounds and three Encode pairs, as written below.
        s.sampled(1 | 4, 1, 1, 3, 3, {4}, ramp(4, 1, 1));
        s.exponential(2 | 4, 1, 1);
        s.exponential(0, 1, 2);
        s.pair(0, 3);
        s.pair(0, 1);
        s.u8(64);
        s.u8(64);
        for (int i = 0; i < 3; ++i) s.pair(0, 1);
        s.tail();
        write_seed("function", "stitching", s.b);
    }
    {
        fn_seed s;   // arrayed output of three two-input sampled functions
        s.u8(3);
        s.u8(2);
        // The parts of an array have to agree in their number of inputs, two here. The middle one
        // uses order 3 and the others order 1.
        for (int i = 0; i < 3; ++i) s.sampled(1, 2, 1, i == 1 ? 3 : 1, 3, {3, 3}, ramp(9, 1, 1));
        s.tail();
        write_seed("function", "arrayed", s.b);
    }
}

// ---- Band lists ----------------------------------------------------------------------

int clist_seed_print_nothing(kx_device_printer*, std::FILE*) { return 0; }

// Pages of 320 x 320 in bands of 64 rows (the playback target's layout),
// recorded on a real band list; each band's stream is a seed with the shape
// byte that picks the same depth and band.
// A device halftone (one 8 x 8 threshold order per component) and an
// overprint compositor, sent to every band of a band list.
void clist_seed_halftone_and_overprint(kx_device_clist* cdev, kq_memory_t* mem) {
    kx_ht_order_component comps[3] = {};
    // An 8 x 8 cell with 64 bits has 65 levels, counting the one with no bit on. If the order
    // cannot be allocated, the function returns and the overprint part below is left out as well.
    if (kx_ht_alloc_ht_order(&comps[0].corder, 8, 8, 65, 64, 0, &ht_order_procs_table[0], mem) < 0) return;
    auto* bits = static_cast<kx_ht_bit*>(comps[0].corder.bit_data);
    for (std::uint32_t i = 0; i < 65; ++i) comps[0].corder.levels[i] = i;
    // 29 has no factor in common with 64, so i * 29 % 64 meets each place exactly once: the 64
    // bits are spread over the order with none repeated or missing. Row i / 8 starts 8 bytes after
    // the row before it, and the mask selects the column.
    for (std::uint32_t i = 0; i < 64; ++i) bits[(i * 29) % 64] = {(i / 8) * 8, 0x80u >> (i % 8)};
    const auto n = static_cast<std::uint32_t>(cdev->color_info.num_components);
    for (std::uint32_t c = 0; c < n && c < 3; ++c) {
        // The components get copies of the structure that point to the same levels and bits. That
        // is why the release below is done once, for component 0; releasing the others would free
        // the same memory again.
        comps[c].corder = comps[0].corder;
        comps[c].comp_number = static_cast<int>(c);
    }
    kx_device_halftone dht{};
    dht.id = 777;
    dht.type = kq_ht_type_threshold;
    dht.components = comps;
    dht.num_comp = n;
    // The halftone is recorded into the band list here, and the order is released directly after
    // it.
    cmd_put_halftone(cdev, &dht);
    kx_ht_order_release(&comps[0].corder, mem, true);
    kq_overprint_params_t on{1, 0, 0, 0x1};
    kq_composite_t* pct = nullptr;
    if (kq_create_overprint(&pct, &on, mem) < 0) return;
    kx_device* out = nullptr;
    // The call is made for what it records in the band list; the device it may give back in out is
    // not used. The compositor's own reference is dropped afterwards.
    cdev->procs.create_compositor(cdev, &out, pct, nullptr, mem, nullptr);
    rc_decrement(pct, "make_seeds");
}

// ---- wts_buf: well-tempered screens in their buffer form and cache records ----

void wts_buf_seed_files();

// A small hand-made J screen, an H screen of the cell choice (axis-aligned
// screens are quick to make), their buffer forms whole, cut and damaged;
// cell records of both kinds; threshold records of the right length, short
// and out of range.
void wts_buf_seeds() {
    // The cell choice and thresholds made here use a cache of their own,
    // removed afterwards.
    char cache_dir[] = "/tmp/corvane-seeds-wts-XXXXXX";
    if (!mkdtemp(cache_dir)) return;
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid afterwards. The pointer is later tested just for being null, which
    // tells a variable that was set from one that was not.
    const char* old_cache = std::getenv("KQ_CACHE_DIR");
    const std::string saved_cache = old_cache ? old_cache : "";
    setenv("KQ_CACHE_DIR", cache_dir, 1);
    wts_buf_seed_files();
    if (old_cache)
        setenv("KQ_CACHE_DIR", saved_cache.c_str(), 1);
    else
        unsetenv("KQ_CACHE_DIR");
    std::error_code ec;
    // Passing an error code keeps a failed removal from throwing, so a leftover folder in /tmp
    // does not end the run.
    fs::remove_all(cache_dir, ec);
}

void wts_buf_seed_files() {
    // Copies the bytes as they lie in memory, so the order is that of the machine running this
    // program.
    auto le32 = [](std::int32_t v) {
        bytes b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    // The first byte of each seed says what follows: 0 a screen in buffer form, 1 a cell record, 2
    // a threshold record.
    const bytes mode0{0}, mode1{1}, mode2{2};
    std::vector<std::uint16_t> js(5 * 4);
    // Twenty samples for the 5 x 4 screen, all below 32760. The vector is referenced by the screen
    // and not copied into it here, so it has to live until the buffer form has been made.
    for (std::size_t i = 0; i < js.size(); ++i) js[i] = static_cast<std::uint16_t>((i * 7919) % 32760);
    wts_screen_j_rec j{};
    j.base = wts_screen{wts_screen_j, 5, 4, 2, js.data()};
    j.pa = 6553;
    j.pb = 19660;
    j.pc = 32768;
    j.pd = 1;
    j.XA = 1;
    j.YA = 1;
    j.XB = -2;
    j.YB = 1;
    j.XC = 3;
    j.YC = -1;
    j.XD = 0;
    j.YD = 2;
    // The size is asked for first and the buffer filled afterwards, the same two steps as for the
    // H screen below.
    bytes jbuf(kq_wts_buf_size(&j.base));
    kq_wts_to_buf(&j.base, jbuf.data(), jbuf.size());
    write_seed("wts_buf", "j-5x4", cat({mode0, jbuf}));
    write_seed("wts_buf", "j-cut", cat({mode0, bytes(jbuf.begin(), jbuf.begin() + 67)}));
    // The damaged form starts from the whole one and changes a single byte, so the rest of the
    // record is still consistent and the reader gets as far as the check of this field.
    bytes jbad = jbuf;
    jbad[12] = 9;   // shift past the width
    write_seed("wts_buf", "j-shift", cat({mode0, jbad}));
    // An H screen made by the cell choice at 0 degrees.
    kq_screen_params ph{60, 0, nullptr, 0, 0};
    const kq_matrix m600{600.0f / 72, 0, 0, -600.0f / 72, 0, 0};
    // The result may be null when no cell is found, and the seeds that depend on it are then left
    // out; the steps below test each intermediate result for the same reason.
    wts_screen_params* hp = wts_pick_cell_size(&ph, &m600);
    // Stores the structure's memory as it is. The seed therefore follows the layout and sizes of
    // this build, and a change to the structure needs new seeds. The two bytes behind the mode
    // byte belong to the target's header.
    if (hp) write_seed("wts_buf", "cell-h-record", cat({mode1, {40, 0}, bytes(reinterpret_cast<std::uint8_t*>(hp),
                                                                                reinterpret_cast<std::uint8_t*>(hp) + sizeof(wts_screen_params_h))}));
    wts_screen_enum* e = kq_wts_screen_enum_new(hp);
    // pt is filled by the loop below, which gives each place of the cell a value that falls with
    // its distance from the centre, 1 at the middle and 0 at the corners of the unit square, so
    // the dots grow round.
    kq_point pt;
    while (e && kq_wts_screen_enum_currentpoint(e, &pt) == 0) kq_wts_screen_enum_next(e, 1 - (pt.x * pt.x + pt.y * pt.y) / 2);
    wts_screen* hs = e ? wts_screen_from_enum(e) : nullptr;
    kq_wts_free_enum(e);
    if (hs) {
        bytes hbuf(kq_wts_buf_size(hs));
        kq_wts_to_buf(hs, hbuf.data(), hbuf.size());
        write_seed("wts_buf", "h-60lpi", cat({mode0, hbuf}));
        write_seed("wts_buf", "h-short", cat({mode0, bytes(hbuf.begin(), hbuf.end() - 1)}));
        bytes hbad = hbuf;
        hbad[36] = 0xff;   // first sub-cell size past the cell
        write_seed("wts_buf", "h-x1", cat({mode0, hbad}));
        kq_wts_free_screen(hs);
    }
    // A J cell record of the cell choice, small enough for the harness's
    // 4096-sample walk (84 degrees: 191 x 10).
    kq_screen_params pj{60, 84, nullptr, 0, 0};
    wts_screen_params* jr = wts_pick_cell_size(&pj, &m600);
    // Three conditions guard the cast: a record was made, it is of the J kind, and it is small
    // enough for the target to walk. The product is formed in 64 bits so that large sizes cannot
    // overflow. 191 * 10 = 1910 passes.
    if (jr && jr->type == wts_screen_j && std::int64_t{jr->width} * jr->height <= 4096)
        write_seed("wts_buf", "cell-j-record",
                   cat({mode1, {10, 1}, bytes(reinterpret_cast<std::uint8_t*>(jr),
                                              reinterpret_cast<std::uint8_t*>(jr) + sizeof(wts_screen_params_j))}));
    std::free(jr);
    // A hand-made J record whose corrections do not match its cell (refused).
    wts_screen_params_j jp{};
    // Filled by hand, so it has plausible sizes and corrections that do not belong together. The
    // same record is cut to 71 bytes for the "cell-short" seed.
    jp.base.type = wts_screen_j;
    jp.base.width = 24;
    jp.base.height = 30;
    wts_set_mat(&jp.base, 9.5, 9.5, 20);
    jp.shift = 5;
    jp.ufast = 0.0833;
    jp.vfast = -0.03;
    jp.uslow = 0.03;
    jp.vslow = 0.1;
    write_seed("wts_buf", "cell-j-unsound",
               cat({mode1, {10, 1}, bytes(reinterpret_cast<std::uint8_t*>(&jp), reinterpret_cast<std::uint8_t*>(&jp) + sizeof jp)}));
    write_seed("wts_buf", "cell-short", cat({mode1, {10, 0}, bytes(reinterpret_cast<std::uint8_t*>(&jp),
                                                                    reinterpret_cast<std::uint8_t*>(&jp) + 71)}));
    // Threshold records for a 3 x 2 cell.
    bytes good, high;
    // A cell of 3 x 2, stored less one as 2 and 1, has six thresholds of four bytes. The good ones
    // rise evenly from 0 to 5 * 2795519 = 13977595. The high set has one large value at index 4
    // among small ones, and the short one drops the last four bytes.
    for (int i = 0; i < 6; ++i) {
        good = cat({good, le32(i * 2795519)});
        high = cat({high, le32(i == 4 ? 16773120 : i)});
    }
    write_seed("wts_buf", "thresholds", cat({mode2, {2, 1}, good}));
    write_seed("wts_buf", "thresholds-high", cat({mode2, {2, 1}, high}));
    write_seed("wts_buf", "thresholds-short", cat({mode2, {2, 1}, bytes(good.begin(), good.end() - 4)}));
}

// ---- pdf14trans_read: transparency compositor records ------------------------

// Every written action (the band list's own form, through the class's
// writer), whole and cut short, and a few unknown action bytes.
void pdf14trans_read_seeds(kq_memory_t* mem) {
    // Makes the seeds for one set of parameters: the compositor is created, written in its
    // band-list form and released. The parameters are copied into bytes here, so the caller may
    // reuse its structure. A failure ends the program, since each record here is meant to be
    // valid.
    auto one = [&](const std::string& name, const kq_pdf14trans_params_t& p) {
        kq_composite_t* pct = nullptr;
        if (kq_create_pdf14trans(&pct, &p, mem) < 0) {
            std::fprintf(stderr, "make_seeds: pdf14trans record\n");
            std::exit(1);
        }
        std::uint32_t size = 0;
        // A call without a buffer fills in the size. Its return value is not looked at, because
        // what counts is the second call, which writes into a buffer of that size and is checked.
        c_pdf14trans_write(pct, nullptr, &size, nullptr);
        bytes b(size);
        if (c_pdf14trans_write(pct, b.data(), &size, nullptr) < 0) {
            std::fprintf(stderr, "make_seeds: pdf14trans write %s\n", name.c_str());
            std::exit(1);
        }
        rc_decrement(pct, "make_seeds");
        write_seed("pdf14trans_read", name, b);
        // Cuts at the middle, which lies inside the fields for a longer record. Records of one or
        // two bytes have no useful half and get no cut seed.
        if (b.size() > 2) write_seed("pdf14trans_read", "cut-" + name, bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(b.size() / 2)));
    };
    for (int action = 0; action <= 8; ++action) {
        kq_pdf14trans_params_t p{};
        p.action = action;
        // The structure starts as zeros, which would be a matrix that maps everything to one
        // point, so the identity is set before the shift is added.
        kq_make_identity(&p.ctm);
        p.ctm.tx = 3.0f;
        p.bbox = {0, 0, 612, 792};
        p.opacity = 0.5f;
        p.shape = 1.0f;
        p.blend_mode = action;
        p.spot_color_count = 2;
        p.group_color = action == 2 ? 5 : 1;
        p.group_color_count = 3;
        p.icc_hash = 0x0123456789abcdefull;
        p.changed = 0x3f;
        // Action 4 alone has a transfer function that is not the identity, and it alone has
        // background values, so the long form of the record with the 256-byte table is written
        // once in this loop.
        p.transfer_is_identity = action != 4;
        p.background_count = action == 4 ? 4 : 0;
        for (int i = 0; i < 256; ++i) p.transfer_table[i] = static_cast<std::uint8_t>(255 - i);
        one("action-" + std::to_string(action), p);
    }
    kq_pdf14trans_params_t mask{};
    // The same action again with a matrix that rotates and scales and with 14 background values.
    // The identity mark stays 0 from the initialisation, so this record has a table too, all
    // zeros.
    mask.action = 4;
    mask.ctm = kq_matrix{1.5f, 0.25f, -0.25f, 1.5f, 3.0f, 4.0f};
    mask.background_count = 14;
    mask.gray_background = 0.25f;
    one("mask-14-backgrounds-table", mask);
    // changed is a set of bits. The loop above sets six of them at once, while these values set
    // one or two, so records with a part of the fields are covered as well.
    for (int changed : {0x01, 0x08, 0x0c, 0x30}) {
        kq_pdf14trans_params_t p{};
        p.action = 6;
        p.changed = changed;
        p.opacity = 0.25f;
        one("blend-changed-" + std::to_string(changed), p);
    }
    write_seed("pdf14trans_read", "smask-colour-push", bytes{9});
    // An action number that the loop above does not use, with two bytes behind it, to reach the
    // refusal of unknown records.
    write_seed("pdf14trans_read", "unknown-action", bytes{200, 1, 2});
}

void clist_playback_seeds(kq_memory_t* mem) {
    // Static and constant, because a device is never opened from the prototype directly:
    // kq_copydevice makes a writable copy for each round. Both pages are 320 x 320 dots at 72 dots
    // per inch and differ in colour alone.
    static const kx_device_printer mono = kx_make_prn_prototype(
        sizeof(kx_device_printer), "seedclistmono", 320, 320, 72, 72,
        kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray"), prn_std_procs,
        prn_default_page_procs(clist_seed_print_nothing));
    static const kx_device_printer rgb = kx_make_prn_prototype(
        sizeof(kx_device_printer), "seedclistrgb", 320, 320, 72, 72,
        kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255, 256, 256,
                           "DeviceRGB"),
        prn_std_procs, prn_default_page_procs(clist_seed_print_nothing));
    // Needed for the files behind the band list and undone at the end. main has already closed its
    // own use of the device table by now, so the two do not overlap.
    if (kq_iodev_init(mem) < 0) return;
    // The global hook that opens band lists is replaced for the time of this function and put back
    // at the end. The loop is left with break and not return, so the restoring lines run in that
    // case too.
    const kx_prn_band_seam saved = kx_prn_banding_seam;
    kx_prn_banding_seam = {nullptr, clist_open_band_list};
    bytes noise(64 * 64 * 3), runs(32 * 40);
    // A fixed start value makes the noise the same in each run. Noise hardly compresses, while the
    // runs below, blocks of 4 bytes by 5 rows in black and white, compress well, so both kinds of
    // bitmap data get into the streams.
    std::uint32_t x = 12345;
    for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
    for (int y = 0; y < 40; ++y)
        for (int k = 0; k < 32; ++k) runs[y * 32 + k] = ((k / 4 + y / 5) & 1) ? 0xff : 0x00;
    static const std::uint8_t tile_bits[8] = {0x81, 0x42, 0x24, 0x18, 0x3c, 0x24, 0x42, 0xff};
    for (const bool color : {false, true}) {
        kx_device* d = nullptr;
        if (kq_copydevice(&d, color ? &rgb : &mono, mem) < 0) break;
        kx_device_printer* pdev = prn_dev(d);
        // Banding is forced, since a page this small would otherwise fit in memory. A height of 64
        // divides 320 rows into five bands, 0 to 4, the layout that the band list below relies on.
        pdev->space_params.banding_type = kx_banding_always;
        pdev->space_params.BandHeight = 64;
        pdev->space_params.BufferSpace = 200000;
        if (kq_opendevice(pdev) >= 0 && prn_is_banded(pdev)) {
            const kx_color_index c0 = 0, c1 = color ? 0x2080ff : 1;
            kx_strip_bitmap t{};
            t.data = const_cast<std::uint8_t*>(tile_bits);
            t.raster = 1;
            t.size = {8, 8};
            t.rep_width = t.rep_height = 8;
            t.id = 4242;
            const kx_color_index s2[2] = {c0, c1}, s1[2] = {c1, c1};
            // The start rows are chosen around band edges. A bitmap of 20 rows at 60 + 2 lies in
            // rows 62 to 81 and crosses the edge at 64, and one at 250 + 2 crosses the edge at
            // 256, so such operations are split between two bands.
            for (int base : {0, 60, 250}) {
                d->procs.fill_rectangle(d, 10, base + 5, 30, 7, c1);
                d->procs.fill_rectangle(d, 40, base + 5, 30, 7, c1);
                d->procs.fill_rectangle(d, 200, base + 3, 90, 80, c0);
                d->procs.copy_mono(d, noise.data(), 3, 8, kx_no_bitmap_id, 20, base + 2, 50, 20, c0, c1);
                // This bitmap has an id of its own, different for each start row, where the others
                // have none. Bitmaps with an id can be stored and referred to again.
                d->procs.copy_mono(d, runs.data(), 0, 32, 777 + base, 100, base + 1, 200, 40, c0, c1);
                d->procs.copy_mono(d, runs.data(), 5, 32, kx_no_bitmap_id, 60, base + 4, 200, 30, kx_no_color_index, c1);
                d->procs.strip_tile_rectangle(d, &t, 30, base + 10, 200, 60, c0, c1, 3, 5);
                d->procs.strip_copy_rop(d, nullptr, 0, 0, kx_no_bitmap_id, s1, &t, s2, 20, base + 5, 200, 30, 1, 2, 0x5a);
                d->procs.strip_copy_rop(d, noise.data(), 2, 8, kx_no_bitmap_id, s2, nullptr, nullptr, 150, base + 3, 60,
                                        25, 0, 0, 0x88);
                // Three bytes a pixel: 15 pixels behind an offset of 1 need 16 * 3 = 48 bytes a
                // row, the raster given. The one-bit device has no use for such data and skips
                // this.
                if (color) d->procs.copy_color(d, noise.data(), 1, 48, kx_no_bitmap_id, 120, base + 2, 15, 30);
            }
            kx_device_clist* cdev = clist_dev(pdev);
            // The halftone and the compositor go in between drawing operations, and one more
            // rectangle follows, so there is still something to draw after them.
            clist_seed_halftone_and_overprint(cdev, mem);
            d->procs.fill_rectangle(d, 10, 20, 200, 250, c1);
            if (clist_end_page(cdev) >= 0) {
                // Reads the fixed-size block records from the first file. Each says which bands a
                // piece of the command stream belongs to and where it begins in the second file.
                // Reading stops at the first short read.
                std::vector<band_block_record> records;
                for (std::int64_t pos = 0; pos + band_block_record_size <= cdev->page_info.bfile_end_pos;
                     pos += band_block_record_size) {
                    std::uint8_t rec[band_block_record_size];
                    if (clist_get_data(cdev, 0, pos, rec, band_block_record_size) != band_block_record_size) break;
                    band_block_record r{};
                    cmd_get_block_record(rec, &r);
                    records.push_back(r);
                }
                // Index and band number differ for the last entry: index 3 is band 4. The seed's
                // first byte holds the index shifted by one, with the colour flag in bit 0, so the
                // last band in colour has 3 << 1 | 1 = 7. The target has to use the same table.
                static const int bands[4] = {0, 1, 2, 4};
                for (int k = 0; k < 4; ++k) {
                    bytes seed{static_cast<std::uint8_t>((color ? 1 : 0) | (k << 1))};
                    // A record does not hold its own length; it ends where the next one begins.
                    // The last record therefore serves just as the end mark and is not read as a
                    // block. Writing i + 1 < size also keeps an empty list from wrapping around.
                    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
                        // A block may cover several bands, so the same bytes can appear in the
                        // seeds of more than one band. The blocks are joined in the order they
                        // were recorded, since later commands build on the state left by earlier
                        // ones.
                        if (bands[k] < records[i].band_min || bands[k] > records[i].band_max) continue;
                        const std::int64_t len = records[i + 1].position - records[i].position;
                        const std::size_t at = seed.size();
                        seed.resize(at + static_cast<std::size_t>(len));
                        clist_get_data(cdev, 1, records[i].position, seed.data() + at, len);
                    }
                    write_seed("clist_playback", std::string(color ? "rgb" : "mono") + "-band" + std::to_string(bands[k]),
                               seed);
                    // The same band cut short, mid-command.
                    seed.resize(seed.size() * 2 / 3);
                    write_seed("clist_playback",
                               std::string(color ? "rgb" : "mono") + "-band" + std::to_string(bands[k]) + "-cut", seed);
                }
            }
            // The band list is closed after the last stream has been read from it, then the
            // device, and the reference is dropped at the end.
            clist_close(pdev);
        }
        kq_closedevice(pdev);
        rc_decrement(d, "make_seeds");
    }
    kx_prn_banding_seam = saved;
    kq_iodev_finit(mem);
}

// ---- Type 1 charstrings ----------------------------------------------------------

// A Type 1 charstring number.
void cs1_num(bytes& b, int v) {
    // The encoding has four ranges. Up to 107 either way one byte is enough. 108 to 1131 takes
    // two: 300 is 192 above 108, giving 247 and 192, and -300 gives 251 and 192. Anything else is
    // 255 and four bytes, high byte first: 2000 is 255, 0, 0, 7, 208. In Type 2 charstrings 255
    // begins a fixed-point number instead, so type2_charstring_seeds keeps its numbers within
    // 1131.
    if (v >= -107 && v <= 107) {
        b.push_back(static_cast<std::uint8_t>(v + 139));
    } else if (v >= 108 && v <= 1131) {
        b.push_back(static_cast<std::uint8_t>((v - 108) / 256 + 247));
        b.push_back(static_cast<std::uint8_t>((v - 108) % 256));
    } else if (v <= -108 && v >= -1131) {
        b.push_back(static_cast<std::uint8_t>((-v - 108) / 256 + 251));
        b.push_back(static_cast<std::uint8_t>((-v - 108) % 256));
    } else {
        const auto u = static_cast<std::uint32_t>(v);
        b.insert(b.end(), {255, static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
                           static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)});
    }
}
// Numbers then an operator (escape operators as 1200 + code).
bytes cs1(std::initializer_list<std::pair<std::vector<int>, int>> ops) {
    // Operators from 1200 up stand for the two-byte form, 12 and the rest: 1216 becomes 12, 16.
    // Nothing checks that the numbers suit the operator, which lets the seeds leave operands on
    // the stack for the one after it.
    bytes b;
    for (const auto& [nums, op] : ops) {
        for (int v : nums) cs1_num(b, v);
        if (op >= 1200) {
            b.push_back(12);
            b.push_back(static_cast<std::uint8_t>(op - 1200));
        } else if (op >= 0) {
            b.push_back(static_cast<std::uint8_t>(op));
        }
    }
    return b;
}
// Puts a two-byte length in front, high byte first, so that several charstrings can follow one
// another in a seed.
bytes cs1_piece(const bytes& b) {
    return cat({{static_cast<std::uint8_t>(b.size() >> 8), static_cast<std::uint8_t>(b.size())}, b});
}

void type1_charstring_seeds() {
    // The flex and hint-replacement subroutines, a hint subroutine, a drawing one.
    const bytes subrs = cat({cs1_piece(cs1({{{3, 0}, 1216}, {{}, 1217}, {{}, 1217}, {{}, 1233}, {{}, 11}})),
                             cs1_piece(cs1({{{0, 1}, 1216}, {{}, 11}})), cs1_piece(cs1({{{0, 2}, 1216}, {{}, 11}})),
                             cs1_piece(cs1({{{}, 11}})), cs1_piece(cs1({{{10, 40}, 1}, {{200, 60}, 3}, {{}, 11}})),
                             cs1_piece(cs1({{{100, 0}, 5}, {{0, 100}, 5}, {{}, 11}}))});
    // The letter that the accented character is built on: it sets its width, draws a triangle and
    // ends. With the accent below it goes into each seed, whether the glyph under test refers to
    // them or not.
    const bytes base = cs1({{{20, 600}, 13}, {{0, 0}, 21}, {{280, 700}, 5}, {{280, -700}, 5}, {{}, 9}, {{}, 14}});
    const bytes accent = cs1({{{60, 300}, 13}, {{0, 550}, 21}, {{120, 150}, 5}, {{20, 10, 30, -10, 10, -30}, 8},
                              {{}, 9}, {{}, 14}});
    const bytes shapes = cs1({{{30, 660}, 13},
                              {{0, 40, 330, 40, 660, 40}, 1202},
                              {{0, 60, 250, 60, 500, 60}, 1201},
                              {{}, 1200},
                              {{0, 0}, 21},
                              {{560}, 6},
                              {{700}, 7},
                              {{-560}, 6},
                              {{}, 9},
                              {{100}, 22},
                              {{200}, 4},
                              {{100, 0, 120, 150}, 31},
                              {{150, -120, 0, -150}, 30},
                              {{4, 1, 3}, 1216},
                              {{}, 1217},
                              {{}, 10},
                              {{5}, 10},
                              {{1000, 10}, 1212},
                              {{0}, 5},
                              {{10000000, 1000}, 1212},
                              {{0}, 5},
                              {{100, 200}, 1233},
                              {{}, 9},
                              {{}, 14}});
    // A flex is drawn through subroutines: 1 starts it, each of seven moves is followed by a call
    // of 2, and 0 ends it. The glyph is therefore put together from pieces here instead of being
    // one list.
    bytes flex = cs1({{{0, 700}, 13}, {{100, 100}, 21}, {{1}, 10}});
    const int pts[7][2] = {{200, 0}, {-150, 0}, {50, 20}, {100, 0}, {100, 0}, {50, -20}, {50, 0}};
    for (const auto& p : pts) {
        const bytes step = cs1({{{p[0], p[1]}, 21}, {{2}, 10}});
        flex.insert(flex.end(), step.begin(), step.end());
    }
    // Subroutine 0 takes the flex height, 50, and the absolute end point. The start at (100, 100)
    // plus the sum of the seven moves, (400, 0), gives the (500, 100) written here, so a change to
    // the points needs this end point changed too.
    const bytes flex_end = cs1({{{50, 500, 100, 0}, 10}, {{0, 300}, 5}, {{}, 9}, {{}, 14}});
    flex.insert(flex.end(), flex_end.begin(), flex_end.end());
    // Builds a character from two others: 65 and 194 are A and the acute accent in the standard
    // encoding, shifted by (200, 100). The first number, 60, is the accent's side bearing and
    // equals the one that the accent glyph sets.
    const bytes seac = cs1({{{20, 600}, 13}, {{60, 200, 100, 65, 194}, 1206}});
    const bytes othersubr = cs1({{{7, 11, 22, 2, 20}, 1216}, {{}, 1217}, {{}, 1217}, {{}, 13},
                                 {{100, 200, 40, -80, 4, 15}, 1216}, {{}, 1217}, {{}, 1217}, {{}, 5}, {{}, 14}});
    const bytes sbw = cs1({{{5, 6, 700, 30}, 1207}, {{0, 0}, 21}, {{10, 0}, 5}, {{}, 9}, {{}, 14}});
    // Starts to draw without setting a side bearing and width first, which each Type 1 glyph
    // normally does.
    const bytes no_sb = cs1({{{100, 0}, 21}, {{0, 100}, 5}, {{}, 9}, {{}, 14}});
    const struct {
        const char* name;
        std::uint8_t flags;
        bytes glyph;
    } seeds[] = {{"shapes", 1, shapes},          {"shapes-hinted-zones", 1 | 2 | 8, shapes},
                 {"flex", 1, flex},              {"seac", 1 | 2, seac},
                 {"othersubrs-plain", 0, othersubr}, {"sbw-preset", 1 | 4, sbw},
                 {"no-side-bearing", 1, no_sb},  {"cff-shapes", 1 | 16, shapes},
                 {"cff-flex-subset", 1 | 2 | 16, flex}, {"cff-seac", 16, seac}};
    for (const auto& s : seeds) {
        // The second byte is the scale, so each glyph is tried small and large. The layout behind
        // it is fixed: glyph, base, accent, then the subroutines, each with its length.
        for (std::uint8_t scale : {20, 200}) {
            const bytes in = cat({{s.flags, scale}, cs1_piece(s.glyph), cs1_piece(base), cs1_piece(accent), subrs});
            write_seed("type1_charstring", std::string(s.name) + "-" + std::to_string(scale), in);
            write_seed("type1_writer", std::string(s.name) + "-" + std::to_string(scale), in);
        }
    }
    // Cut: the shapes glyph at several lengths.
    for (std::size_t cut : {3u, 9u, 17u, 40u}) {
        // The glyph is cut before its length is put in front, so the seed itself is well formed
        // and the charstring is what ends early. The minimum keeps the cut inside the glyph should
        // it ever become shorter.
        const bytes glyph(shapes.begin(), shapes.begin() + static_cast<std::ptrdiff_t>(std::min(cut, shapes.size())));
        const bytes in = cat({{1, 50}, cs1_piece(glyph), cs1_piece(base), cs1_piece(accent), subrs});
        write_seed("type1_charstring", "cut-" + std::to_string(cut), in);
        write_seed("type1_writer", "cut-" + std::to_string(cut), in);
    }
}
void type2_charstring_seeds() {
    // Subroutines: odd ones local, even ones global (see the target).
    const bytes subrs = cat({cs1_piece(cs1({{{100, 0, 0, 100}, 5}, {{}, 11}})),
                             cs1_piece(cs1({{{30, 40, 50, 60, 70, 80}, 8}, {{}, 11}})),
                             cs1_piece(cs1({{{-107}, 10}, {{}, 11}}))});
    // A Type 2 glyph has no operator for its width. Five numbers before a stem operator that takes
    // pairs mean that the first, 500, is the width; the accent below gives none and uses the
    // default.
    const bytes base = cs1({{{500, 0, 50, 650, 50}, 1}, {{20, 0}, 21}, {{280, 700, 280, -700}, 5}, {{}, 14}});
    const bytes accent = cs1({{{60, 550}, 21}, {{120, 150}, 5}, {{20, 10, 30, -10, 10, -30}, 8}, {{}, 14}});
    const bytes shapes = cs1({{{40, 0, 60, 300, 40}, 18},
                              {{0, 80, 400, 80}, 23},
                              {{}, 19}});
    bytes all = shapes;
    // The hint mask operator at the end of shapes is followed by raw mask bits, one for each stem.
    // Two horizontal and two vertical stems fit in one byte, and 0xe0 switches on the first three.
    // cs1 cannot write such a byte, so the glyph is built in two parts around it; more than eight
    // stems would need a second byte.
    all.push_back(0xe0);
    // The calls with -107 and -106 reach subroutines 0 and 1, because Type 2 adds 107 to the
    // number when there are fewer than 1240 of them. The arithmetic and storage operators follow
    // the drawing ones and use values that earlier lines left on the stack, so their order
    // matters.
    const bytes rest = cs1({{{50, 0}, 21},
                            {{300, 150, 0, 120, 150}, 31},
                            {{150, -120, 0, -150}, 30},
                            {{-300}, 6},
                            {{10, 20, 30}, 7},
                            {{10, 50, 60, 70}, 26},
                            {{5, 100, 50, 60, 70}, 27},
                            {{10, 0, 10, 10, 0, 10, 50, 0}, 24},
                            {{0, 30, 20, 0, 10, 0, 10, 10, 0, 10}, 25},
                            {{-107}, 10},
                            {{-106}, 29},
                            {{0, 80, 10, 20}, 20},
                            {{100, 120, 100, 0, 100, 0, 100, 0, 100, 0, 100, -120, 50}, 1235},
                            {{100, 20, 100, 0, 100, 0, 100, 0, 100, -20, 100}, 1237},
                            {{100, 100, 50, 100, 100, 100, 100}, 1234},
                            {{100, 30, 100, 0, 100, 100, 100, -30, 100}, 1236},
                            {{3, 4}, 1210},
                            {{2}, 1211},
                            {{5}, 1224},
                            {{3}, 1212},
                            {{}, 1214},
                            {{}, 1209},
                            {{}, 1226},
                            {{1}, 1203},
                            {{0}, 1204},
                            {{}, 1205},
                            {{1}, 1215},
                            {{}, 1227},
                            {{}, 1228},
                            {{1}, 1229},
                            {{3, 1}, 1230},
                            {{}, 1218},
                            {{1, 2, 3, 4}, 1222},
                            {{}, 1223},
                            {{5}, 1220},
                            {{5}, 1221},
                            {{0, 0, 2}, 1213},
                            {{0, 1, 0, 1}, 1208},
                            {{}, 1218},
                            {{0, 0}, 5},
                            {{}, 14}});
    all.insert(all.end(), rest.begin(), rest.end());
    // The end operator with four numbers builds an accented character as the Type 1 operator does:
    // shift (200, 100), base 65, accent 194. The fifth number in front, 20, is the width.
    const bytes seac = cs1({{{20, 200, 100, 65, 194}, 14}});
    // Code 0 has no character in the standard encoding, so the base is found and the accent is
    // not. There is no width in front here.
    const bytes missing_accent = cs1({{{200, 100, 65, 0}, 14}});
    const bytes width_only = cs1({{{60}, 14}});
    const struct {
        const char* name;
        std::uint8_t flags;
        bytes glyph;
    } seeds[] = {{"operators", 0, all},         {"operators-hinted", 2 | 8, all}, {"encrypted", 1, all},
                 {"seac", 2, seac},             {"missing-accent", 0, missing_accent},
                 {"width-preset", 4, width_only}};
    for (const auto& s : seeds) {
        for (std::uint8_t scale : {20, 200}) {
            write_seed("type2_charstring", std::string(s.name) + "-" + std::to_string(scale),
                       cat({{s.flags, scale}, cs1_piece(s.glyph), cs1_piece(base), cs1_piece(accent), subrs}));
        }
    }
    // Cuts the long operator glyph early and late, the last time at 77 bytes, again in front of
    // the length field as in type1_charstring_seeds.
    for (std::size_t cut : {4u, 11u, 30u, 77u}) {
        const bytes glyph(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(cut, all.size())));
        write_seed("type2_charstring", "cut-" + std::to_string(cut),
                   cat({{0, 50}, cs1_piece(glyph), cs1_piece(base), cs1_piece(accent), subrs}));
    }
}

}  // namespace

// The X11 viewer's texts: environment, page property, colour property.
void x11_viewer_seeds() {
    // The same byte that the X11 target splits its input at. It divides there at the first two, so
    // the environment text and the page property must not contain it.
    const bytes sep{0xFF};
    const auto seed = [&](const char* name, const std::string& env, const std::string& page,
                          const std::string& colors) {
        write_seed("x11_viewer", name, cat({str(env), sep, str(page), sep, str(colors)}));
    };
    // Eight page values, the form without margins; the next seed has twelve, with a margin for
    // each side, and two numbers in the environment text.
    seed("window-only", "4194305", "0 0 0 0 612 792 72 72", "Color 0 16777215");
    seed("with-destination", "4194305 4194306", "0 90 0 0 612 792 72.0 72.0 10 20 30 40",
         "Gray 0 255");
    seed("rotations", "1 2", "0 270 -5 -5 595 842 100 100", "Mono 1 0");
    seed("half-turn", "7", "0 180 18 36 594 756 96 96 0 0 0 0", "C 0 1");
    // Ten values are neither of the two accepted counts, the environment text has no number at
    // all, and the colour text starts with a letter that names no palette.
    seed("ten-values", "x", "0 0 0 0 612 792 72 72 1 2", "x 5");
    // 45 is not one of the four orientations that have a matrix, and the colour property starts
    // with P, so both are meant to be turned down. The environment part is empty.
    seed("unknown-orientation", "", "0 45 0 0 612 792 72 72", "Pink 0 1");
    // Numbers too large for a 64-bit integer and values outside the range of a float, to reach the
    // conversion limits of the three parsers.
    seed("huge-numbers", "99999999999999999999 -1", "1e40 0 2147483648 0 612 792 1e39 nan",
         "M 99999999999999999999 -99999999999999999999");
}

// PCL XL user streams (nested, in the other byte order, removing
// themselves, running themselves until the nesting is full) and PCL5
// passthrough blocks of PCL5 and HP-GL/2, with PCLSelectFont.
void pxl_stream_passthrough_seeds() {
    using corvane::testing::pxl_job;
    auto job_of = [](const pxl_job& j) {
        const std::string header = ") HP-PCL XL;2;0;seed\n";
        bytes out(header.begin(), header.end());
        out.insert(out.end(), j.data().begin(), j.data().end());
        return out;
    };
    // A user stream brings a header line of its own, which sets its byte order independently of
    // the job that runs it. The header passed in must fit the order in which ops was built.
    auto body = [](const pxl_job& ops, const char* header) {
        bytes b(header, header + std::strlen(header));
        b.insert(b.end(), ops.data().begin(), ops.data().end());
        return b;
    };
    // Sends the definition in two reads of about half the size, so the interpreter has to append
    // to what it already holds. The second length is taken as the rest, which also covers an odd
    // size.
    auto define = [](pxl_job& j, const std::string& name, const bytes& data) {
        j.string(name).attr(pxaStreamName).op(pxtBeginStream);
        const std::size_t half = data.size() / 2;
        j.ul(static_cast<std::uint32_t>(half)).attr(pxaStreamDataLength).op(pxtReadStream);
        j.data(bytes(data.begin(), data.begin() + static_cast<long>(half)));
        j.ul(static_cast<std::uint32_t>(data.size() - half)).attr(pxaStreamDataLength).op(pxtReadStream);
        j.data(bytes(data.begin() + static_cast<long>(half), data.end()));
        j.op(pxtEndStream);
    };
    auto exec = [](pxl_job& j, const std::string& name) { j.string(name).attr(pxaStreamName).op(pxtExecStream); };
    // Sets colour space and brush itself, so it draws the same whatever state the stream that runs
    // it has left.
    auto box = [](pxl_job& j, int x0, int y0, int x1, int y1) {
        j.ub(eGray).attr(pxaColorSpace).op(pxtSetColorSpace).ub(0).attr(pxaGrayLevel).op(pxtSetBrushSource);
        j.box(pxt_uint16_box, {double(x0), double(y0), double(x1), double(y1)}).attr(pxaBoundingBox).op(pxtRectangle);
    };
    // Sends PCL5 data with the long length form above 255 bytes, as the short form has a one-byte
    // length.
    auto passthrough = [](pxl_job& j, const std::string& pcl) {
        j.op(pxtPassthrough).data(bytes(pcl.begin(), pcl.end()), pcl.size() > 255);
    };
    {
        pxl_job box_ops, nest_ops, self_ops, deep_ops, big_ops(true);
        box(box_ops, 100, 100, 300, 200);
        exec(nest_ops, "Box");
        // Moves the page origin between the two runs of Box, so the second one lands 400 units to
        // the right.
        nest_ops.ssp(400, 0).attr(pxaPageOrigin).op(pxtSetPageOrigin);
        exec(nest_ops, "Box");
        // The stream removes its own definition first and then goes on drawing and running
        // another, so its data has to outlive its name.
        self_ops.string("Self").attr(pxaStreamName).op(pxtRemoveStream);
        box(self_ops, 0, 0, 50, 50);
        exec(self_ops, "Box");
        // Each level shifts the origin by 20 before it draws and runs itself again, so the boxes
        // stand side by side and the page shows how many levels were reached.
        deep_ops.ssp(20, 0).attr(pxaPageOrigin).op(pxtSetPageOrigin);
        box(deep_ops, 0, 500, 10, 510);
        exec(deep_ops, "Deep");
        // Built with the high byte first and given the matching header below, while the job around
        // it has the low byte first; the order has to be switched for this stream and back after
        // it.
        box(big_ops, 600, 600, 700, 700);
        pxl_job j;
        j.begin_session();
        define(j, "Box", body(box_ops, ") HP-PCL XL;2;0\n"));
        define(j, "Nest", body(nest_ops, ") HP-PCL XL;2;0\n"));
        define(j, "Self", body(self_ops, ") HP-PCL XL;2;0\n"));
        define(j, "Deep", body(deep_ops, ") HP-PCL XL;2;0\n"));
        define(j, "Big", body(big_ops, "( HP-PCL XL;3;0;big\n"));
        j.begin_page();
        exec(j, "Nest");
        exec(j, "Self");   // removes itself while it runs
        exec(j, "Big");
        j.end_page().begin_page();
        exec(j, "Deep");   // until the nesting is full
        j.end_page().end_session();
        write_seed("pxl", "streams-nested-self-removing", job_of(j));
        // Runs of what is gone.
        pxl_job k;
        k.begin_session();
        define(k, "Box", body(box_ops, ") HP-PCL XL;2;0\n"));
        define(k, "Nest", body(nest_ops, ") HP-PCL XL;2;0\n"));
        define(k, "Bad", body(box_ops, ") HP-PCL XL;9;0\n"));
        k.begin_page();
        // Nest was defined while Box existed and refers to it by name, so this removal makes the
        // two runs inside Nest look for a stream that is gone.
        k.string("Box").attr(pxaStreamName).op(pxtRemoveStream);
        exec(k, "Nest");
        k.end_page().end_session();
        write_seed("pxl", "streams-removed", job_of(k));
    }
    {
        pxl_job j;
        j.begin_session().begin_page();
        // Switches to landscape in the middle of the data, after a first text has been placed in
        // the default orientation.
        passthrough(j, "\033*p300x300Y\033(s3BHello\033&l1O\033*p100x100YLandscape");
        j.op(pxtNewPath);
        j.rp(0.3f, 0).attr(pxaCharShear).op(pxtSetCharShear);
        j.ssp(600, 600).attr(pxaPoint).op(pxtSetCursor);
        // A command split between two contiguous runs.
        passthrough(j, "\033&a0h1200VSplit \033");
        passthrough(j, "(s1p14v4101TTimes\f");
        j.string("\033(8U\033(s0p10h12v0s0b4099").attr(pxaPCLSelectFont).op(pxtSetFont);
        passthrough(j, "T");
        j.ssp(600, 1800).attr(pxaPoint).op(pxtSetCursor);
        j.string("XL text").attr(pxaTextData).op(pxtText);
        j.end_page().begin_page();
        box(j, 100, 100, 200, 200);   // PCL XL drew: PCL5 page ends print nothing
        passthrough(j, "\033*p50x50YSnippet\f\033*c100a100b0P");
        j.end_page().end_session();
        write_seed("pxl", "passthrough-pcl5", job_of(j));
    }
    {
        pxl_job j;
        j.begin_session().begin_page();
        // The plot continues in the next passthrough: HP-GL/2 mode is entered here and left near
        // the end of the one below, so the mode has to last from one run to the next.
        passthrough(j, "\033%0BIN;SP1;PA1000,1000;PD3000,1000,3000,3000;PU;CI500;");
        passthrough(j, "LT1;PD1000,3000;PU;LBHPGL\003;\033%0A\033*p0x0YAfter");
        j.op(pxtNewPath);
        passthrough(j, "\033%1BIN;RO90;EA4000,4000;");
        j.end_page().end_session();
        write_seed("pxl", "passthrough-hpgl2", job_of(j));
    }
}

// pdfmark operands in the layout of fuzz_pdf_scan.cpp: a flags byte, then
// the text; every token kind, names in and out of strings, page names,
// escaped names, and the operands cut at every few bytes.
void pdf_scan_seeds() {
    // The length 18 of the text with zero bytes is given by hand: it counts the 17 characters up
    // to the closing brace, zeros included, and the literal's own final zero. Without a length the
    // text would end after "/A ".
    const struct {
        const char* name;
        int flags;
        std::string text;
    } ops[] = {
        {"link", 8, "/Rect [0 0 10 10] /Page {ThisPage} /Dest [{Page1} /XYZ null null 0] /Subtype /Link"},
        {"forward-refs", 0, "[{A} 0] << /Next {B} /Self {A} >> ({A} in a string)"},
        {"namespace", 1 | 2, "/Parent {D} /Kids [{D} {Catalog} {DocInfo}] /Prev {PrevPage} /Next {NextPage}"},
        {"tokens", 4, "<</Title (T\\(x\\)\\101) /H <4142>{Hex} /N 12.5 /B true>> [1 [2 [3]]] % comment"},
        {"escaped-name", 0, std::string("/A \0\0/we ird\0 {X}", 18)},
        {"malformed", 0, ") > < { ] \x04 \x85 {Page99999999999} {Page0} {} {A}}"},
        {"pages", 8, "{Page1} {Page2} {Page12} {Page+1} {Page-1}"},
        {"title-utf16", 16, "\\376\\377\\000T\\330\\075\\336\\000 & <x> \\101\\"},
        {"title-latin", 16 | 8, "caf\xE9 \xC3< \x01 \\(x\\) {A}"},
    };
    for (const auto& o : ops) {
        bytes b{static_cast<std::uint8_t>(o.flags)};
        b.insert(b.end(), o.text.begin(), o.text.end());
        write_seed("pdf_scan", o.name, b);
        // The cuts count from the start of the seed, flags byte included, so the shortest keeps
        // four characters of text. Steps of 9 fall at different places inside the tokens instead
        // of at their ends.
        for (std::size_t cut = 5; cut < b.size(); cut += 9)
            write_seed("pdf_scan", std::string(o.name) + "-cut" + std::to_string(cut), bytes(b.begin(), b.begin() + cut));
    }
}

// pdfmark requests in the layout of fuzz_pdfmark.cpp: a flags byte, then
// one request per line, fields separated by 0x1F (operands, matrix, name).
// Every operator of the table appears, with good and bad operands.
void pdfmark_seeds() {
    using request = std::vector<std::string>;
    // The matrix field that stands next to last in most requests; a few use another on purpose,
    // and the "fixed-matrix" document leaves the field out altogether.
    const std::string m = "[10 0 0 10 0 0]";
    // The requests of a document share one state and run in order. Some names are used before they
    // are defined, such as {o} and {f} in the first requests of "objects" and "forms", and some
    // objects after they were closed, so moving a request changes what it tests.
    const struct {
        const char* name;
        int flags;
        std::vector<request> requests;
    } docs[] = {
        {"outlines", 1, {{"/Title", "(One)", "/Count", "2", m, "OUT"},
                         {"/Title", "(A)", "/Page", "1", m, "OUT"},
                         {"/Title", "(B)", "/Count", "-1", m, "OUT"},
                         {"/Title", "(B1)", "/Dest", "(d1)", m, "OUT"},
                         {"/Title", "(Two)", "/Action", "/GoTo", m, "OUT"}}},
        {"links", 5, {{"/Rect", "[0 0 100 20]", "/Action", "/GoToR", "/File", "(f.pdf)", "/Page", "3", m, "LNK"},
                      {"/Rect", "[0 0 10 10]", "/Action", "<< /S /URI /URI (http://x/) >>", m, "LNK"},
                      {"/Rect", "[0 0 10 10]", "/Action", "/Launch", "/File", "(a)", "/Border", "[1 1 2 [3 1]]", m, "LNK"},
                      {"/_objdef", "{n}", "/Rect", "[1 1 2 2]", "/Contents", "(a\\nb\\012c)", "/SrcPg", "1", m, "ANN"},
                      {"/Rect", "[0 0 1 1]", "/Action", "<< /S /GoTo /D (x) ", m, "LNK"}}},
        {"dests", 4, {{"/Dest", "/a", m, "DEST"},
                      {"/Dest", "(b)", "/Page", "/Next", "/View", "[/Fit]", m, "DEST"},
                      {"/_objdef", "{d}", "/Dest", "/c", "/Page", "99", m, "DEST"},
                      {"/Dest", "/e", "/View", "[/Fit", m, "DEST"},
                      {"/Page", "1", "/View", "[/FitH 10]", "/PageMode", "/UseOutlines", m, "DOCVIEW"}}},
        {"articles-labels", 5, {{"/Title", "(T)", "/Rect", "[0 0 1 1]", m, "ARTICLE"},
                                {"/Title", "(T)", "/Rect", "[1 1 2 2]", "/Page", "1", m, "ARTICLE"},
                                {"/Label", "(i)", m, "PAGELABEL"},
                                {"/Label", "(ii)", m, "PAGELABEL"},
                                {"/Title", "(U)", "/Rect", "[0 0 1]", m, "ARTICLE"}}},
        {"info-pages", 0, {{"/Title", "(t)", "/Producer", "(Distiller + x)", m, "DOCINFO"},
                           {"/Rotate", "90", m, "PAGE"},
                           {"/Extra", "{Catalog}", m, "PAGES"},
                           {"/Title", "(x", m, "DOCINFO"},
                           {"/Title", m, "DP"},
                           {"/Title", m, "MP"},
                           {"/T", "<</MCID 0>>", m, "BDC"},
                           {m, "EMC"},
                           {"/A", "1", m, "NOSUCHOP"},
                           {"/A", "1", "[1 0 0]", "DOCINFO"}}},
        {"pdfa", 2 | 16, {{"/Rect", "[0 0 1 1]", m, "ANN"},
                          {"/Rect", "[0 0 1 1]", "/F", "4", m, "LNK"}}},
        {"fixed-matrix", 8 | 1, {{"/Title", "(x)", "OUT"}, {"/Dest", "/z", "DEST"}}},
        {"objects", 1, {{"{Catalog}", "/Fwd", "{o}", m, ".PUTDICT"},
                        {"/_objdef", "{o}", "/type", "/dict", m, "OBJ"},
                        {"/_objdef", "{a}", "/type", "/array", m, "OBJ"},
                        {"{a}", "3", "(x)", m, "PUT"},
                        {"{a}", "4", "/y", "[1]", m, ".PUTINTERVAL"},
                        {"{a}", "{o}", m, "APPEND"},
                        {"{o}", "/K", "{a}", m, ".PUTDICT"},
                        {"/_objdef", "{s}", "/type", "/stream", m, "OBJ"},
                        {"{s}", "data", "more", m, ".PUTSTREAM"},
                        {"{s}", m, "CLOSE"},
                        {"{s}", "late", m, ".PUTSTREAM"},
                        {"/_objdef", "{i}", m, "NI"},
                        {"{a}", "2000000000", "(x)", m, "PUT"}}},
        {"namespaces", 0, {{m, "NamespacePush"},
                           {"/_objdef", "{n}", "/type", "/dict", m, "OBJ"},
                           {"{Catalog}", "/N", "{n}", "/U", "{undef}", m, ".PUTDICT"},
                           {"/_objdef", "{i}", m, "NI"},
                           {m, "NamespacePop"},
                           {m, "NamespacePop"}}},
        {"forms", 1, {{"{Catalog}", "/F", "{f}", m, ".PUTDICT"},
                      {"/_objdef", "{f}", "/BBox", "[0 0 100 100]", m, "BP"},
                      {"{f}", m, "SP"},
                      {m, "EP"},
                      {"{f}", m, "SP"},
                      {"{f}", "[10 0 0 10 500 0]", "SP"},
                      {"/_objdef", "{g}", "/BBox", "[0 0 1 1]", "[0 0 0 0 0 0]", "BP"},
                      {m, "EP"}}},
        {"forms-pages", 4, {{"/_objdef", "{f}", "/BBox", "[0 0 100 100]", m, "BP"},
                            {"/_objdef", "{g}", "/BBox", "[0 0 10 10]", m, "BP"},
                            {m, "EP"},
                            {"{g}", m, "SP"},
                            {m, "EP"},
                            {"{f}", m, "SP"}}},
        {"passthrough", 0, {{"/DataSource", "(" + std::string(98, 'a') + ")", m, "PS"},
                            {"/DataSource", "(" + std::string(99, 'b') + ")", m, "PS"},
                            {"/_objdef", "{p}", "/DataSource", "(c)", m, "PS"},
                            {"/DataSource", "(2)", "/Level1", "(1)", m, "PS"},
                            {"/DataSource", "/bad", m, "PS"}}},
    };
    for (const auto& d : docs) {
        bytes b{static_cast<std::uint8_t>(d.flags)};
        for (std::size_t r = 0; r < d.requests.size(); ++r) {
            // Separators stand between requests and between fields, none at either end. A document
            // must therefore not have a line break or the byte 0x1F inside a field.
            if (r) b.push_back('\n');
            for (std::size_t f = 0; f < d.requests[r].size(); ++f) {
                if (f) b.push_back(0x1f);
                b.insert(b.end(), d.requests[r][f].begin(), d.requests[r][f].end());
            }
        }
        write_seed("pdfmark", d.name, b);
        // Starts at 7 and goes on in steps of 23, so the cuts fall in the middle of fields, at
        // separators and inside names as the documents' lengths have it.
        for (std::size_t cut = 7; cut < b.size(); cut += 23)
            write_seed("pdfmark", std::string(d.name) + "-cut" + std::to_string(cut), bytes(b.begin(), b.begin() + cut));
    }
}

// ---- Images on a pdfwrite document --------------------------------------------------

// Records in the layout of fuzz_pdf_image.cpp: one image record (kind,
// space, depth index, width-1, height-1, matrix, piece-1, samples) or one
// bitmap record (kind, width-1, height-1, x+20, y+20, two colours, an id
// flag and id, bits).
bytes pdf_image_record(int kind, int space, int depth_index, int w, int h, int matrix, int piece) {
    static const int depths[] = {1, 2, 4, 8, 12, 16};
    // A mask has one component of one bit whatever the space and depth arguments say; both are
    // still stored in the record.
    const bool mask = (kind & 8) != 0;
    // The low two bits of the space choose the components: 1 is three, 2 is four, and both 0 and 3
    // are one.
    const int ncomp = mask ? 1 : (space & 3) == 1 ? 3 : (space & 3) == 2 ? 4 : 1;
    const int bpc = mask ? 1 : depths[depth_index];
    bytes b{static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(space),
            static_cast<std::uint8_t>(depth_index), static_cast<std::uint8_t>(w - 1),
            static_cast<std::uint8_t>(h - 1), static_cast<std::uint8_t>(matrix),
            static_cast<std::uint8_t>(piece - 1)};
    // Rows are padded to whole bytes: 9 RGB pixels of one bit are 27 bits or 4 bytes, and five
    // rows take 20. The number must be exact, because the next record in the seed starts directly
    // after the samples.
    const std::size_t n = static_cast<std::size_t>((w * bpc * ncomp + 7) / 8) * static_cast<std::size_t>(h);
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>((i * 29 + i / 7) & 0xFF));
    return b;
}

bytes pdf_bitmap_record(int kind, int w, int h, int x, int y, int c0, int c1, int id) {
    // The low two bits of the kind decide the depth: 2 is 24 bits a pixel, the others one bit.
    const int depth = (kind & 3) == 2 ? 24 : 1;
    // Rows are rounded up to bytes and then to a multiple of 8: 12 pixels of 24 bits are 36 bytes
    // and become 40, 24 pixels of one bit are 3 and become 8.
    const int raster = ((w * depth + 7) / 8 + 7) & ~7;
    // The position is stored plus 20, so that -5 becomes 15 and a place slightly off the page fits
    // in an unsigned byte.
    bytes b{static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(w - 1),
            static_cast<std::uint8_t>(h - 1), static_cast<std::uint8_t>(x + 20),
            static_cast<std::uint8_t>(y + 20), static_cast<std::uint8_t>(c0), static_cast<std::uint8_t>(c1),
            static_cast<std::uint8_t>(id ? 1 : 0)};
    // The id byte is written only when there is an id, and the flag in front of it says whether it
    // is there. A reader has to look at the flag before it knows where the bits begin.
    if (id) b.push_back(static_cast<std::uint8_t>(id));
    for (int i = 0; i < raster * h; ++i) b.push_back(static_cast<std::uint8_t>((i * 53) ^ (i >> 3)));
    return b;
}

// A masked-image record: the header, the mask-shape byte, then enough
// mask and data bytes for every row.
bytes pdf_masked_image_record(int kind, int space, int depth_index, int w, int h, int matrix,
                              int piece, int mask_shape) {
    static const int depths[] = {1, 2, 4, 8, 12, 16};
    const int ncomp = (space & 3) == 1 ? 3 : (space & 3) == 2 ? 4 : 1;
    // An odd mask shape makes the mask twice as wide and high as the image, and bit 0x80 of the
    // space gives it 8 bits a sample instead of one.
    const int scale = 1 + (mask_shape & 1);
    const int mask_bpc = space & 0x80 ? 8 : 1;
    bytes b{static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(space),
            static_cast<std::uint8_t>(depth_index), static_cast<std::uint8_t>(w - 1),
            static_cast<std::uint8_t>(h - 1), static_cast<std::uint8_t>(matrix),
            static_cast<std::uint8_t>(piece - 1), static_cast<std::uint8_t>(mask_shape)};
    // Adds up image and mask: 30 x 20 RGB pixels of 8 bits are 90 * 20 = 1800 bytes, and a mask of
    // one bit at the same size 4 * 20 = 80. The 64 bytes added below are spare, in case the two
    // are read in unequal portions.
    const std::size_t n = static_cast<std::size_t>((w * depths[depth_index] * ncomp + 7) / 8) * static_cast<std::size_t>(h) +
                          static_cast<std::size_t>((w * scale * mask_bpc + 7) / 8) * static_cast<std::size_t>(h * scale);
    for (std::size_t i = 0; i < n + 64; ++i) b.push_back(static_cast<std::uint8_t>((i * 13) ^ (i / 5) ^ (i >> 4)));
    return b;
}

void pdf_image_seeds() {
    struct doc {
        const char* name;
        int flags;
        std::vector<bytes> records;
    };
    const std::vector<doc> docs = {
        {"gray8", 0, {pdf_image_record(0x80, 0, 3, 40, 30, 0, 7)}},
        {"rgb-depths", 0, {pdf_image_record(0, 1, 0, 9, 5, 0, 2), pdf_image_record(0, 1, 1, 9, 5, 3, 5),
                           pdf_image_record(0, 1, 2, 9, 5, 1, 1), pdf_image_record(0x80, 1, 3, 70, 66, 0, 16)}},
        {"cmyk-planar", 0, {pdf_image_record(0x90, 2, 3, 20, 12, 0, 3)}},
        {"indexed-inverted", 0, {pdf_image_record(0x40, 3, 2, 33, 9, 0, 4), pdf_image_record(0xC0, 3, 0, 17, 3, 3, 1)}},
        {"masks", 0, {pdf_image_record(0x08, 0, 0, 96, 96, 0, 16), pdf_image_record(0x48, 0, 0, 5, 5, 1, 1),
                      pdf_image_record(0x88, 0, 0, 8, 8, 2, 8)}},
        {"colour-key", 0, {pdf_image_record(0x04, 1, 3, 16, 16, 0, 4), pdf_image_record(0x84, 0x0D, 2, 16, 16, 0, 4)}},
        {"colour-key-1.2", 1, {pdf_image_record(0x84, 1, 3, 16, 16, 0, 4)}},
        {"deep-interpolated", 4, {pdf_image_record(0x20, 1, 4, 7, 7, 0, 2), pdf_image_record(0xA0, 0, 5, 7, 7, 3, 3)}},
        {"bitmaps", 0, {pdf_bitmap_record(1, 24, 32, 10, 10, 0, 255, 0), pdf_bitmap_record(1, 24, 32, 40, 10, 255, 0, 0),
                        pdf_bitmap_record(1, 9, 9, -5, -5, 3, 200, 0), pdf_bitmap_record(2, 12, 10, 60, 60, 0, 0, 7),
                        pdf_bitmap_record(2, 12, 10, 90, 60, 0, 0, 7), pdf_bitmap_record(3, 16, 16, 0, 0, 5, 0, 9),
                        pdf_bitmap_record(0x83, 70, 70, 100, 100, 0, 0, 0)}},
        {"masked-1.2", 1, {pdf_masked_image_record(0x0C, 1, 3, 30, 20, 0, 4, 0),
                           pdf_masked_image_record(0x8C, 0, 2, 17, 9, 0, 3, 5)}},
        {"masked-1.2-small-clips", 9, {pdf_masked_image_record(0x8C, 1, 3, 48, 10, 0, 2, 0)}},
        {"masked-1.4", 16, {pdf_masked_image_record(0x0C, 1, 3, 30, 20, 0, 4, 1),
                            pdf_masked_image_record(0x0C, 0x81, 3, 20, 12, 0, 4, 8),
                            pdf_masked_image_record(0x8C, 0x82, 3, 12, 12, 3, 2, 10)}},
        {"colour-key-1.2-small-clips", 9, {pdf_image_record(0x84, 1, 3, 40, 12, 0, 4)}},
        {"bitmaps-no-inline", 4, {pdf_bitmap_record(1, 30, 30, 0, 0, 0, 255, 3), pdf_bitmap_record(0x81, 30, 30, 0, 0, 0, 255, 3)}},
    };
    for (const auto& d : docs) {
        bytes b{static_cast<std::uint8_t>(d.flags)};
        // The records follow one another without a count or divider, so each has to be exactly as
        // long as its header implies, or the ones behind it are read from the wrong place.
        for (const bytes& r : d.records) b.insert(b.end(), r.begin(), r.end());
        write_seed("pdf_image", d.name, b);
        // The cuts go by bytes of the whole document, so in one with several records some fall in
        // the samples and some in a header.
        for (std::size_t cut = 5; cut < b.size(); cut += 97)
            write_seed("pdf_image", std::string(d.name) + "-cut" + std::to_string(cut), bytes(b.begin(), b.begin() + cut));
    }
}

// Composite fonts: a tree of Type 0 fonts for every FMapType, escapes and
// shifts, SubsVector widths, every CMap kind over base and CIDFontType 0
// fonts, nesting up to and past the depth limit, and bad indices; each
// string also cut short at every byte.
namespace type0_seed {
bytes base() { return {0}; }
// The array size is stored less one, so 1 to 256 fit in the byte.
bytes cid0(int fdarray_size, std::uint8_t rule) { return {1, static_cast<std::uint8_t>(fdarray_size - 1), rule}; }
// FMapType, escape bytes (EscChar 0xFF, ShiftIn 0x0F, ShiftOut 0x0E),
// SubsVector, Encoding, descendant references and the CMap kind.
bytes composite(int fmap, const std::vector<std::uint8_t>& encoding, const std::vector<std::uint8_t>& refs,
                int subs_width = 0, const bytes& ranges = {}, int cmap = 0) {
    // The optional parts follow from values written before them: the number of ranges is the byte
    // count divided by the width, so {0x01, 0x00, 0x20, 0x00} at width 2 is two ranges. A width of
    // 0 means that there is no SubsVector and also avoids the division.
    bytes b{2, static_cast<std::uint8_t>(fmap - 2), 0xff, 0x0f, 0x0e, static_cast<std::uint8_t>(subs_width),
            static_cast<std::uint8_t>(subs_width ? ranges.size() / static_cast<std::size_t>(subs_width) : 0)};
    b.insert(b.end(), ranges.begin(), ranges.end());
    b.push_back(static_cast<std::uint8_t>(encoding.size()));
    b.insert(b.end(), encoding.begin(), encoding.end());
    b.push_back(static_cast<std::uint8_t>(refs.size() - 1));
    b.insert(b.end(), refs.begin(), refs.end());
    // Just FMapType 9 uses a CMap, and the byte is left out for the others, so a node's length
    // depends on its type.
    if (fmap == 9) b.push_back(static_cast<std::uint8_t>(cmap));
    return b;
}
// Writes the fonts first, their number less one in front, and the text to decode after them. The
// text has no length of its own and runs to the end of the seed.
void write(const std::string& name, std::uint8_t flags, const std::vector<bytes>& nodes, const bytes& text) {
    bytes b{flags, static_cast<std::uint8_t>(nodes.size() - 1)};
    for (const bytes& n : nodes) b.insert(b.end(), n.begin(), n.end());
    const std::size_t head = b.size();
    b.insert(b.end(), text.begin(), text.end());
    write_seed("type0_decode", name, b);
    // Starts where the text starts, so the fonts stay whole in each cut and the first one has an
    // empty text. The cuts end one byte short of the full string.
    for (std::size_t cut = head; cut < b.size(); ++cut)
        write_seed("type0_decode", name + "-cut" + std::to_string(cut - head), bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut)));
}
}  // namespace type0_seed

void type0_decode_seeds() {
    using namespace type0_seed;
    const std::vector<std::uint8_t> two = {0, 1}, four = {0, 1, 2, 3};
    // The first byte of each pair picks the font and the second the character: font 0 with 0x41,
    // font 1 with 0x42, font 0 with 0x43. The last 0x01 has no partner.
    write("fmap2-8-8", 1, {composite(2, two, two), base(), base()}, {0x00, 0x41, 0x01, 0x42, 0x00, 0x43, 0x01});
    // 0xff is the escape, and the byte after it picks the font for all that follows: font 1 shows
    // 0x41 and 0x42, font 0 shows 0x43. The string ends with an escape that names no font.
    write("fmap3-escape", 1, {composite(3, two, two), base(), base()}, {0xff, 0x01, 0x41, 0x42, 0xff, 0x00, 0x43, 0xff});
    // One bit for the font and seven for the character: 0x85 is font 1, character 5, and 0x05 is
    // font 0 with the same character.
    write("fmap4-1-7", 1, {composite(4, two, two), base(), base()}, {0x85, 0x05, 0x41, 0xc1});
    // Nine bits for the font and seven for the character: 0x0385 is 7 * 128 + 5, entry 7 and
    // character 5. The Encoding has eight entries for four fonts, so some of its entries have no
    // font of their own.
    write("fmap5-9-7", 1, {composite(5, {0, 1, 2, 3, 4, 5, 6, 7}, four), base(), base(), base(), base()},
          {0x03, 0x85, 0x00, 0x41, 0x01, 0x80});
    // The ranges are 0x40, 0x40 and 0x80 codes long: 0x10 lies in the first, 0x50 is character
    // 0x10 of the second, and 0x90 is character 0x10 of the third. Together they cover all 256
    // codes.
    write("fmap6-subsvector-1", 1, {composite(6, four, four, 1, {0x40, 0x40, 0x80}), base(), base(), base(), base()},
          {0x10, 0x50, 0x90, 0xc0, 0xff});
    // With two-byte codes the ranges are 0x0100 and 0x2000 long. 0x0141 is character 0x41 of the
    // second font, and 0x2100 is the first code past both ranges.
    write("fmap6-subsvector-2", 1, {composite(6, four, four, 2, {0x01, 0x00, 0x20, 0x00}), base(), base(), base(), base()},
          {0x00, 0x41, 0x01, 0x41, 0x21, 0x00, 0xff, 0xff});
    write("fmap6-width-5", 0, {composite(6, two, two, 5, {0, 0, 1, 0, 0}), base(), base()}, {1, 2, 3, 4, 5});
    // Two escapes in a row add 256 to the font number, so the last group asks for entry 257 of an
    // Encoding that has two.
    write("fmap7-double-escape", 1, {composite(7, two, two), base(), base()},
          {0xff, 0x01, 0x41, 0xff, 0x00, 0x42, 0xff, 0xff, 0x01, 0x43});
    // 0x0e switches to font 1 and 0x0f back to font 0, so 0x41 and 0x44 are shown from font 0 and
    // the two between from font 1. The last shift has nothing after it.
    write("fmap8-shift", 1, {composite(8, two, two), base(), base()}, {0x41, 0x0e, 0x42, 0x43, 0x0f, 0x44, 0x0e});
    // The codes are two bytes long and the string has an odd number of bytes, so the last one is
    // half a code.
    write("fmap9-identity-h-cid0", 1, {composite(9, {0}, {0}, 0, {}, 0), cid0(2, 0x10)},
          {0x00, 0x05, 0x00, 0x04, 0x01, 0x02, 0x00, 0x00, 0x00, 0x0a, 0xff});
    write("fmap9-identity-v-cid0", 1, {composite(9, {0}, {0}, 0, {}, 1), cid0(3, 0x88)},
          {0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00});
    write("fmap9-char-identity", 1, {composite(9, {0}, {0}, 0, {}, 2), base()}, {0x00, 0x41, 0x30, 0x42, 0x00});
    write("fmap9-general", 1, {composite(9, two, two, 0, {}, 3), base(), cid0(2, 0x21)},
          {0x41, 0x81, 0x41, 0xe1, 0x50, 0x9f, 0xfc, 0x05, 0xa0, 0x00, 0x81});
    // Nesting: escape over shift and CMap fonts (the CMap font selected
    // at the start, then the shift font by an escape); a 1/7 font over a CMap
    // font (the code byte goes through the CMap with the string's next
    // bytes); escapes of two levels; six escape levels (one past the limit).
    write("nested-escape-shift-cmap", 1,
          {composite(3, two, {0, 1}), composite(8, two, {1, 2}), composite(9, two, {1, 2}, 0, {}, 3), base(), cid0(2, 0)},
          {0xff, 0x01, 0x41, 0x81, 0x40, 0xff, 0x00, 0x41, 0x0e, 0x42, 0x0f, 0x43});
    // The first byte 0x05 stays in font 0, while 0x81 picks the CMap font, whose codes can take
    // more bytes from the string than the one that selected it.
    write("nested-1-7-over-cmap", 1, {composite(4, two, {0, 1}), base(), composite(9, two, {0, 1}, 0, {}, 3), base(), cid0(1, 0)},
          {0x05, 0x81, 0x81, 0x41, 0x85, 0x40});
    write("nested-escape-levels", 1, {composite(3, two, {0, 0}), composite(3, two, {0, 1}), base(), base()},
          {0x41, 0xff, 0x01, 0x42, 0xff, 0xff, 0x01, 0x43, 0xff, 0xff, 0xff});
    write("six-escape-levels", 0,
          {composite(3, {0}, {0}), composite(3, {0}, {0}), composite(3, {0}, {0}), composite(3, {0}, {0}),
           composite(3, {0}, {0}), composite(3, {0}, {0}), base()},
          {0x41, 0x42});
    // The middle entry of the Encoding is 5, but there are just two fonts, so the pair that begins
    // with 0x01 leads past the end of the list.
    write("encoding-past-fdepvector", 0, {composite(2, {0, 5, 1}, two), base(), base()}, {0x00, 0x41, 0x01, 0x42, 0x02, 0x43});
}

// Runs the functions one after the other with one shared memory. Most are independent of each
// other; the font functions need the list made here, and the three that build page seeds need the
// folders written before them.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    root = argv[1];
    fs::create_directories(root);
    // Supplies the memory that the encoders, devices and file streams use, so it has to exist
    // before the first function that takes it and be finished after the last.
    fuzz_env env;
    decoder_seeds(env.mem());
    chain_seeds(env.mem());
    roundtrip_seeds();
    pjl_seeds();
    pcl_seeds();
    cmdline_seeds();
    param_list_seeds(env.mem());
    hpgl_seeds();
    pcl_raster_seeds();
    // Fonts for every font target: small fonts cut from the resident fonts
    // (every kind of glyph, their programs) and composite chains.
    std::vector<std::pair<std::string, font_bytes>> fonts;
    // The device table is needed just while the resident fonts are read and is closed directly
    // after, so that clist_playback_seeds can open it again for itself.
    if (kq_iodev_init(env.mem()) >= 0) {
        fonts = resident_cut_fonts([&](const std::string& name) { return read_rom_font(env.mem(), name); });
        kq_iodev_finit(env.mem());
    }
    // Not fatal: the composite chains added next do not come from the read-only file system, so
    // the font targets still get seeds.
    if (fonts.empty()) std::fprintf(stderr, "make_seeds: no resident font could be read\n");
    for (auto& chain : composite_chain_fonts()) fonts.push_back(chain);
    pcl_softfont_seeds(fonts);
    // Takes write_seed as an argument, because this function is defined elsewhere and cannot see
    // the one in the unnamed namespace here.
    truetype_seeds(write_seed, fonts);
    type42_seeds(fonts);
    truetype_writer_seeds(fonts);
    cmap_format4_seeds(fonts);
    pl_font_seeds(fonts);
    resident_font_seeds();
    pxl_parser_seeds();
    pxl_seeds();
    pxl_raster_seeds();
    pxl_text_seeds(fonts);
    function_seeds();
    clist_playback_seeds(env.mem());
    shading_mesh_seeds();
    pdf14trans_read_seeds(env.mem());
    wts_buf_seeds();
    pdf_scan_seeds();
    pdfmark_seeds();
    pdf_image_seeds();
    x11_viewer_seeds();
    type1_charstring_seeds();
    type2_charstring_seeds();
    // The last function that writes to the pxl folder, and so it comes before the three below.
    pxl_stream_passthrough_seeds();
    // These three read the pcl, hpgl and pxl folders. Run earlier, they would miss the jobs not
    // yet written, or stop with an exception if a folder did not exist. A new function that writes
    // to one of these folders belongs above this line.
    pxl_pages_seeds();
    band_pages_seeds();
    driver_pages_seeds();
    type0_decode_seeds();
    env.finish("make_seeds");
    return 0;
}
