// DCT filters: round trips of gray, RGB and CMYK within JPEG tolerance and
// pixel-identical to libjpeg decoding the same data directly; the Adobe
// marker, client markers and colour transform choices; garbage before the
// image, truncated data, tiny output rooms; libjpeg's errors as error
// codes; the parameter checks and tables; random and hostile input.
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/core/errors.h"
#include "base/param/c_param_list.h"
#include "base/stream/filter_dct.h"
#include "base/stream/stream.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using bytes = std::vector<std::uint8_t>;

// The outcome of one whole run: the output of every call joined together, and the status that
// ended it. A status of 99 means that run_process gave up, and 0 is left when the encoder could
// not be set up.
struct run_result {
    bytes out;
    int status = 0;
};

// Runs the process step over `in`, offering in_chunk more input bytes each
// time it asks and room(state) output bytes per call, until a negative
// status or a stall (which fails the test).
run_result run_process(stream_state* st, const bytes& in, std::size_t in_chunk,
                       const std::function<std::size_t(stream_state*)>& room) {
    // Two positions describe the offered input: pos is the first byte the filter has not consumed,
    // wend the end of the window it may see. Bytes between them are offered again on the next
    // call, so a filter may leave input unread until more has arrived.
    run_result res;
    std::size_t pos = 0;
    std::size_t wend = std::min(in_chunk, in.size());
    int idle = 0;
    for (int calls = 0; calls < 10'000'000; ++calls) {
        const std::size_t out_chunk = room(st);
        // One byte more than the room is allocated so that the vector has storage even for a room
        // of 0. The write limit below stays at out_chunk bytes, so the filter is not offered the
        // extra one.
        bytes obuf(out_chunk + 1);
        // Stream cursors point one byte before the next one, and the limit is the last usable
        // byte. With pos 0 and wend 1000, ptr is data - 1 and limit is data + 999, which offers
        // 1000 bytes. The sums after the call add the 1 back.
        stream_cursor_read r{in.data() + pos - 1, in.data() + wend - 1};
        stream_cursor_write w{obuf.data() - 1, obuf.data() + out_chunk - 1};
        // True as soon as the window reaches the end of the input, and it stays true for the calls
        // that follow while the filter still has output to deliver. Input no longer than one chunk
        // has it set from the first call.
        const bool last = wend == in.size();
        const int status = st->filter_class->process(st, &r, &w, last);
        const std::size_t now = static_cast<std::size_t>(r.ptr + 1 - in.data());
        const std::size_t produced = static_cast<std::size_t>(w.ptr + 1 - obuf.data());
        EXPECT_LE(now, wend);
        // The output is taken before the status is looked at, because the call that returns end of
        // data or an error may have produced bytes too.
        res.out.insert(res.out.end(), obuf.begin(), obuf.begin() + static_cast<std::ptrdiff_t>(produced));
        const bool progress = now != pos || produced != 0;
        pos = now;
        if (status < 0) {
            res.status = status;
            return res;
        }
        // Status 0 asks for input. The window grows from its old end, not from pos, so unread
        // bytes stay in it: with in_chunk 1 and one byte left unread, the next call sees two.
        // Growing the window also restarts the stall count, since the filter now has something new
        // to work on.
        if (status == 0 && wend < in.size()) {
            wend = std::min(wend + in_chunk, in.size());
            idle = 0;
            continue;
        }
        // Calls that neither read nor write are tolerated a few times in a row, as the filter may
        // change its internal phase without moving a byte. The fourth such call in succession
        // counts as a stall.
        idle = progress ? 0 : idle + 1;
        if (idle > 3) {
            ADD_FAILURE() << "the filter stalls (status " << status << ")";
            res.status = 99;
            return res;
        }
    }
    ADD_FAILURE() << "too many calls";
    // Statuses from the filter are stored above when they are negative, so 99 can't be mistaken
    // for one and also fails the callers' checks for status_eod or status_error.
    res.status = 99;
    return res;
}

std::function<std::size_t(stream_state*)> fixed_room(std::size_t n) {
    return [n](stream_state*) { return n; };
}

// A parameter list built for one test.
class params {
public:
    // The list starts in write mode. The setters below add to it and return the object so that
    // calls can be chained; read() must come last, once the keys are in.
    explicit params(kq_memory_t* mem) { kq_c_param_list_write(&list_, mem); }
    ~params() { kq_c_param_list_release(&list_); }
    params& i(const char* key, int v) {
        param_write_int(&list_, key, &v);
        return *this;
    }
    params& f(const char* key, float v) {
        param_write_float(&list_, key, &v);
        return *this;
    }
    params& b(const char* key, bool v) {
        param_write_bool(&list_, key, &v);
        return *this;
    }
    params& s(const char* key, const bytes& v) {
        kq_param_string str{v.data(), static_cast<std::uint32_t>(v.size()), 0};
        param_write_string(&list_, key, &str);
        return *this;
    }
    // An array collection of number arrays, as floats.
    params& tables(const char* key, const std::vector<std::vector<float>>& elements) {
        // Collections are written in three steps: begin opens a sub-list in coll.list, the
        // elements go into that sub-list under their decimal index, and end hands it back to the
        // outer list under the same key.
        kq_param_collection coll{};
        list_.procs->begin_xmit_collection(&list_, key, &coll, kq_param_collection_array);
        // The list keeps key pointers: the keys must outlive it.
        static const char* const keys[] = {"0", "1", "2", "3", "4", "5", "6", "7"};
        // The bound of 8 keeps the index inside keys. Six elements are the largest number used
        // here: a DC and an AC Huffman table for each of three colours.
        for (std::size_t e = 0; e < elements.size() && e < 8; ++e) {
            param_write_float_values(coll.list, keys[e], elements[e].data(),
                                     static_cast<std::uint32_t>(elements[e].size()), 0);
        }
        list_.procs->end_xmit_collection(&list_, key, &coll);
        return *this;
    }
    // Switches the list from writing to reading. The pointer refers to a member of this object, so
    // the params object has to stay alive as long as the list is in use.
    kq_param_list* read() {
        kq_c_param_list_read(&list_);
        return &list_;
    }

private:
    kq_c_param_list list_{};
};

