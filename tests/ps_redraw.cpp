/*
 * Interprets PostScript text token by token and paints its pages with cairo, writing each finished
 * page as a raw PPM. The prolog is scanned for the names it defines, not executed; a built-in
 * implementation of each supported operator acts on an operand stack. Every page then runs as a
 * loop of scanning a token and executing it, between setting up a white surface and saving it.
 * Scanner and image data readers share one position in the text, so image bytes are read at the
 * moment an operator consumes them. Unexpected input throws, and the entry points at the end turn
 * that into a message in the result.
 */
#include "ps_redraw.h"

#include <cairo.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <variant>

#include "base/stream/filter_fax.h"
#include "base/stream/stream.h"

namespace corvane_tests {

namespace {

using corvane::kq_memory_t;

// Thrown for input the reader does not accept. ps_redraw_text reports its text unchanged, while
// other standard exceptions get a prefix there.
struct psr_fail : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where the samples of an image come from.
enum class psr_src_kind {
    bytes,      // already read (a cached bitmap)
    hex,        // hexadecimal digits from the file, exactly as many as needed
    a85,        // ASCII85 from the file up to "~>"
    a85_fax,    // CCITT fax (K -1, black is 1, no end of block) under ASCII85
    raw,        // binary bytes from the file
    raw_fax,    // CCITT fax (K -1, black is 1, end of block) in binary bytes
    plane,      // one plane's procedure made by "B" over another source
};

// Describes where samples will come from. Apart from the `bytes` kind it holds no data: take()
// reads them later, from wherever the scan position then stands.
struct psr_source {
    psr_src_kind kind = psr_src_kind::bytes;
    std::string bytes;
    int columns = 0, rows = 0;   // for fax
    // For a plane: the shared source, bytes per row and which of how many planes.
    std::shared_ptr<psr_source> under;
    // planar_colorimage compares these with the image's own geometry before reading anything.
    int row_bytes = 0, plane = 0, planes = 0;
};

struct psr_mark {};
// A literal name, and also the placeholder pushed for objects that are not modelled, such as
// dictionaries, save objects and null.
struct psr_name {
    std::string text;
};
using psr_array = std::vector<double>;
struct psr_cached {   // {w h {bytes}} made by the cache operators
    double w = 0, h = 0;
    std::string bytes;
};
// [/Indexed /DeviceRGB hival <table>]
struct psr_indexed {
    // Also the table's stride: entry i starts at byte i * comps.
    int comps = 0;   // of the base space: 1 gray, 3 RGB
    // The largest valid index, not the entry count. An RGB space with hival 3 needs 4 * 3 = 12
    // table bytes.
    int hival = 0;
    std::string table;
};
using psr_value = std::variant<double, bool, psr_mark, psr_name, psr_array, std::shared_ptr<psr_source>,
                               std::string, psr_indexed>;

// Reads one text and draws its pages. The text is held by reference, so it must outlive the
// reader.
class psr_reader {
public:
    psr_reader(kq_memory_t* mem, const std::string& text, double dpi, const std::string& stem)
        : mem_(mem), t_(text), dpi_(dpi), stem_(stem) {}
    // The pointers are still set here if an exception ended a page early; end_page() clears them
    // after a normal page.
    ~psr_reader() {
        if (cr_) cairo_destroy(cr_);
        if (surf_) cairo_surface_destroy(surf_);
    }
    // A copy would destroy the same cairo objects a second time.
    psr_reader(const psr_reader&) = delete;
    psr_reader& operator=(const psr_reader&) = delete;

    void run(ps_redraw_result* res) {
        res_ = res;
        read_prolog();
        for (;;) {
            // The colon keeps "%%Pages:" and "%%PageBoundingBox:" from matching. Searching on from
            // pos_ also skips whatever lies between the end of one page and the start of the next.
            const std::size_t page = t_.find("\n%%Page:", pos_);
            if (page == std::string::npos) break;
            // Steps over the newline, so the position is at the page comment itself, which token()
            // skips.
            pos_ = page + 1;
            read_page();
        }
        if (res_->pages.empty()) throw psr_fail("no page in the file");
    }

private:
    kq_memory_t* mem_;
    const std::string& t_;
    double dpi_;
    std::string stem_;
    ps_redraw_result* res_ = nullptr;
    // Scan position shared by token() and the data readers; each leaves it just past what it
    // consumed.
    std::size_t pos_ = 0;
    bool hex_level1_ = false;            // "@X" reads hexadecimal (level 1)
    std::set<std::string> prolog_ops_;   // every name the prolog defines
    // Operand stack, top at the back, emptied at the start of each page.
    std::vector<psr_value> st_;
    // Set by token() when it passes the comment, used up and reset to npos by take(). While it is
    // npos, binary data are refused.
    std::size_t data_end_ = std::string::npos;   // end of the last %%BeginData section
    // The back is the current space, and null means no Indexed space is set. It grows and shrinks
    // together with cairo's saved states.
    std::vector<std::shared_ptr<psr_indexed>> space_;   // colour space per saved state
    // Not cleared between pages, so a bitmap defined on one page can be drawn on a later one.
    std::map<std::string, psr_cached> cache_;
    cairo_surface_t* surf_ = nullptr;
    // Null whenever no page is open, which is what need_page() tests.
    cairo_t* cr_ = nullptr;
    int page_w_ = 0, page_h_ = 0;
    int depth_ = 0;                   // graphics states saved
    // Holds the depth from before the save's own gsave, so restore unwinds that one as well.
    std::vector<int> save_depth_;     // depth at each "save"
    double bx_ = 0, by_ = 0;   // origin of the drawn area in points

    // ---- the prolog ---------------------------------------------------------------------

    void read_prolog() {
        // The comment must stand alone on a line ended by a bare newline; a carriage return there
        // makes the search fail.
        const std::size_t end = t_.find("\n%%EndProlog\n");
        if (end == std::string::npos) throw psr_fail("no %%EndProlog");
        const std::string prolog = t_.substr(0, end);
        res_->eps = t_.compare(0, 23, "%!PS-Adobe-3.0 EPSF-3.0") == 0;
        // Names defined as "/name{...}" or "/name/other #".
        for (std::size_t i = prolog.find('/'); i != std::string::npos; i = prolog.find('/', i + 1)) {
            std::size_t j = i + 1;
            while (j < prolog.size() && !std::strchr(" \t\r\n/{}[]()<>%", prolog[j])) ++j;
            // Skips an empty name, as from the first slash of "//x", and a name that runs into the
            // end of the prolog.
            if (j == i + 1 || j >= prolog.size()) continue;
            // For "/a/b #" the name "a" is taken because a slash follows it; the scan then reaches
            // "/b", which is followed by a space and is not recorded.
            const std::string name = prolog.substr(i + 1, j - i - 1);
            // "/name{...}", "/name/other #", and the procset's own dictionary.
            if (prolog[j] == '{' || prolog[j] == '/' || prolog.compare(j, 9, " 80 dict ") == 0)
                prolog_ops_.insert(name);
        }
        // Compares the exact definition text, as "@X" has the same name in both forms. The answer
        // decides whether file_source() picks hexadecimal or ASCII85.
        hex_level1_ = prolog.find("/@X{{currentfile ( ) readhexstring pop}}!") != std::string::npos;
        if (res_->eps) {
            // In an EPS file this one box serves as the page size in begin_page(). All four
            // integers must parse, so a box given as "(atend)" is refused.
            const std::size_t b = t_.find("%%BoundingBox:");
            if (b == std::string::npos ||
                std::sscanf(t_.c_str() + b, "%%%%BoundingBox: %d %d %d %d", &res_->bbox[0], &res_->bbox[1],
                            &res_->bbox[2], &res_->bbox[3]) != 4)
                throw psr_fail("EPS file without a %%BoundingBox");
        }
        pos_ = end;
    }