// A test image: smooth gradients with a little texture, `colors` samples a pixel.
bytes make_image(int w, int h, int colors, unsigned seed) {
    // The generator is seeded by the caller, so the same arguments give the same image and a
    // failure can be repeated.
    std::mt19937 rng(seed);
    bytes img(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * static_cast<std::size_t>(colors));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < colors; ++c) {
                // The sine swings by 100 around 128 and the texture adds -4 to 4, so values lie
                // between 24 and 232, away from the ends where clipping would hide errors. Each
                // component has its own frequencies (0.05, 0.07, 0.09 ... along x), so swapped or
                // wrongly converted components show up as large differences.
                const double v = 128 + 100 * std::sin(x * (0.05 + 0.02 * c) + y * 0.03 * (c + 1)) + (rng() % 9) - 4.0;
                // Samples are interleaved and rows have no padding, which is the layout the
                // encoder reads: in a 10-pixel-wide RGB image, y 2, x 3, component 1 is at (2 * 10
                // + 3) * 3 + 1 = 70.
                img[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) *
                        static_cast<std::size_t>(colors) +
                    static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
            }
    return img;
}

bytes join(std::initializer_list<bytes> parts) {
    std::size_t n = 0;
    for (const auto& p : parts) n += p.size();
    bytes v(n);
    std::size_t at = 0;
    for (const auto& p : parts) {
        std::copy(p.begin(), p.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
        at += p.size();
    }
    return v;
}

double mean_abs_diff(const bytes& a, const bytes& b) {
    // Different sizes or empty data give a huge value instead of a comparison, so a decode that
    // produced nothing can't pass an upper bound such as 3.0.
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
    return sum / static_cast<double>(a.size());
}

// Shared by all tests and overwritten by each report. A test that looks at it clears it first, so
// that a message from an earlier run is not taken for its own.
std::string captured_error;
int capture_report(stream_state*, const char* message) {
    captured_error = message;
    return 0;
}

// Builds filter states in the order the filters demand, runs them and frees them. encoder() and
// decoder() hand back a raw state which the caller must pass to release(); encode() and decode()
// do the whole cycle themselves.
class DctFilter : public testing::env_fixture {
protected:
    // An encoder set up from the list; *pcode gets the first failure.
    stream_DCT_state* encoder(kq_param_list* list, int* pcode) {
        auto* ss = static_cast<stream_DCT_state*>(s_alloc_state(env.mem(), &st_DCT_state, "test dct"));
        s_init_state(ss, &s_DCTE_template, env.mem());
        s_DCTE_set_defaults(ss);
        // Installed before the glue exists, so that a message reported from then on, during set-up
        // as well as processing, ends up in captured_error.
        ss->report_error = capture_report;
        // The order matters: put_params configures the libjpeg object that alloc_glue creates, and
        // init starts from those settings. After the first failure the remaining steps are
        // skipped, but the state is still returned and still has to be released.
        int code = s_DCTE_alloc_glue(ss);
        if (code == 0) code = s_DCTE_put_params(list, ss);
        if (code == 0) code = ss->filter_class->init(ss);
        *pcode = code;
        return ss;
    }
    // Sets the decoder's options directly in the state and the glue instead of through a parameter
    // list. A color_transform of -1 leaves the choice unspecified.
    stream_DCT_state* decoder(int color_transform = -1, int picky = 0, std::uint32_t min_out = 4000) {
        auto* ss = static_cast<stream_DCT_state*>(s_alloc_state(env.mem(), &st_DCT_state, "test dct"));
        s_init_state(ss, &s_DCTD_template, env.mem());
        s_DCTD_set_defaults(ss);
        ss->report_error = capture_report;
        // Has to come before the Picky and min_out_size assignments, which write into the record
        // allocated here, and those have to come before init.
        EXPECT_EQ(s_DCTD_alloc_glue(ss), 0);
        ss->color_transform = color_transform;
        ss->glue->Picky = picky;
        // Changes the record's own copy of the class, which the state's class pointer refers to
        // after alloc_glue. The shared s_DCTD_template stays as it is for other decoders.
        ss->glue->template_copy.min_out_size = min_out;
        EXPECT_EQ(ss->filter_class->init(ss), 0);
        return ss;
    }
    void release(stream_DCT_state* ss) {
        // The filter's release goes first: it frees the glue, which is reached through the state.
        // The class pointer leads into that same glue, so it must not be used once this call has
        // returned.
        ss->filter_class->release(ss);
        kq_free_object(env.mem(), ss, "test dct");
    }
    run_result encode(kq_param_list* list, const bytes& img, std::size_t out_room = 4000) {
        int code = 0;
        stream_DCT_state* ss = encoder(list, &code);
        EXPECT_EQ(code, 0);
        // If set-up failed, the filter is not run and the empty result has status 0, which also
        // fails a caller expecting status_eod. The state is released on both paths.
        run_result r = code == 0 ? run_process(ss, img, 1000, fixed_room(out_room)) : run_result{};
        release(ss);
        return r;
    }
    run_result decode(const bytes& data, int color_transform = -1, int picky = 0, std::size_t in_chunk = 2000,
                      std::size_t out_room = 4000, std::uint32_t min_out = 4000) {
        stream_DCT_state* ss = decoder(color_transform, picky, min_out);
        run_result r = run_process(ss, data, in_chunk, fixed_room(out_room));
        release(ss);
        return r;
    }
    bytes encode_image(int w, int h, int colors, const bytes& img, int transform = -1, bool no_marker = false) {
        params p(env.mem());
        // NoMarker is written in either case, false unless the caller asks otherwise, so images
        // made here carry an Adobe marker by default. ColorTransform is left out for -1, which
        // lets the encoder choose.
        p.i("Columns", w).i("Rows", h).i("Colors", colors).b("NoMarker", no_marker);
        if (transform != -1) p.i("ColorTransform", transform);
        run_result r = encode(p.read(), img);
        EXPECT_EQ(r.status, status_eod);
        return r.out;
    }
};

// libjpeg decoding from memory, outside our filter: the reference decoder.
struct direct_error {
    // Must stay the first member: libjpeg only knows the jpeg_error_mgr, and direct_error_exit
    // casts that pointer back to the enclosing struct to find the jump buffer.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};
// libjpeg's standard handler ends the process, and a replacement may not return to the library.
// Jumping back to the setjmp in direct_decode_into meets both needs.
[[noreturn]] void direct_error_exit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<direct_error*>(cinfo->err)->jump, 1);
}
// The decompressor, error record and output vector belong to the caller. longjmp can leave changed
// locals of the function that called setjmp with indeterminate values and doesn't run destructors,
// so nothing of that kind lives in this frame.
bool direct_decode_into(const bytes& data, bytes* out, jpeg_decompress_struct* d, direct_error* err) {
    // jpeg_std_error fills in the whole manager, so error_exit is replaced after it. Both happen
    // before jpeg_create_decompress, which may already report an error.
    d->err = jpeg_std_error(&err->mgr);
    err->mgr.error_exit = direct_error_exit;
    // setjmp returns 0 when called directly, and 1 when direct_error_exit jumps here from any of
    // the libjpeg calls below. The second return frees the decompressor and reports failure.
    if (setjmp(err->jump)) {
        jpeg_destroy_decompress(d);
        return false;
    }
    jpeg_create_decompress(d);
    jpeg_mem_src(d, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(d, TRUE);
    jpeg_start_decompress(d);
    const std::size_t row = static_cast<std::size_t>(d->output_width) * static_cast<std::size_t>(d->output_components);
    out->assign(row * d->output_height, 0);
    // libjpeg advances output_scanline as rows are read, so it serves as both the loop counter and
    // the index of the row to fill. Stopping before output_height would make
    // jpeg_finish_decompress fail.
    while (d->output_scanline < d->output_height) {
        JSAMPROW r = out->data() + row * d->output_scanline;
        jpeg_read_scanlines(d, &r, 1);
    }
    jpeg_finish_decompress(d);
    jpeg_destroy_decompress(d);
    return true;
}
bytes direct_decode(const bytes& data) {
    jpeg_decompress_struct d;
    direct_error err;
    bytes out;
    // A failed decode gives an empty vector, even if some rows had been written before the error.
    return direct_decode_into(data, &out, &d, &err) ? out : bytes{};
}

// ---- Round trips ----------------------------------------------------------------------

TEST_F(DctFilter, RoundTripsGrayRgbAndCmykWithEachTransform) {
    struct trip {
        int colors, transform;
        bool no_marker;
    };
    // Each transform is paired with a marker that lets the decoder find out about it, apart from
    // RGB with transform 1, which is coded without one. RGB coded with transform 0 and no marker
    // needs a hint to the decoder and has a test of its own below.
    const trip cases[] = {{1, -1, true}, {1, -1, false}, {3, -1, false}, {3, 0, false}, {3, 1, true},
                          {4, -1, false}, {4, 0, false}, {4, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "colors " << c.colors << " transform " << c.transform << " no_marker "
                                          << c.no_marker);
        // Neither side is a multiple of the 8-sample block: 123 is 15 * 8 + 3 and 77 is 9 * 8 + 5.
        // The last blocks in both directions are therefore partly padding, which must not reach
        // the output.
        const int w = 123, h = 77;
        const bytes img = make_image(w, h, c.colors, 1);
        const bytes jpg = encode_image(w, h, c.colors, img, c.transform, c.no_marker);
        ASSERT_GT(jpg.size(), 100u);
        // Through a one-byte input window and a scan-line buffer over
        // one-byte output rooms, and in big pieces: the same pixels as
        // libjpeg reading the data directly.
        const bytes reference = direct_decode(jpg);
        ASSERT_EQ(reference.size(), img.size());
        const run_result big = decode(jpg);
        EXPECT_EQ(big.status, status_eod);
        EXPECT_EQ(big.out, reference);
        // The last three arguments are the input chunk, the output room and min_out_size, all 1. A
        // CMYK row of 123 * 4 = 492 bytes then takes at least 492 calls to deliver.
        const run_result tiny = decode(jpg, -1, 0, 1, 1, 1);
        EXPECT_EQ(tiny.status, status_eod);
        EXPECT_EQ(tiny.out, reference);
        // Against the source only closeness can be asked for, since coding loses detail. The exact
        // comparison is the one with the reference above.
        EXPECT_LT(mean_abs_diff(big.out, img), 3.0);
    }
}

// The Adobe marker follows the start of image and the client's marker
// bytes, carrying the transform chosen for the colours.
TEST_F(DctFilter, AdobeMarkerCarriesTheTransform) {
    struct marker_case {
        int colors, transform_in, transform_out;
    };
    // The value written need not be the one given. Three colours have only 0 and 1, so 2 becomes
    // 1; four colours use 2 for a converted image, so 1 becomes 2; gray has nothing to convert and
    // gets 0. With -1 the choice is 1 for three colours and 0 for four.
    const marker_case cases[] = {{3, -1, 1}, {3, 0, 0}, {3, 2, 1}, {4, -1, 0}, {4, 1, 2}, {1, 1, 0}};
    // A complete APP3 segment: its length of 6 counts the two length bytes and the four bytes of
    // data. The encoder is expected to copy it out unchanged.
    const bytes app = {0xFF, 0xE3, 0x00, 0x06, 'a', 'b', 'c', 'd'};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.colors << " " << c.transform_in);
        const bytes img = make_image(16, 16, c.colors, 2);
        params p(env.mem());
        p.i("Columns", 16).i("Rows", 16).i("Colors", c.colors).b("NoMarker", false).i("ColorTransform", c.transform_in);
        p.s("Marker", app);
        const run_result r = encode(p.read(), img);
        ASSERT_EQ(r.status, status_eod);
        bytes want = join({{0xFF, 0xD8}, app});
        // The length 0x0E is 14: two length bytes, five letters, a two-byte version, two two-byte
        // flag words that are 0 here, and the transform as the last byte.
        const bytes adobe = {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0x00, 0x64, 0, 0, 0, 0,
                             static_cast<std::uint8_t>(c.transform_out)};
        want = join({want, adobe});
        ASSERT_GE(r.out.size(), want.size());
        EXPECT_EQ(bytes(r.out.begin(), r.out.begin() + static_cast<std::ptrdiff_t>(want.size())), want);
        EXPECT_EQ(r.out[r.out.size() - 2], 0xFF);
        EXPECT_EQ(r.out.back(), 0xD9);
    }
    // NoMarker true (the encoder's default): SOI is followed by libjpeg's tables.
    params p(env.mem());
    p.i("Columns", 8).i("Rows", 8).i("Colors", 1).b("NoMarker", true);
    // The image is 8 * 8 = 64 gray samples of value 100. Bytes 0 and 1 of the result are the start
    // of image, so bytes 2 and 3 hold the first marker after it, and 0xEE there would be the Adobe
    // one.
    const run_result r = encode(p.read(), bytes(64, 100));
    EXPECT_EQ(r.out[2], 0xFF);
    EXPECT_NE(r.out[3], 0xEE);
}

// A decoder told ColorTransform 0 reads three components without an Adobe
// marker as RGB: the samples come back unconverted.
TEST_F(DctFilter, ColorTransformZeroDecodesWithoutConversion) {
    const bytes img = make_image(40, 24, 3, 3);
    // Coded as RGB (transform 0) with no marker to say so.
    const bytes jpg = encode_image(40, 24, 3, img, 0, true);
    const run_result as_rgb = decode(jpg, 0);
    EXPECT_EQ(as_rgb.status, status_eod);
    EXPECT_LT(mean_abs_diff(as_rgb.out, img), 3.0);
    // Read as YCbCr instead, the colours come out converted (wrongly here).
    const run_result as_ycc = decode(jpg, 1);
    EXPECT_EQ(as_ycc.status, status_eod);
    // The bound is far above the 3.0 allowed for coding loss, so the difference can only come from
    // the colour conversion. It shows that the decoder's setting really takes effect.
    EXPECT_GT(mean_abs_diff(as_ycc.out, img), 20.0);
}

// ---- Input damage -------------------------------------------------------------------------

TEST_F(DctFilter, GarbageBeforeTheImageIsSkipped) {
    const bytes img = make_image(30, 30, 1, 4);
    const bytes jpg = encode_image(30, 30, 1, img);
    // None of the six junk bytes is 0xFF, so the first marker is the image's own. With a chunk of
    // 1 its two bytes FF D8 arrive in separate windows, and the search has to recognise them
    // across that split.
    const bytes data = join({{'j', 'u', 'n', 'k', 0x00, 0x12}, jpg});
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2000}}) {
        const run_result r = decode(data, -1, 0, chunk);
        EXPECT_EQ(r.status, status_eod);
        EXPECT_EQ(r.out, direct_decode(jpg));
    }
    // No image at all: an error at the end of the data, not a stall.
    EXPECT_EQ(decode(bytes(100, 'x')).status, status_error);
}