    // ---- scanning -------------------------------------------------------------------------

    static bool is_delim(char c) { return std::strchr("()<>[]{}/%", c) != nullptr; }
    static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f'; }

    // Next token, or "" at the end of the text; comments skipped.
    std::string token() {
        // Loops because several comments and runs of white space can come before a token.
        for (;;) {
            while (pos_ < t_.size() && is_space(t_[pos_])) ++pos_;
            if (pos_ >= t_.size()) return "";
            if (t_[pos_] == '%') {
                const std::size_t nl = t_.find('\n', pos_);
                const std::size_t next = nl == std::string::npos ? t_.size() : nl + 1;
                // Binary data are counted from the line after this comment.
                long length = -1;
                if (t_.compare(pos_, 13, "%%BeginData: ") == 0 &&
                    std::sscanf(t_.c_str() + pos_ + 13, "%ld", &length) == 1 && length >= 0) {
                    // The count starts on the line after the comment, so it includes the operator
                    // that introduces the data. With that line at offset 100 and a length of 26,
                    // the section ends at 126.
                    data_end_ = next + static_cast<std::size_t>(length);
                    if (data_end_ > t_.size()) throw psr_fail("%%BeginData longer than the file");
                }
                pos_ = next;
                continue;
            }
            break;
        }
        const char c = t_[pos_];
        if (c == '[' || c == ']' || c == '{' || c == '}') {
            ++pos_;
            return std::string(1, c);
        }
        // The string is returned with its angle brackets, and exec() and read_array() recognise it
        // by the first one.
        if (c == '<') {
            const std::size_t e = t_.find('>', pos_);
            if (e == std::string::npos) throw psr_fail("unterminated hexadecimal string");
            std::string tok = t_.substr(pos_, e + 1 - pos_);
            pos_ = e + 1;
            return tok;
        }
        // Starting one past the first character makes a token at least one character long and
        // keeps the slash in "/name", although a slash ends any token before it.
        std::size_t j = pos_ + 1;
        while (j < t_.size() && !is_space(t_[j]) && !is_delim(t_[j])) ++j;
        std::string tok = t_.substr(pos_, j - pos_);
        // Exactly one white-space character is swallowed below, not a run of them: binary data may
        // start right after it, and their first bytes can look like spaces or newlines.
        pos_ = j;
        // The one white-space character after a token belongs to it.
        if (pos_ < t_.size() && is_space(t_[pos_])) ++pos_;
        return tok;
    }

    // Accepts a token only if strtod consumes all of it. The first-character test keeps out words
    // strtod also understands, such as "inf" and "nan". `v` may be written even when the result is
    // false.
    static bool number(const std::string& tok, double* v) {
        if (tok.empty()) return false;
        char* end = nullptr;
        *v = std::strtod(tok.c_str(), &end);
        return end == tok.c_str() + tok.size() &&
               (std::isdigit(static_cast<unsigned char>(tok[0])) || tok[0] == '-' || tok[0] == '.');
    }

    // ---- the operand stack ----------------------------------------------------------------

    psr_value pop() {
        // Throwing here spares the operators their own depth checks when they pop.
        if (st_.empty()) throw psr_fail("stack underflow");
        psr_value v = std::move(st_.back());
        st_.pop_back();
        return v;
    }
    // Operands come off last first, so callers read "x y w h" as h, w, y, x. They do so in one
    // declaration, whose initialisers run left to right; arguments of a function call have no such
    // order.
    double num() {
        psr_value v = pop();
        if (!std::holds_alternative<double>(v)) throw psr_fail("number expected");
        return std::get<double>(v);
    }
    bool boolean() {
        psr_value v = pop();
        if (!std::holds_alternative<bool>(v)) throw psr_fail("boolean expected");
        return std::get<bool>(v);
    }
    std::shared_ptr<psr_source> source() {
        psr_value v = pop();
        if (!std::holds_alternative<std::shared_ptr<psr_source>>(v)) throw psr_fail("data source expected");
        return std::get<std::shared_ptr<psr_source>>(v);
    }
    // A matrix is an ordinary number array of length six, so a dash array of another length is
    // refused here.
    psr_array matrix() {
        psr_value v = pop();
        if (!std::holds_alternative<psr_array>(v) || std::get<psr_array>(v).size() != 6)
            throw psr_fail("matrix expected");
        return std::get<psr_array>(v);
    }
    // Numbers above the topmost mark (counttomark).
    std::size_t to_mark() const {
        // Walks down from the top and leaves the stack alone. With mark 3 4 on the stack, the mark
        // is at index 0 of 3 values, giving 3 - 1 - 0 = 2.
        for (std::size_t i = st_.size(); i-- > 0;) {
            if (std::holds_alternative<psr_mark>(st_[i])) return st_.size() - 1 - i;
        }
        throw psr_fail("no mark");
    }
    void push(psr_value v) { st_.push_back(std::move(v)); }

    // ---- data read from the file ----------------------------------------------------------

    std::string read_a85() {
        std::string out;
        // Collects five base-85 digits, most significant first; n counts those collected so far.
        std::uint32_t group = 0;
        int n = 0;
        for (;;) {
            if (pos_ >= t_.size()) throw psr_fail("ASCII85 data without its end");
            const char c = t_[pos_++];
            if (is_space(c)) continue;
            if (c == '~') {
                if (pos_ >= t_.size() || t_[pos_] != '>') throw psr_fail("bad ASCII85 end");
                ++pos_;
                break;
            }
            // 'z' stands for four zero bytes, at a group boundary only. Inside a group it falls
            // through to the range check and is refused, since it lies above 'u'.
            if (c == 'z' && n == 0) {
                out.append(4, '\0');
                continue;
            }
            if (c < '!' || c > 'u') throw psr_fail("bad ASCII85 character");
            group = group * 85 + static_cast<std::uint32_t>(c - '!');
            if (++n == 5) {
                // Four bytes per full group, high byte first.
                for (int k = 3; k >= 0; --k) out += static_cast<char>((group >> (8 * k)) & 0xff);
                group = 0;
                n = 0;
            }
        }
        // One leftover digit cannot carry a whole byte, so the data must have been damaged.
        if (n == 1) throw psr_fail("bad ASCII85 group");
        if (n > 1) {
            // A final group of n digits yields n - 1 bytes. Padding with the highest digit, 84,
            // makes up for the low part the encoder dropped: "5l" has digits 20 and 75 and decodes
            // to 65, the letter A, where padding with zeros would give 64.
            for (int k = n; k < 5; ++k) group = group * 85 + 84;
            for (int k = 0; k < n - 1; ++k) out += static_cast<char>((group >> (8 * (3 - k))) & 0xff);
        }
        return out;
    }