// Cut short, the image is finished with libjpeg's filler rows; Picky turns
// the premature end into an error.
TEST_F(DctFilter, TruncatedDataFinishesTheImageUnlessPicky) {
    const int w = 64, h = 64;
    const bytes img = make_image(w, h, 3, 5);
    const bytes jpg = encode_image(w, h, 3, img);
    const bytes cut(jpg.begin(), jpg.begin() + static_cast<std::ptrdiff_t>(jpg.size() * 2 / 3));
    const run_result lax = decode(cut);
    EXPECT_EQ(lax.status, status_eod);
    ASSERT_EQ(lax.out.size(), img.size());
    // The first rows survive.
    const std::size_t row = static_cast<std::size_t>(w) * 3;
    // Eight rows are 8 * 192 = 1536 bytes. They are coded at the start of the data, well before
    // the cut at two thirds, so they must be as close to the source as in a complete image.
    EXPECT_LT(mean_abs_diff(bytes(lax.out.begin(), lax.out.begin() + static_cast<std::ptrdiff_t>(8 * row)),
                            bytes(img.begin(), img.begin() + static_cast<std::ptrdiff_t>(8 * row))),
              3.0);
    captured_error.clear();
    const run_result picky = decode(cut, -1, 1);
    EXPECT_EQ(picky.status, status_error);
    EXPECT_NE(captured_error.find("Premature end"), std::string::npos) << captured_error;
}

// libjpeg's fatal errors come back as error codes with its message.
TEST_F(DctFilter, LibraryErrorsBecomeErrorCodes) {
    captured_error.clear();
    // Begins with a proper start of image, so it passes the search for one, but reaches the
    // end-of-image marker without a frame header. The error therefore has to come from libjpeg.
    const bytes not_jpeg = {0xFF, 0xD8, 0xFF, 0x01, 0x02, 0x03, 0xFF, 0xD9};
    const run_result r = decode(not_jpeg);
    EXPECT_EQ(r.status, status_error);
    EXPECT_FALSE(captured_error.empty());

    // An encoder with a Huffman table whose counts overfill the code space
    // fails when libjpeg checks it.
    std::vector<float> bad(16 + 12, 0.0f);
    bad[0] = 2;   // two codes of length 1, one of length 2: too many
    bad[1] = 1;
    for (int i = 0; i < 3; ++i) bad[16 + static_cast<std::size_t>(i)] = static_cast<float>(i);
    // A table is 16 counts, for code lengths 1 to 16, followed by one value per code. The counts
    // add up to 3, so the length must be 19; with that the parameter check accepts the table and
    // the fault is left for libjpeg to find.
    bad.resize(16 + 3);
    params p(env.mem());
    p.i("Columns", 8).i("Rows", 8).i("Colors", 1).tables("HuffTables", {bad, bad});
    int code = 0;
    captured_error.clear();
    stream_DCT_state* ss = encoder(p.read(), &code);
    // Set-up is expected to succeed: libjpeg examines the codes when compression runs, so the
    // error must come out of the process step.
    ASSERT_EQ(code, 0);
    const run_result e = run_process(ss, bytes(64, 1), 1000, fixed_room(4000));
    EXPECT_EQ(e.status, status_error);
    EXPECT_FALSE(captured_error.empty());
    release(ss);
}

// Output rooms smaller than the end of the data get it over several calls.
TEST_F(DctFilter, SmallOutputRoomsTakeTheEndInPieces) {
    const bytes img = make_image(50, 50, 3, 6);
    params p(env.mem());
    p.i("Columns", 50).i("Rows", 50).i("Colors", 3);
    int code = 0;
    stream_DCT_state* ss = encoder(p.read(), &code);
    ASSERT_EQ(code, 0);
    // The room is chosen anew before each call from the state's phase: 4000 bytes until phase 4 is
    // reached, then 3 at a time. Only the closing part of the data is squeezed, while the rows
    // before it are written normally.
    const run_result r =
        run_process(ss, img, 1000, [](stream_state* st) -> std::size_t { return static_cast<stream_DCT_state*>(st)->phase >= 4 ? 3 : 4000; });
    release(ss);
    EXPECT_EQ(r.status, status_eod);
    // The same settings in a fresh list, encoded with full rooms. Splitting the end over many
    // calls must not change a single byte.
    params q(env.mem());
    q.i("Columns", 50).i("Rows", 50).i("Colors", 3);
    EXPECT_EQ(r.out, encode(q.read(), img).out);
}

TEST_F(DctFilter, IncompleteLastRowFailsTheEncoder) {
    params p(env.mem());
    p.i("Columns", 10).i("Rows", 10).i("Colors", 3);
    int code = 0;
    stream_DCT_state* ss = encoder(p.read(), &code);
    ASSERT_EQ(code, 0);
    // The image needs 10 rows of 30 bytes, 300 in all, and gets 299. The last row holds 29 bytes
    // when the input is declared finished, and the encoder must report that instead of waiting for
    // more.
    const run_result r = run_process(ss, bytes(10 * 3 * 10 - 1, 50), 1000, fixed_room(4000));
    EXPECT_EQ(r.status, status_error);
    release(ss);
}

// Random and mutated data: always a status, never a crash or a stall.
TEST_F(DctFilter, RandomAndMutatedInputEndsWithAStatus) {
    std::mt19937 rng(21);
    const bytes img = make_image(40, 40, 3, 7);
    const bytes jpg = encode_image(40, 40, 3, img);
    // Rounds take turns by their remainder modulo 3: 0 is random bytes behind a start-of-image
    // marker, 1 a good image with one to eight bytes overwritten, 2 the same but also cut to a
    // random length of at least one byte.
    for (int round = 0; round < 300; ++round) {
        bytes data;
        if (round % 3 == 0) {
            data.assign(1 + rng() % 3000, 0);
            for (auto& b : data) b = static_cast<std::uint8_t>(rng());
            // Without these two bytes most random data would fail in the search for an image, and
            // libjpeg's marker parsing would hardly be reached. The size can be 1, hence the check
            // before the second byte.
            data[0] = 0xFF;
            if (data.size() > 1) data[1] = 0xD8;
        } else {
            data = jpg;
            const int flips = 1 + static_cast<int>(rng() % 8);
            for (int f = 0; f < flips; ++f) data[rng() % data.size()] = static_cast<std::uint8_t>(rng());
            if (round % 3 == 2) data.resize(rng() % data.size() + 1);
        }
        // The colour transform is drawn from -1 to 1, Picky from 0 and 1, the input chunk from 1
        // to 3000, and min_out_size is 1 or 4000. The order in which arguments are evaluated is up
        // to the compiler, so the settings of a given round can differ between builds.
        const run_result r = decode(data, static_cast<int>(rng() % 3) - 1, static_cast<int>(rng() % 2),
                                    1 + rng() % 3000, 4000, rng() % 2 ? 1 : 4000);
        ASSERT_TRUE(r.status == status_eod || r.status == status_error) << round << " " << r.status;
    }
}

// Progressive data claiming a huge image needs whole-image buffers: libjpeg's
// memory cap turns that into an error instead of an allocation.
TEST_F(DctFilter, HugeProgressiveImageIsRefusedNotAllocated) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With a null buffer and size 0, libjpeg allocates the output itself with malloc and updates
    // both variables by the time compression finishes. The caller then owns the buffer, so it is
    // copied and freed below.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = 16;
    c.image_height = 16;
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    // Has to follow jpeg_set_defaults, which sets up the components the scan script is built from.
    // It spreads the coefficients over several scans, so a decoder must keep those of the whole
    // image until the last one.
    jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    bytes row(16, 90);
    while (c.next_scanline < c.image_height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    bytes data(out, out + size);
    free(out);
    // Patch the frame header's size (SOF2: FF C2, length, precision, height, width).
    bool patched = false;
    // From the FF at i, the height is at i + 5 and i + 6 and the width at i + 7 and i + 8, high
    // byte first. The loop bound keeps i + 8 inside the data.
    for (std::size_t i = 0; i + 8 < data.size(); ++i)
        if (data[i] == 0xFF && data[i + 1] == 0xC2) {
            data[i + 5] = data[i + 7] = 0xFD;   // 65000 x 65000
            data[i + 6] = data[i + 8] = 0xE8;
            patched = true;
            break;
        }
    ASSERT_TRUE(patched);
    captured_error.clear();
    // 65000 * 65000 coefficients of two bytes are about 8.4 GB, far more than the image's few real
    // bytes justify. The output room of 70000 holds a full 65000-byte row, so the size of a row is
    // not what stops the decoder.
    const run_result r = decode(data, -1, 0, 2000, 70000);
    EXPECT_EQ(r.status, status_error);
    // libjpeg turns to a temporary file when its memory limit is too small for the buffers. The
    // message shows that the refusal came at that point and not from some other damage in the
    // patched data.
    EXPECT_NE(captured_error.find("Backing store"), std::string::npos) << captured_error;
}