    // Hexadecimal data carry no end marker that is looked for here, so the caller's count decides
    // where reading stops. The position is left right after the last digit, and a count of 0
    // consumes nothing.
    std::string read_hex(std::size_t count) {
        std::string out;
        // The pending high digit, or -1 while none is held. White space may fall between the two
        // digits of a byte.
        int hi = -1;
        while (out.size() < count) {
            if (pos_ >= t_.size()) throw psr_fail("hexadecimal data cut short");
            const char c = t_[pos_++];
            if (is_space(c)) continue;
            int v;
            if (c >= '0' && c <= '9') {
                v = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                v = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                v = c - 'A' + 10;
            } else {
                throw psr_fail("bad hexadecimal digit");
            }
            if (hi < 0) {
                hi = v;
            } else {
                out += static_cast<char>(hi * 16 + v);
                hi = -1;
            }
        }
        return out;
    }

    std::string fax_decode(const std::string& coded, int columns, int rows = 0, bool eob = false) {
        using namespace corvane;
        // Lives on this stack frame and feeds the filter stream, so it has to exist until that
        // stream is closed below.
        stream src;
        s_init(&src, mem_);
        sread_string(&src, reinterpret_cast<const std::uint8_t*>(coded.data()),
                     static_cast<std::uint32_t>(coded.size()));
        auto* ds = static_cast<stream_CFD_state*>(s_alloc_state(mem_, &st_CFD_state, "ps_redraw fax"));
        if (!ds) throw psr_fail("no memory for the fax decoder");
        s_init_state(ds, &s_CFD_template, mem_);
        // Defaults go in first; calling this after the assignments below would overwrite them.
        s_CFD_set_defaults(ds);
        // A negative K selects pure two-dimensional (Group 4) coding.
        ds->params.K = -1;
        ds->params.Columns = columns;
        ds->params.BlackIs1 = 1;
        ds->params.EndOfBlock = eob ? 1 : 0;
        ds->params.Rows = rows;
        stream* s = s_alloc(mem_, "ps_redraw fax stream");
        auto* buf = static_cast<std::uint8_t*>(kq_alloc_bytes(mem_, 512, "ps_redraw fax buffer"));
        if (!s || !buf || s_init_read_filter(s, ds, buf, 512, &src) < 0) throw psr_fail("fax decoder set-up failed");
        std::string got;
        std::uint8_t chunk[4096];
        for (;;) {
            std::uint32_t n = 0;
            const int code = sgets(s, chunk, sizeof chunk, &n);
            // Appended before the code is looked at, because the last bytes can arrive together
            // with an end or error code.
            got.append(reinterpret_cast<const char*>(chunk), n);
            // A decoding error ends the loop just as the end of the data does. take() notices the
            // loss if fewer bytes than needed came out.
            if (n == 0 || code < 0) break;
        }
        // Closed while its buffer and `src` still exist, then freed.
        sclose(s);
        kq_free_object(mem_, s, "ps_redraw fax stream");
        kq_free_object(mem_, buf, "ps_redraw fax buffer");
        return got;
    }

    // `count` bytes from a source.
    std::string take(psr_source& src, std::size_t count) {
        // `count` is the size after decoding. Hexadecimal uses it to know when to stop and raw
        // data to check the section; the other forms are read whole and measured afterwards.
        std::string data;
        switch (src.kind) {
            case psr_src_kind::bytes: data = src.bytes; break;
            case psr_src_kind::hex: data = read_hex(count); break;
            case psr_src_kind::a85: data = read_a85(); break;
            case psr_src_kind::a85_fax: data = fax_decode(read_a85(), src.columns); break;
            case psr_src_kind::raw:
                // Binary data fill their %%BeginData section exactly.
                if (data_end_ == std::string::npos) throw psr_fail("binary data without %%BeginData");
                // If a section starts at 100 with "image\n" and 20 data bytes, its length is 26
                // and it ends at 126; the position after the token is 106, and 106 + 20 matches. A
                // mismatch means the count or the operator's geometry is wrong. The std::min in
                // the message stops the unsigned difference from wrapping.
                if (pos_ + count != data_end_)
                    throw psr_fail("binary data of " + std::to_string(count) + " bytes in a %%BeginData section of " +
                                   std::to_string(data_end_ - std::min(pos_, data_end_)));
                data = t_.substr(pos_, count);
                pos_ = data_end_;
                // Each section serves one read; further binary data need their own %%BeginData.
                data_end_ = std::string::npos;
                break;
            case psr_src_kind::raw_fax:
                // The fax data run to the end of their section.
                if (data_end_ == std::string::npos || data_end_ < pos_)
                    throw psr_fail("binary fax data without %%BeginData");
                // The coded length is taken from the section, as `count` describes the decoded
                // bitmap.
                data = fax_decode(t_.substr(pos_, data_end_ - pos_), src.columns, src.rows, true);
                pos_ = data_end_;
                data_end_ = std::string::npos;
                break;
            // planar_colorimage() hands over the shared source instead, so a plane gets here when
            // another operator is given one.
            case psr_src_kind::plane:
                throw psr_fail("a plane procedure of B used outside a planar colorimage");
        }
        if (data.size() < count) throw psr_fail("image data short: " + std::to_string(data.size()) + " of " +
                                                std::to_string(count) + " bytes");
        // Drops surplus decoded bytes, so callers get exactly the size their row arithmetic
        // assumes.
        data.resize(count);
        return data;
    }

    // Makes the description and leaves the scan position alone; the data follow the operator that
    // will use the source. w and h matter to the fax forms, whose decoder needs the row length.
    std::shared_ptr<psr_source> file_source(const std::string& form, double w, double h) {
        auto s = std::make_shared<psr_source>();
        if (form == "@") {
            s->kind = psr_src_kind::raw;
        } else if (form == "@X") {
            s->kind = hex_level1_ ? psr_src_kind::hex : psr_src_kind::a85;
        } else if (form == "@C" || form == "@F") {
            s->kind = form == "@C" ? psr_src_kind::a85_fax : psr_src_kind::raw_fax;
            s->columns = static_cast<int>(w);
            s->rows = static_cast<int>(h);
        } else {
            throw psr_fail("data form " + form + " is not read by this reader");
        }
        return s;
    }

    // ---- drawing ----------------------------------------------------------------------------

    void begin_page() {
        int llx = 0, lly = 0, urx = 0, ury = 0;
        if (res_->eps) {
            llx = res_->bbox[0];
            lly = res_->bbox[1];
            urx = res_->bbox[2];
            ury = res_->bbox[3];
        } else {
            const std::size_t b = t_.find("%%PageBoundingBox:", pos_);
            if (b == std::string::npos ||
                std::sscanf(t_.c_str() + b, "%%%%PageBoundingBox: %d %d %d %d", &llx, &lly, &urx, &ury) != 4)
                throw psr_fail("page without %%PageBoundingBox");
        }
        bx_ = llx;
        by_ = lly;
        // Points to pixels, rounded to the nearest: a box 612 by 792 points at 300 dpi gives 2550
        // by 3300.
        page_w_ = static_cast<int>(std::lround((urx - llx) * dpi_ / 72.0));
        page_h_ = static_cast<int>(std::lround((ury - lly) * dpi_ / 72.0));
        if (page_w_ <= 0 || page_h_ <= 0) throw psr_fail("empty page box");
        surf_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, page_w_, page_h_);
        cr_ = cairo_create(surf_);
        // Without antialiasing an edge pixel is either painted or left alone, never blended.
        cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
        cairo_set_source_rgb(cr_, 1, 1, 1);
        cairo_paint(cr_);
        cairo_set_source_rgb(cr_, 0, 0, 0);
        // The last of these three transforms acts first on a point: move the box corner to the
        // origin, scale to pixels with y flipped, then shift down by the page height. At 300 dpi
        // with box 0 0 612 792, the point 72 72 lands at x = 300, y = 3300 - 300 = 3000.
        cairo_translate(cr_, 0, page_h_);
        cairo_scale(cr_, dpi_ / 72.0, -dpi_ / 72.0);
        cairo_translate(cr_, -bx_, -by_);
        // PostScript starts with a line width of 1, whereas cairo's default is 2.
        cairo_set_line_width(cr_, 1);
        cairo_set_miter_limit(cr_, 10);
        // One entry for the unsaved state, so that space_.back() is valid from the start.
        space_.assign(1, nullptr);
        // Forgets a section announced on an earlier page and never read.
        data_end_ = std::string::npos;
    }