// ---- Parameters ----------------------------------------------------------------------------

class DctParams : public DctFilter {
protected:
    // Reads the list into a fresh encoder; the code of put_params and, when
    // 0, a look at the libjpeg settings through `look`.
    int put(kq_param_list* list, const std::function<void(const jpeg_compress_struct&, const stream_DCT_state&)>& look = {}) {
        auto* ss = static_cast<stream_DCT_state*>(s_alloc_state(env.mem(), &st_DCT_state, "test dct"));
        s_init_state(ss, &s_DCTE_template, env.mem());
        s_DCTE_set_defaults(ss);
        EXPECT_EQ(s_DCTE_alloc_glue(ss), 0);
        const int code = s_DCTE_put_params(list, ss);
        // The libjpeg object lives in the glue, so look has to inspect it before release and must
        // not keep references to it. init is not called, so what it sees is what put_params left.
        if (code == 0 && look) look(ss->compress->cinfo, *ss);
        release(ss);
        return code;
    }
};

TEST_F(DctParams, RangesOfTheScalarKeys) {
    struct range_case {
        const char* what;
        // Fills a list created for its case alone, so that a key set by one case can't influence
        // the next.
        std::function<void(params&)> fill;
        int want;
    };
    const range_case cases[] = {
        {"ok", [](params& p) { p.i("Columns", 8).i("Rows", 8).i("Colors", 1); }, 0},
        {"Columns absent", [](params& p) { p.i("Rows", 8).i("Colors", 1); }, kq_error_rangecheck},
        {"Columns 0", [](params& p) { p.i("Columns", 0).i("Rows", 8).i("Colors", 1); }, kq_error_rangecheck},
        {"Rows 65536", [](params& p) { p.i("Columns", 8).i("Rows", 65536).i("Colors", 1); }, kq_error_rangecheck},
        {"Colors 2", [](params& p) { p.i("Columns", 8).i("Rows", 8).i("Colors", 2); }, kq_error_rangecheck},
        {"Resync 65536", [](params& p) { p.i("Columns", 8).i("Rows", 8).i("Colors", 1).i("Resync", 65536); },
         kq_error_rangecheck},
        {"Blend 2", [](params& p) { p.i("Columns", 8).i("Rows", 8).i("Colors", 1).i("Blend", 2); }, kq_error_rangecheck},
        {"ColorTransform 3", [](params& p) { p.i("Columns", 8).i("Rows", 8).i("Colors", 3).i("ColorTransform", 3); },
         kq_error_rangecheck},
        {"QFactor -1", [](params& p) { p.i("Columns", 8).i("Rows", 8).i("Colors", 1).f("QFactor", -1); },
         kq_error_rangecheck},
        {"Relax 2", [](params& p) { p.i("Columns", 8).i("Rows", 8).i("Colors", 1).i("Relax", 2); }, kq_error_rangecheck},
        {"Picky 2", [](params& p) { p.i("Columns", 8).i("Rows", 8).i("Colors", 1).i("Picky", 2); }, kq_error_rangecheck},
        {"HSamples 5", [](params& p) { p.i("Columns", 8).i("Rows", 8).i("Colors", 1).s("HSamples", {5}); },
         kq_error_rangecheck},
        {"HSamples too short", [](params& p) { p.i("Columns", 8).i("Rows", 8).i("Colors", 3).s("HSamples", {1, 1}); },
         kq_error_rangecheck},
        {"sampling sum 12", [](params& p) {
             // Three components of 2 by 2 blocks make 4 + 4 + 4 = 12 blocks in one coded unit,
             // above the 10 that baseline JPEG allows. Relax lifts this check in put_params; the
             // relaxed case tests just that, as compression is not started.
             p.i("Columns", 8).i("Rows", 8).i("Colors", 3).s("HSamples", {2, 2, 2}).s("VSamples", {2, 2, 2});
         }, kq_error_rangecheck},
        {"sampling sum 12, relaxed", [](params& p) {
             p.i("Columns", 8).i("Rows", 8).i("Colors", 3).s("HSamples", {2, 2, 2}).s("VSamples", {2, 2, 2}).i("Relax", 1);
         }, 0},
    };
    for (const auto& c : cases) {
        params p(env.mem());
        c.fill(p);
        EXPECT_EQ(put(p.read()), c.want) << c.what;
    }
}

// QFactor without tables scales libjpeg's standard tables linearly.
TEST_F(DctParams, QFactorScalesTheStandardTables) {
    struct q_case {
        float q;
        int scale;
    };
    // The scale is the factor in percent, so 0.5 gives 50 and 2.0 gives 200. For 150 it is 10000,
    // not 15000: the factor is capped at 100 before it is converted.
    for (const q_case c : {q_case{0.5f, 50}, q_case{150.0f, 10000}, q_case{2.0f, 200}}) {
        // The tables libjpeg makes for the scale, on its own.
        jpeg_compress_struct ref;
        jpeg_error_mgr err;
        ref.err = jpeg_std_error(&err);
        jpeg_create_compress(&ref);
        ref.in_color_space = JCS_GRAYSCALE;
        ref.input_components = 1;
        jpeg_set_defaults(&ref);
        // TRUE limits the entries to 255, the baseline maximum, so at the scale of 10000 the large
        // entries all end up there.
        jpeg_set_linear_quality(&ref, c.scale, TRUE);
        // Copied out because the tables belong to the libjpeg object and go away with
        // jpeg_destroy_compress.
        std::vector<int> want(ref.quant_tbl_ptrs[0]->quantval, ref.quant_tbl_ptrs[0]->quantval + 64);
        jpeg_destroy_compress(&ref);
        params p(env.mem());
        p.i("Columns", 8).i("Rows", 8).i("Colors", 1).f("QFactor", c.q);
        EXPECT_EQ(put(p.read(), [&](const jpeg_compress_struct& ci, const stream_DCT_state&) {
                      EXPECT_EQ(std::vector<int>(ci.quant_tbl_ptrs[0]->quantval, ci.quant_tbl_ptrs[0]->quantval + 64), want)
                          << c.q;
                  }),
                  0);
    }
}