    void end_page() {
        if (!cr_) throw psr_fail("page end without a page");
        // Needed before reading the pixels directly, so that pending drawing has reached them.
        cairo_surface_flush(surf_);
        // Pages are numbered from 1 in the order they are finished, whatever number their page
        // comment gives.
        const std::string name = stem_ + "-" + std::to_string(res_->pages.size() + 1) + ".ppm";
        std::ofstream out(name, std::ios::binary);
        out << "P6\n" << page_w_ << " " << page_h_ << "\n255\n";
        const unsigned char* d = cairo_image_surface_get_data(surf_);
        // Cairo may pad its rows, so rows are stepped by the stride and not by four bytes times
        // the width.
        const int stride = cairo_image_surface_get_stride(surf_);
        std::string row(static_cast<std::size_t>(page_w_) * 3, '\0');
        for (int y = 0; y < page_h_; ++y) {
            const auto* px = reinterpret_cast<const std::uint32_t*>(d + static_cast<std::size_t>(y) * stride);
            for (int x = 0; x < page_w_; ++x) {
                // An RGB24 pixel is a 32-bit word in native byte order with red in bits 16 to 23,
                // so shifting works on either endianness where picking bytes would not.
                row[x * 3] = static_cast<char>((px[x] >> 16) & 0xff);
                row[x * 3 + 1] = static_cast<char>((px[x] >> 8) & 0xff);
                row[x * 3 + 2] = static_cast<char>(px[x] & 0xff);
            }
            out.write(row.data(), static_cast<std::streamsize>(row.size()));
        }
        // The stream keeps its failed state, so this one test covers opening the file and the
        // writes above.
        if (!out) throw psr_fail("cannot write " + name);
        res_->pages.push_back(name);
        cairo_destroy(cr_);
        cairo_surface_destroy(surf_);
        // Marks that no page is open, for need_page(), and keeps the destructor from freeing these
        // again.
        cr_ = nullptr;
        surf_ = nullptr;
    }

    // Cairo's state, depth_ and space_ have to move together; grestore() undoes all three.
    void gsave() {
        need_page();
        cairo_save(cr_);
        ++depth_;
        space_.push_back(space_.back());
    }
    // Does not check the depth itself; both callers in exec() compare depth_ first.
    void grestore() {
        cairo_restore(cr_);
        --depth_;
        space_.pop_back();
    }

    void need_page() const {
        if (!cr_) throw psr_fail("drawing outside a page");
    }