TEST_F(DctParams, QuantTablesAreClampedReorderedAndShared) {
    std::vector<float> t(64);
    // Every position gets its own value, i + 2, so an entry that lands in the wrong place is
    // noticed. The first two are then replaced to go below and above the range of 1 to 255.
    for (int i = 0; i < 64; ++i) t[static_cast<std::size_t>(i)] = static_cast<float>(i + 2);
    t[0] = 0.3f;
    t[1] = 300.0f;
    params p(env.mem());
    p.i("Columns", 8).i("Rows", 8).i("Colors", 3).tables("QuantTables", {t, t, t});
    EXPECT_EQ(put(p.read(), [](const jpeg_compress_struct& ci, const stream_DCT_state&) {
                  // Parameters list the table in zigzag order while libjpeg keeps it in natural
                  // row order. The third value, t[2] = 4, belongs to the first column of the
                  // second row and so must turn up at index 8.
                  const auto* q = ci.quant_tbl_ptrs[0]->quantval;
                  EXPECT_EQ(q[0], 1);     // zigzag 0 -> natural 0
                  EXPECT_EQ(q[1], 255);   // zigzag 1 -> natural 1
                  EXPECT_EQ(q[8], 4);     // zigzag 2 -> natural 8
                  EXPECT_EQ(q[63], 65);   // zigzag 63 -> natural 63
                  for (int i = 0; i < 3; ++i) EXPECT_EQ(ci.comp_info[i].quant_tbl_no, 0);
              }),
              0);
    std::vector<float> t2 = t;
    // One entry differs, 9 instead of 7, which is enough to need a second slot. The third table
    // equals the first and must go back to slot 0 even though another one came between.
    t2[5] = 9;
    params two(env.mem());
    two.i("Columns", 8).i("Rows", 8).i("Colors", 3).tables("QuantTables", {t, t2, t});
    EXPECT_EQ(put(two.read(), [](const jpeg_compress_struct& ci, const stream_DCT_state&) {
                  EXPECT_EQ(ci.comp_info[0].quant_tbl_no, 0);
                  EXPECT_EQ(ci.comp_info[1].quant_tbl_no, 1);
                  EXPECT_EQ(ci.comp_info[2].quant_tbl_no, 0);
              }),
              0);
    params short_table(env.mem());
    short_table.i("Columns", 8).i("Rows", 8).i("Colors", 1).tables("QuantTables", {std::vector<float>(63, 1)});
    EXPECT_EQ(put(short_table.read()), kq_error_rangecheck);
    params too_few(env.mem());
    too_few.i("Columns", 8).i("Rows", 8).i("Colors", 3).tables("QuantTables", {t, t});
    EXPECT_EQ(put(too_few.read()), kq_error_rangecheck);
}