    // "p": the pairs above the mark as relative lines, oldest first.
    void op_p() {
        const std::size_t n = to_mark();
        if (n % 2) throw psr_fail("odd number of coordinates");
        const std::size_t base = st_.size() - n;
        for (std::size_t i = base; i < st_.size(); i += 2) {
            if (!std::holds_alternative<double>(st_[i]) || !std::holds_alternative<double>(st_[i + 1]))
                throw psr_fail("coordinate expected");
            // Cairo would put the context into an error state here, after which later drawing
            // silently does nothing.
            if (!cairo_has_current_point(cr_)) throw psr_fail("rlineto without a current point");
            cairo_rel_line_to(cr_, std::get<double>(st_[i]), std::get<double>(st_[i + 1]));
        }
        // Drops the coordinates but keeps the mark, so the next path operator can count up to it
        // again.
        st_.resize(base);
    }
    // "P": the first pair above the mark as moveto, the rest as "p".
    void op_P() {
        const std::size_t n = to_mark();
        // With nothing above the mark, the path already built by operators such as "m" and "l" is
        // used as it is. Painting operators rely on this.
        if (n == 0) return;
        if (n % 2) throw psr_fail("odd number of coordinates");
        const std::size_t base = st_.size() - n;
        if (!std::holds_alternative<double>(st_[base]) || !std::holds_alternative<double>(st_[base + 1]))
            throw psr_fail("coordinate expected");
        cairo_move_to(cr_, std::get<double>(st_[base]), std::get<double>(st_[base + 1]));
        st_.erase(st_.begin() + static_cast<std::ptrdiff_t>(base), st_.begin() + static_cast<std::ptrdiff_t>(base + 2));
        op_p();
    }
    // Three sides are drawn and closing the path adds the fourth. The op_p() between them appends
    // any pairs left above the mark, and throws if there is no mark at all.
    void op_re() {
        const double h = num(), w = num(), y = num(), x = num();
        cairo_move_to(cr_, x, y);
        cairo_rel_line_to(cr_, w, 0);
        cairo_rel_line_to(cr_, 0, h);
        cairo_rel_line_to(cr_, -w, 0);
        op_p();
        cairo_close_path(cr_);
    }
    // The fill rule stays in cairo's state, so it is set on every call. cairo_fill also clears the
    // path.
    void fill(bool eo) {
        cairo_set_fill_rule(cr_, eo ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
        cairo_fill(cr_);
    }
    // Cairo intersects the new clip with the one in force, so a clip can only shrink until a saved
    // state is restored.
    void clip(bool eo) {
        cairo_set_fill_rule(cr_, eo ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
        cairo_clip(cr_);
        cairo_new_path(cr_);
    }
    // Lines thinner than a pixel are drawn one pixel wide.
    void stroke() {
        double lw = cairo_get_line_width(cr_);
        // A horizontal and a vertical vector as long as the line width are taken to device space;
        // the shorter result is the pen's narrowest extent in pixels.
        double dx = lw, dy = 0, ex = 0, ey = lw;
        cairo_user_to_device_distance(cr_, &dx, &dy);
        cairo_user_to_device_distance(cr_, &ex, &ey);
        const double dev = std::min(std::hypot(dx, dy), std::hypot(ex, ey));
        // Keeps the widened line local, so the width set by "w" is back for the next stroke.
        cairo_save(cr_);
        if (dev < 1) {
            // One device pixel expressed in user units. At 300 dpi a width of 0.12 covers 0.5
            // pixel and is raised to 72 / 300 = 0.24; a width of 0 ends up the same.
            double ux = 1, uy = 0;
            cairo_device_to_user_distance(cr_, &ux, &uy);
            cairo_set_line_width(cr_, std::max(lw, std::hypot(ux, uy)));
        }
        cairo_stroke(cr_);
        cairo_restore(cr_);
        cairo_new_path(cr_);
    }
    // Operands run from 0 to 255, while cairo takes 0 to 1.
    void rgb(double r, double g, double b) { cairo_set_source_rgb(cr_, r / 255, g / 255, b / 255); }

    // An image of w x h samples placed by `m` (user space to image space):
    // a mask (painted where a sample equals `polarity`), gray or RGB samples
    // of bps bits, or indexes into `indexed`'s table.
    void draw_samples(int w, int h, const psr_array& m, const std::string& data, int bps, int comps,
                      bool mask, bool polarity, const psr_indexed* indexed = nullptr,
                      double decode_max = 0) {
        if (w <= 0 || h <= 0) throw psr_fail("empty image");
        if (bps != 1 && bps != 2 && bps != 4 && bps != 8)
            throw psr_fail("BitsPerComponent " + std::to_string(bps) + " is not read by this reader");
        // A mask needs coverage alone, one byte per pixel; the other images get a 32-bit word per
        // pixel.
        cairo_surface_t* img = cairo_image_surface_create(mask ? CAIRO_FORMAT_A8 : CAIRO_FORMAT_RGB24, w, h);
        unsigned char* d = cairo_image_surface_get_data(img);
        const int stride = cairo_image_surface_get_stride(img);
        // Source rows are padded to whole bytes: 10 one-bit samples take 2 bytes, and 5 RGB pixels
        // of 4 bits take (60 + 7) / 8 = 8. `data` must hold this many bytes for each of the h
        // rows, which take() assures for the callers.
        const std::size_t row_bytes = (static_cast<std::size_t>(w) * bps * comps + 7) / 8;
        const int top = (1 << bps) - 1;
        // k counts components, not pixels, so an RGB pixel x starts at k = 3x.
        auto sample = [&](int y, std::size_t k) -> int {   // k-th sample of row y, as read
            const unsigned char* r = reinterpret_cast<const unsigned char*>(data.data()) + row_bytes * y;
            const std::size_t bit = k * bps;
            // High bits come first. For 2-bit samples and k = 5, bit is 10, so byte 1 is shifted
            // right by 8 - 2 - 2 = 4. The depths allowed above never let a sample cross a byte
            // boundary.
            return (r[bit >> 3] >> (8 - bps - (bit & 7))) & top;
        };
        // Stretches a sample to 0..255 without rounding loss, as 255 is a multiple of 1, 3, 15 and
        // 255: a 4-bit 5 becomes 85.
        auto level = [&](int v) { return static_cast<std::uint32_t>(v * 255 / top); };
        for (int y = 0; y < h; ++y) {
            unsigned char* out = d + static_cast<std::size_t>(y) * stride;
            auto* px = reinterpret_cast<std::uint32_t*>(out);
            for (int x = 0; x < w; ++x) {
                if (mask) {
                    // 255 lets the current colour through and 0 keeps the page.
                    out[x] = (sample(y, x) != 0) == polarity ? 255 : 0;
                } else if (indexed) {
                    // Decode [0 decode_max]: the sample scaled to an index, rounded and clamped.
                    int i = static_cast<int>(std::lround(sample(y, x) * decode_max / top));
                    // Keeps the lookup inside the table, which read_array() has checked for hival
                    // + 1 entries.
                    i = std::clamp(i, 0, indexed->hival);
                    const auto* e = reinterpret_cast<const unsigned char*>(indexed->table.data()) +
                                    static_cast<std::size_t>(i) * indexed->comps;
                    // Multiplying by 0x010101 copies a gray level into all three channels, so 0x80
                    // becomes 0x808080.
                    px[x] = indexed->comps == 1 ? (std::uint32_t{e[0]} * 0x010101u)
                                                : (std::uint32_t{e[0]} << 16) | (std::uint32_t{e[1]} << 8) | e[2];
                } else if (comps == 1) {
                    px[x] = level(sample(y, x)) * 0x010101u;
                } else {
                    const std::size_t k = static_cast<std::size_t>(x) * 3;
                    px[x] = (level(sample(y, k)) << 16) | (level(sample(y, k + 1)) << 8) | level(sample(y, k + 2));
                }
            }
        }
        // Tells cairo that the pixels were changed behind its back.
        cairo_surface_mark_dirty(img);
        cairo_matrix_t im;
        cairo_matrix_init(&im, m[0], m[1], m[2], m[3], m[4], m[5]);
        // PostScript's image matrix leads from user space to samples, and cairo needs the way
        // back, hence the inversion.
        if (cairo_matrix_invert(&im) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(img);
            return;   // a singular image matrix paints nothing
        }
        cairo_save(cr_);
        cairo_transform(cr_, &im);
        // In sample coordinates the image covers 0 0 to w h, so this clip confines the painting
        // below to the image.
        cairo_rectangle(cr_, 0, 0, w, h);
        cairo_clip(cr_);
        cairo_pattern_t* pat = cairo_pattern_create_for_surface(img);
        // Takes the nearest sample's value unchanged; other filters could blend neighbouring
        // samples.
        cairo_pattern_set_filter(pat, CAIRO_FILTER_NEAREST);
        if (mask) {
            // Paints with the colour in force, which cairo_save carried over.
            cairo_mask(cr_, pat);
        } else {
            // Replaces the current colour, which the cairo_restore below brings back.
            cairo_set_source(cr_, pat);
            cairo_paint(cr_);
        }
        cairo_pattern_destroy(pat);
        cairo_restore(cr_);
        cairo_surface_destroy(img);
    }

    // The placed forms: x y w h <src> ... ; the image matrix puts the
    // samples at x, y in user space.
    void placed(int bps, int comps, bool mask, bool polarity, const std::shared_ptr<psr_source>& src) {
        // The caller's source() argument has already been popped, which leaves h on top.
        const double h = num(), w = num(), y = num(), x = num();
        const std::size_t row_bytes = (static_cast<std::size_t>(w) * bps * comps + 7) / 8;
        const std::string data = take(*src, row_bytes * static_cast<std::size_t>(h));
        // This matrix sends the user point x y to sample 0 0, so the first row lies at y and later
        // rows at growing y.
        draw_samples(static_cast<int>(w), static_cast<int>(h), {1, 0, 0, 1, -x, -y}, data, bps, comps, mask,
                     polarity);
    }

    // The standard image operators: w h bps|bool matrix src.
    void standard_image(bool mask, int comps) {
        const std::shared_ptr<psr_source> src = source();
        const psr_array m = matrix();
        int bps = 1;
        bool polarity = true;
        // A mask has its polarity in the operand slot where other images have the bit depth.
        if (mask) {
            polarity = boolean();
        } else {
            bps = static_cast<int>(num());
        }
        const double h = num(), w = num();
        const std::size_t row_bytes = (static_cast<std::size_t>(w) * bps * comps + 7) / 8;
        const std::string data = take(*src, row_bytes * static_cast<std::size_t>(h));
        draw_samples(static_cast<int>(w), static_cast<int>(h), m, data, bps, comps, mask, polarity);
    }

    // "B": src bytes-per-row n -> n procedures reading one plane's row each
    // from src, and true.  The procedures read with readstring, so src must
    // be a file (level 1's hexadecimal "@X" is a procedure, not a file).
    void op_B() {
        const int planes = static_cast<int>(num());
        const int row_bytes = static_cast<int>(num());
        const std::shared_ptr<psr_source> src = source();
        if (src->kind != psr_src_kind::raw && src->kind != psr_src_kind::a85)
            throw psr_fail("B reads its planes with readstring from a file, and its source is not one");
        if (planes < 1 || row_bytes < 1) throw psr_fail("B without planes");
        for (int i = 0; i < planes; ++i) {
            auto p = std::make_shared<psr_source>();
            p->kind = psr_src_kind::plane;
            // All planes share one source, and nothing is read from it yet.
            p->under = src;
            p->row_bytes = row_bytes;
            p->plane = i;
            p->planes = planes;
            push(p);
        }
        // Becomes colorimage's flag for several sources, which sends exec() to
        // planar_colorimage().
        push(true);
    }

    // w h bps matrix proc_1 .. proc_n true n colorimage, the procedures made
    // by one "B": the rows of each plane in turn, made chunky.
    void planar_colorimage(int comps) {
        std::vector<std::shared_ptr<psr_source>> procs(static_cast<std::size_t>(comps));
        // Filled from the end, because the last procedure is on top of the stack.
        for (int i = comps; i-- > 0;) procs[static_cast<std::size_t>(i)] = source();
        const psr_array m = matrix();
        const int bps = static_cast<int>(num());
        const double h = num(), w = num();
        const std::size_t plane_row = (static_cast<std::size_t>(w) * bps + 7) / 8;
        for (int i = 0; i < comps; ++i) {
            const psr_source& p = *procs[static_cast<std::size_t>(i)];
            // The data are read in one go as interleaved rows, which is right only if the
            // procedures are the complete set from one "B", in plane order.
            if (p.kind != psr_src_kind::plane || p.under != procs[0]->under || p.plane != i || p.planes != comps)
                throw psr_fail("planar colorimage whose procedures are not one B's, in order");
            if (static_cast<std::size_t>(p.row_bytes) != plane_row)
                throw psr_fail("B reads rows of " + std::to_string(p.row_bytes) + " bytes, the image has " +
                               std::to_string(plane_row));
        }
        const std::size_t rows = static_cast<std::size_t>(h);
        // Rows lie as plane 0, 1, 2 of row 0, then plane 0, 1, 2 of row 1. For 10 one-bit pixels
        // plane_row is 2, so row 1 of plane 2 starts at (1 * 3 + 2) * 2 = 10.
        const std::string planar = take(*procs[0]->under, plane_row * comps * rows);
        // Not three times plane_row in general: 10 one-bit RGB pixels pack into 30 bits, or 4
        // bytes, against 3 * 2 = 6 in planes.
        const std::size_t chunky_row = (static_cast<std::size_t>(w) * bps * comps + 7) / 8;
        // Must start as zeros, since samples are put in with OR.
        std::string chunky(chunky_row * rows, '\0');
        const unsigned top = (1u << bps) - 1;
        for (std::size_t y = 0; y < rows; ++y) {
            for (std::size_t x = 0; x < static_cast<std::size_t>(w); ++x) {
                for (int c = 0; c < comps; ++c) {
                    const std::size_t in_bit = x * bps;
                    const auto in = static_cast<unsigned char>(planar[(y * comps + c) * plane_row + (in_bit >> 3)]);
                    const unsigned v = (in >> (8 - bps - (in_bit & 7))) & top;
                    // Components of a pixel sit side by side. With 1 bit each, x = 2 and c = 1
                    // give bit 7, the lowest bit of byte 0.
                    const std::size_t out_bit = (x * comps + c) * bps;
                    char& out = chunky[y * chunky_row + (out_bit >> 3)];
                    out = static_cast<char>(static_cast<unsigned char>(out) | (v << (8 - bps - (out_bit & 7))));
                }
            }
        }
        draw_samples(static_cast<int>(w), static_cast<int>(h), m, chunky, bps, comps, false, false);
    }

    // "IC": w h bps matrix decode interpolate src, in the current Indexed space.
    void op_IC() {
        const std::shared_ptr<psr_source> src = source();
        boolean();   // Interpolate: nothing to do at the same resolution
        psr_value dv = pop();
        if (!std::holds_alternative<psr_array>(dv) || std::get<psr_array>(dv).size() != 2 ||
            std::get<psr_array>(dv)[0] != 0)
            throw psr_fail("IC needs a Decode [0 n]");
        // The upper end of Decode; draw_samples() scales samples by it to get table indexes.
        const double decode_max = std::get<psr_array>(dv)[1];
        const psr_array m = matrix();
        const int bps = static_cast<int>(num());
        const double h = num(), w = num();
        const std::shared_ptr<psr_indexed> space = space_.back();
        if (!space) throw psr_fail("IC without an Indexed colour space");
        const std::size_t row_bytes = (static_cast<std::size_t>(w) * bps + 7) / 8;
        const std::string data = take(*src, row_bytes * static_cast<std::size_t>(h));
        draw_samples(static_cast<int>(w), static_cast<int>(h), m, data, bps, 1, false, false, space.get(),
                     decode_max);
    }

    // The cache forms: x y w h /name [bytes] <form>: the bitmap is read now,
    // kept under the name and drawn by the operator that follows.  The byte
    // count is given for bitmaps deeper than 1 bit ("+" computes the rest).
    void cache_define(const std::string& form) {
        std::size_t size = 0;
        bool sized = false;
        // A number on top is the byte count; otherwise the name is already on top and the size
        // follows from w and h.
        if (!st_.empty() && std::holds_alternative<double>(st_.back())) {
            size = static_cast<std::size_t>(num());
            sized = true;
        }
        psr_value nv = pop();
        if (!std::holds_alternative<psr_name>(nv)) throw psr_fail(form + " without a cache name");
        const std::string name = std::get<psr_name>(nv).text;
        const double h = num(), w = num();
        // One bit per pixel with padded rows: 10 by 3 gives 2 * 3 = 6 bytes.
        if (!sized) size = ((static_cast<std::size_t>(w) + 7) >> 3) * static_cast<std::size_t>(h);
        std::shared_ptr<psr_source> src;
        if (form == "$X" || form == "$C" || form == "$F") {
            // "$X" is read just like "@X", and likewise for the other letters.
            src = file_source(std::string("@") + form[1], w, h);
        } else if (form == "$") {
            src = file_source("@", w, h);
        } else {
            throw psr_fail("data form " + form + " is not read by this reader");
        }
        psr_cached c{w, h, take(*src, size)};
        // A later definition under the same name replaces the earlier one.
        cache_[name] = c;
        push_cached(c);
    }
    // Leaves w h source on the stack above the x y pushed before, which is the order placed()
    // expects. The default kind `bytes` makes take() use the copy and leave the file position
    // alone.
    void push_cached(const psr_cached& c) {
        push(c.w);
        push(c.h);
        auto s = std::make_shared<psr_source>();
        s->bytes = c.bytes;
        push(s);
    }

    // ---- the page ---------------------------------------------------------------------------

    void read_page() {
        begin_page();
        depth_ = 0;
        save_depth_.clear();
        st_.clear();
        for (;;) {
            const std::string tok = token();
            // A page has to end with showpage or copypage, so running out of text is an error.
            if (tok.empty()) throw psr_fail("file ends inside a page");
            if (!exec(tok)) break;
        }
        end_page();
    }

    // "[...]": numbers (a matrix, a dash array, a Decode array), or the one
    // other array written, [/Indexed /DeviceGray|/DeviceRGB hival <table>].
    void read_array(char close) {
        std::vector<std::string> toks;
        for (;;) {
            const std::string tok = token();
            if (tok.empty()) throw psr_fail("unterminated array");
            if (tok[0] == close) break;
            toks.push_back(tok);
        }
        psr_array a;
        bool numbers = true;
        for (const std::string& tok : toks) {
            double v;
            if (!number(tok, &v)) {
                numbers = false;
                break;
            }
            a.push_back(v);
        }
        // An empty array also counts as numbers; "d" uses it to turn dashing off.
        if (numbers) {
            push(a);
            return;
        }
        double hival = -1;
        // At least one token is present here, as an empty list has returned above. The length test
        // comes first and guards the indexing that follows it.
        if (toks.size() != 4 || toks[0] != "/Indexed" || !number(toks[2], &hival) || toks[3][0] != '<')
            throw psr_fail("array [" + toks[0] + " ...] is not one pswrite writes");
        psr_indexed ix;
        // 0 marks an unsupported base, refused on the next line.
        ix.comps = toks[1] == "/DeviceGray" ? 1 : toks[1] == "/DeviceRGB" ? 3 : 0;
        if (!ix.comps) throw psr_fail("Indexed base " + toks[1] + " is not read by this reader");
        ix.hival = static_cast<int>(hival);
        if (ix.hival < 0 || ix.hival > 255) throw psr_fail("Indexed hival out of range");
        const std::string hex = toks[3].substr(1, toks[3].size() - 2);
        std::string digits;
        for (char c : hex) {
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                digits += c;
            } else if (!is_space(c)) {
                throw psr_fail("bad hexadecimal digit in a lookup table");
            }
        }
        // PostScript reads a missing last digit as 0, so <ABC> means the bytes AB and C0.
        if (digits.size() % 2) digits += '0';
        for (std::size_t i = 0; i < digits.size(); i += 2)
            ix.table += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
        // draw_samples() clamps the index to hival and does not look at the table's length, so a
        // short table must be stopped here.
        if (ix.table.size() < static_cast<std::size_t>(ix.hival + 1) * ix.comps)
            throw psr_fail("Indexed lookup table shorter than hival + 1 entries");
        push(ix);
    }

    // Runs one token; false at the end of the page.
    bool exec(const std::string& tok) {
        // The order of the tests is the lookup order: numbers and literals first, then the
        // standard operators, then the prolog's names, and last the cached bitmaps.
        double v;
        if (number(tok, &v)) {
            push(v);
            return true;
        }
        if (tok[0] == '/') {
            push(psr_name{tok.substr(1)});
            return true;
        }
        if (tok == "[") {
            read_array(']');
            return true;
        }
        if (tok[0] == '<') {
            push(tok);
            return true;
        }
        // Standard operators of the page set-up and trailer.
        if (tok == "true" || tok == "false") {
            push(tok == "true");
        } else if (tok == "null") {
            push(psr_name{"null"});
        } else if (tok.rfind("KQ_", 0) == 0) {
            // Stands for the procset's dictionary, which the following "begin" pops.
            if (!prolog_ops_.count(tok)) throw psr_fail("procset " + tok + " is not the prolog's");
            push(psr_name{tok});
        } else if (tok == "begin" || tok == "end") {
            // No dictionary stack is kept: "begin" discards its operand and "end" has nothing to
            // do.
            if (tok == "begin") pop();
        } else if (tok == "dict") {
            num();
            push(psr_name{"dict"});
        } else if (tok == "save") {
            // Recorded before gsave(). A save at depth 2 stores 2 and goes to 3; after two more
            // gsaves the depth is 5, and restore goes back to 2.
            save_depth_.push_back(depth_);
            gsave();
            push(psr_name{"save"});
        } else if (tok == "store") {
            pop();
            pop();
        } else if (tok == "restore") {
            pop();
            if (save_depth_.empty()) throw psr_fail("restore without save");
            while (depth_ > save_depth_.back()) grestore();
            save_depth_.pop_back();
        } else if (tok == "scale") {
            const double sy = num(), sx = num();
            cairo_scale(cr_, sx, sy);
        } else if (tok == "concat") {
            const psr_array m = matrix();
            cairo_matrix_t cm;
            cairo_matrix_init(&cm, m[0], m[1], m[2], m[3], m[4], m[5]);
            cairo_transform(cr_, &cm);
        } else if (tok == "gsave" || (tok == "q" && prolog_ops_.count("q"))) {
            gsave();
        } else if (tok == "grestore" || (tok == "Q" && prolog_ops_.count("Q"))) {
            // A grestore cannot undo the state made by the innermost save: after a save at depth 0
            // the depth is 1, and popping needs more than 1. Surplus grestores are ignored.
            if (depth_ > (save_depth_.empty() ? 0 : save_depth_.back() + 1)) grestore();
        } else if (tok == "mark") {
            push(psr_mark{});
        } else if (tok == "cleartomark") {
            // The mark goes too, hence the extra 1.
            const std::size_t n = to_mark();
            st_.resize(st_.size() - n - 1);
        } else if (tok == "pagesave") {
            push(psr_name{tok});
        } else if (tok == "userdict" || tok == "put") {
            if (tok == "put") {
                pop();
                pop();
                pop();
            } else {
                push(psr_name{"userdict"});
            }
        } else if (tok == "showpage" || tok == "copypage") {
            // Leftover operands show that some operator took fewer than it was given.
            if (!st_.empty()) throw psr_fail("operands left at the page end");
            return false;
        } else if (tok == "image") {
            standard_image(false, 1);
        } else if (tok == "imagemask") {
            standard_image(true, 1);
        } else if (tok == "colorimage") {
            const double ncomp = num();
            if (ncomp != 3) throw psr_fail("colorimage with other than 3 components");
            // True means one procedure per component, as pushed by "B"; false means a single
            // chunky source.
            if (boolean()) {
                planar_colorimage(3);
            } else {
                standard_image(false, 3);
            }
        } else if (tok == "setcolorspace") {
            psr_value v = pop();
            if (!std::holds_alternative<psr_indexed>(v)) throw psr_fail("setcolorspace of an unknown space");
            need_page();
            // Puts in a new object instead of changing the old one, which saved states may still
            // share.
            space_.back() = std::make_shared<psr_indexed>(std::get<psr_indexed>(v));
        } else if (prolog_ops_.count(tok)) {
            prolog_op(tok);
        } else if (cache_.count(tok)) {
            // Reached for names the prolog does not define, so a prolog operator wins over a
            // bitmap of the same name.
            push_cached(cache_[tok]);
        } else {
            throw psr_fail("operator \"" + tok + "\" is not one pswrite writes");
        }
        return true;
    }

    // The short operators of the prolog, as the prolog defines them.
    void prolog_op(const std::string& tok) {
        // Guards the cairo calls of all the operators below.
        need_page();
        if (tok == "setpagesize") {
            pop();
            num();
            num();
        } else if (tok == "G") {
            const double g = num();
            rgb(g, g, g);
        } else if (tok == "K") {
            rgb(0, 0, 0);
        } else if (tok == "rG") {
            const double b = num(), g = num(), r = num();
            rgb(r, g, b);
        } else if (tok == "r6") {   // a b: dup 3 -1 roll -> b b a
            const double b = num(), a = num();
            rgb(b, b, a);
        } else if (tok == "r5") {   // a b: dup 3 1 roll -> b a b
            const double b = num(), a = num();
            rgb(b, a, b);
        } else if (tok == "r3") {   // a b: dup -> a b b
            const double b = num(), a = num();
            rgb(a, b, b);
        } else if (tok == "w") {
            cairo_set_line_width(cr_, std::fabs(num()));
        } else if (tok == "J") {
            const int c = static_cast<int>(num());
            cairo_set_line_cap(cr_, c == 1 ? CAIRO_LINE_CAP_ROUND : c == 2 ? CAIRO_LINE_CAP_SQUARE : CAIRO_LINE_CAP_BUTT);
        } else if (tok == "j") {
            const int c = static_cast<int>(num());
            cairo_set_line_join(cr_, c == 1 ? CAIRO_LINE_JOIN_ROUND : c == 2 ? CAIRO_LINE_JOIN_BEVEL : CAIRO_LINE_JOIN_MITER);
        } else if (tok == "M") {
            cairo_set_miter_limit(cr_, num());
        } else if (tok == "d") {
            const double off = num();
            psr_value a = pop();
            if (!std::holds_alternative<psr_array>(a)) throw psr_fail("dash array expected");
            const psr_array& dashes = std::get<psr_array>(a);
            // Cairo copies the dashes, so the popped array may go away afterwards. Zero entries
            // give a solid line.
            cairo_set_dash(cr_, dashes.data(), static_cast<int>(dashes.size()), off);
        } else if (tok == "i") {
            // The operand is dropped without effect, but must still leave the stack.
            num();
        } else if (tok == "m") {
            const double y = num(), x = num();
            cairo_move_to(cr_, x, y);
        } else if (tok == "l") {
            const double y = num(), x = num();
            cairo_line_to(cr_, x, y);
        } else if (tok == "c" || tok == "v" || tok == "y") {
            double a[6];
            if (tok == "c") {
                // The topmost operand is the last coordinate, so the array is filled backwards.
                for (int k = 5; k >= 0; --k) a[k] = num();
            } else if (tok == "v") {   // a b c d -> 0 0 a b c d
                for (int k = 5; k >= 2; --k) a[k] = num();
                // The first control point coincides with the current point.
                a[0] = a[1] = 0;
            } else {                   // a b c d -> a b c d c d
                for (int k = 3; k >= 0; --k) a[k] = num();
                // The second control point coincides with the end point.
                a[4] = a[2];
                a[5] = a[3];
            }
            if (!cairo_has_current_point(cr_)) throw psr_fail("rcurveto without a current point");
            cairo_rel_curve_to(cr_, a[0], a[1], a[2], a[3], a[4], a[5]);
        } else if (tok == "p") {
            op_p();
        } else if (tok == "P") {
            op_P();
        } else if (tok == "h") {
            op_p();
            cairo_close_path(cr_);
        } else if (tok == "H") {
            op_P();
            cairo_close_path(cr_);
        } else if (tok == "lx") {
            cairo_rel_line_to(cr_, num(), 0);
        } else if (tok == "ly") {
            cairo_rel_line_to(cr_, 0, num());
        } else if (tok == "re") {
            op_re();
        } else if (tok == "^") {   // a b c d -> a b c d -a -b
            if (st_.size() < 4) throw psr_fail("stack underflow");
            const psr_value& a = st_[st_.size() - 4];
            const psr_value& b = st_[st_.size() - 3];
            if (!std::holds_alternative<double>(a) || !std::holds_alternative<double>(b))
                throw psr_fail("coordinate expected");
            // Both values are computed before the first push, since growing the stack may move its
            // elements and leave a and b dangling. For 10 0 0 5 this adds -10 0, the third side of
            // a parallelogram that closing the path completes.
            const double na = -std::get<double>(a), nb = -std::get<double>(b);
            push(na);
            push(nb);
        } else if (tok == "f" || tok == "f*") {
            op_P();
            fill(tok == "f*");
        } else if (tok == "S") {
            op_P();
            stroke();
        } else if (tok == "s") {
            op_P();
            cairo_close_path(cr_);
            stroke();
        } else if (tok == "rf") {
            op_re();
            fill(false);
        } else if (tok == "Y" || tok == "Y*") {
            op_P();
            clip(tok == "Y*");
        } else if (tok == "rY") {
            op_re();
            // op_re() has already emptied the stack down to the mark, so this finds nothing and
            // returns.
            op_P();
            clip(false);
        } else if (tok == "@X" || tok == "@C" || tok == "@F" || tok == "@") {
            double w = 0, h = 0;
            if (tok == "@C" || tok == "@F") {   // x y w h: the fax filter takes w and h
                if (st_.size() < 2 || !std::holds_alternative<double>(st_[st_.size() - 1]) ||
                    !std::holds_alternative<double>(st_[st_.size() - 2]))
                    throw psr_fail(tok + " without the bitmap's width and height");
                // Read in place and not popped, because the image operator that follows needs w
                // and h as well.
                h = std::get<double>(st_[st_.size() - 1]);
                w = std::get<double>(st_[st_.size() - 2]);
            }
            push(file_source(tok, w, h));
        } else if (tok == "$X" || tok == "$C" || tok == "$F" || tok == "$") {
            cache_define(tok);
        } else if (tok == "B") {
            op_B();
        } else if (tok == "IC") {
            op_IC();
        } else if (tok == ",") {   // x y w h src -> mask painted where 1
            // source() runs before placed() starts, so it takes the top operand and leaves x y w
            // h.
            placed(1, 1, true, true, source());
        } else if (tok == "If") {  // painted where 0
            placed(1, 1, true, false, source());
        } else if (tok == "I") {   // x y w h src bps
            const int bps = static_cast<int>(num());
            placed(bps, 1, false, false, source());
        } else if (tok == "Ic") {
            const int bps = static_cast<int>(num());
            placed(bps, 3, false, false, source());
        } else if (tok == "~") {
            // The scanner stops "~" before a '>', as that is a delimiter. This steps over the '>'
            // of a "~>" that read_hex() left unread.
            if (pos_ < t_.size()) ++pos_;
        } else {
            throw psr_fail("prolog operator \"" + tok + "\" is not read by this reader");
        }
    }
};

}  // namespace

// Turns exceptions into a message. Pages finished before a failure stay listed in the result, and
// `ok` is set only after the whole run has succeeded.
ps_redraw_result ps_redraw_text(kq_memory_t* mem, const std::string& text, double dpi,
                                const std::string& out_stem) {
    ps_redraw_result res;
    psr_reader reader(mem, text, dpi, out_stem);
    try {
        reader.run(&res);
        res.ok = true;
    } catch (const psr_fail& e) {
        res.message = e.what();
    } catch (const std::exception& e) {
        res.message = std::string("reader error: ") + e.what();
    }
    return res;
}

// Reads the file in binary, as %%BeginData lengths count exact bytes and newline translation would
// shift them.
ps_redraw_result ps_redraw_file(kq_memory_t* mem, const std::string& ps_path, double dpi,
                                const std::string& out_stem) {
    std::ifstream in(ps_path, std::ios::binary);
    if (!in) {
        ps_redraw_result res;
        res.message = "cannot read " + ps_path;
        return res;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    // The temporary string lives until this call returns, long enough for the reader that refers
    // to it.
    return ps_redraw_text(mem, ss.str(), dpi, out_stem);
}

}  // namespace corvane_tests