// The standard luminance tables given as parameters code an image that
// decodes; bad counts are refused.
TEST_F(DctParams, HuffmanTables) {
    const std::vector<float> dc = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // The counts add up to 162 (0x7d alone is 125), the number of values appended from ac_values
    // below. In dc they add up to 12, matching its values 0 to 11.
    std::vector<float> ac = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
    const int ac_values[] = {
        0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
        0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
        0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
        0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
        0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
        0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
        0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
        0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
        0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
    for (int v : ac_values) ac.push_back(static_cast<float>(v));
    const bytes img = make_image(32, 32, 3, 8);
    params p(env.mem());
    // Tables come in pairs, DC then AC, one pair per colour. All three pairs are equal here.
    p.i("Columns", 32).i("Rows", 32).i("Colors", 3).tables("HuffTables", {dc, ac, dc, ac, dc, ac});
    const run_result r = encode(p.read(), img);
    ASSERT_EQ(r.status, status_eod);
    const run_result back = decode(r.out);
    EXPECT_EQ(back.status, status_eod);
    EXPECT_LT(mean_abs_diff(back.out, img), 3.0);

    std::vector<float> over(16, 0.0f);
    // Each count fits in a byte, but together they make 257 codes, one more than the 256 values a
    // table can hold. The resize below gives the list its matching length, so it is the total that
    // is refused and not a missing value.
    over[15] = 255;
    over[14] = 2;   // 257 codes
    over.resize(16 + 257, 1.0f);
    params bad(env.mem());
    bad.i("Columns", 8).i("Rows", 8).i("Colors", 1).tables("HuffTables", {dc, over});
    EXPECT_EQ(put(bad.read()), kq_error_rangecheck);
    params few(env.mem());
    // Three colours need six tables, and only two pairs are given.
    few.i("Columns", 8).i("Rows", 8).i("Colors", 3).tables("HuffTables", {dc, ac, dc, ac});
    EXPECT_EQ(put(few.read()), kq_error_rangecheck);
}

// The writer's tables: written only where they differ from a default
// compressor's (or when all are asked for), and read back by the reader into
// the same libjpeg tables.
TEST_F(DctParams, WriterTablesReadBackToTheSameSettings) {
    const std::vector<float> dc = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    std::vector<float> quant(64);
    // Runs from 1 to 1 + 63 * 3 = 190, inside the range of 1 to 255, so no entry is clamped and
    // the table can be compared as given.
    for (int i = 0; i < 64; ++i) quant[static_cast<std::size_t>(i)] = static_cast<float>(1 + i * 3);
    struct writer_case {
        const char* what;
        std::function<void(params&)> fill;
        bool quant_written, huff_written;
    };
    const writer_case cases[] = {
        {"defaults", [](params& p) { p.i("Columns", 16).i("Rows", 8).i("Colors", 3); }, false, false},
        {"QFactor 0.25", [](params& p) { p.i("Columns", 16).i("Rows", 8).i("Colors", 3).f("QFactor", 0.25f); }, true,
         false},
        {"own quantisation table",
         [&](params& p) { p.i("Columns", 8).i("Rows", 8).i("Colors", 1).tables("QuantTables", {quant}); }, true, false},
        {"own DC tables, QFactor 2",
         [&](params& p) {
             p.i("Columns", 8).i("Rows", 8).i("Colors", 1).f("QFactor", 2.0f);
             std::vector<float> ac(16, 0.0f);
             // Two codes of length 1, for the values 0x00 and 0x01. The DC list is the standard
             // one also used in the HuffmanTables test, so it is this table that differs from a
             // default compressor's and makes the writer report HuffTables.
             ac[0] = 2;
             ac.push_back(0x00);
             ac.push_back(0x01);
             p.tables("HuffTables", {dc, ac});
         },
         true, true},
    };
    // Stops before init, since the comparison needs just the settings. The caller releases the
    // state.
    auto make = [&](kq_param_list* list) {
        auto* ss = static_cast<stream_DCT_state*>(s_alloc_state(env.mem(), &st_DCT_state, "test dct"));
        s_init_state(ss, &s_DCTE_template, env.mem());
        s_DCTE_set_defaults(ss);
        EXPECT_EQ(s_DCTE_alloc_glue(ss), 0);
        EXPECT_EQ(s_DCTE_put_params(list, ss), 0);
        return ss;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        params p(env.mem());
        c.fill(p);
        stream_DCT_state* a = make(p.read());
        kq_c_param_list some;
        kq_c_param_list_write(&some, env.mem());
        EXPECT_EQ(s_DCTE_get_params(&some, a, false), 0);
        kq_c_param_list_read(&some);
        kq_param_collection coll{};
        // Opening a collection returns 0 when the key is present, so the comparison checks both
        // that tables are written when they differ and that they are left out when they don't.
        EXPECT_EQ(some.procs->begin_xmit_collection(&some, "QuantTables", &coll, kq_param_collection_array) == 0,
                  c.quant_written);
        EXPECT_EQ(some.procs->begin_xmit_collection(&some, "HuffTables", &coll, kq_param_collection_array) == 0,
                  c.huff_written);
        kq_c_param_list_release(&some);

        kq_c_param_list every;
        kq_c_param_list_write(&every, env.mem());
        EXPECT_EQ(s_DCTE_get_params(&every, a, true), 0);
        kq_c_param_list_read(&every);
        // The second encoder is configured purely from what the first one reported, so a setting
        // lost or altered by the writer shows up as a difference between the two.
        stream_DCT_state* b = make(&every);
        const jpeg_compress_struct& ca = a->compress->cinfo;
        const jpeg_compress_struct& cb = b->compress->cinfo;
        ASSERT_EQ(ca.num_components, cb.num_components);
        for (int i = 0; i < ca.num_components; ++i) {
            // Tables are looked up through each component's own number, because the two encoders
            // may keep equal tables in different slots. What counts is the table a component is
            // coded with.
            const JQUANT_TBL* qa = ca.quant_tbl_ptrs[ca.comp_info[i].quant_tbl_no];
            const JQUANT_TBL* qb = cb.quant_tbl_ptrs[cb.comp_info[i].quant_tbl_no];
            EXPECT_EQ(std::memcmp(qa->quantval, qb->quantval, sizeof qa->quantval), 0) << i;
            for (const bool ac : {false, true}) {
                const JHUFF_TBL* ha =
                    ac ? ca.ac_huff_tbl_ptrs[ca.comp_info[i].ac_tbl_no] : ca.dc_huff_tbl_ptrs[ca.comp_info[i].dc_tbl_no];
                const JHUFF_TBL* hb =
                    ac ? cb.ac_huff_tbl_ptrs[cb.comp_info[i].ac_tbl_no] : cb.dc_huff_tbl_ptrs[cb.comp_info[i].dc_tbl_no];
                // bits[0] is unused in libjpeg; the counts for lengths 1 to 16 start at bits[1].
                EXPECT_EQ(std::memcmp(ha->bits + 1, hb->bits + 1, 16), 0) << i << ac;
                EXPECT_EQ(std::memcmp(ha->huffval, hb->huffval, 256), 0) << i << ac;
            }
        }
        // Equal factors together with equal tables show that the factor is not applied twice. If
        // tables already scaled by 0.25 were scaled again on reading, the comparison above would
        // fail.
        EXPECT_EQ(b->q_factor, a->q_factor);
        kq_c_param_list_release(&every);
        release(b);
        release(a);
    }
}

TEST_F(DctParams, WriterReportsWhatWasRead) {
    params p(env.mem());
    p.i("Columns", 20).i("Rows", 10).i("Colors", 3).i("Resync", 4).f("QFactor", 0.5f).s("HSamples", {2, 1, 1});
    auto* ss = static_cast<stream_DCT_state*>(s_alloc_state(env.mem(), &st_DCT_state, "test dct"));
    s_init_state(ss, &s_DCTE_template, env.mem());
    s_DCTE_set_defaults(ss);
    ASSERT_EQ(s_DCTE_alloc_glue(ss), 0);
    ASSERT_EQ(s_DCTE_put_params(p.read(), ss), 0);
    kq_c_param_list out;
    kq_c_param_list_write(&out, env.mem());
    EXPECT_EQ(s_DCTE_get_params(&out, ss, false), 0);
    kq_c_param_list_read(&out);
    int v = 0;
    EXPECT_EQ(param_read_int(&out, "Columns", &v), 0);
    EXPECT_EQ(v, 20);
    EXPECT_EQ(param_read_int(&out, "Resync", &v), 0);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(param_read_int(&out, "ColorTransform", &v), 0);
    // The list did not set ColorTransform, so 1 is what the encoder settled on for three colours.
    // The writer reports the resolved value, not the -1 of an unspecified one.
    EXPECT_EQ(v, 1);
    kq_param_string h{};
    // Present although not all keys were asked for, because one sampling factor is 2; with factors
    // of 1 throughout it would be left out.
    EXPECT_EQ(param_read_string(&out, "HSamples", &h), 0);
    EXPECT_EQ(bytes(h.data, h.data + h.size), (bytes{2, 1, 1}));
    kq_c_param_list_release(&out);
    release(ss);
}

}  // namespace
}  // namespace corvane
