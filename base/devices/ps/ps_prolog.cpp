// The text of a PostScript writer file: header comments, the prolog with
// its procset (the short operators the page content uses, chosen by
// LanguageLevel), page headers and trailers, the document trailer and the
// bounding box, whether known at the start, written at the end or patched
// into a placeholder.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/devices/ps/pswrite.h"
#include "base/platform/kp_unix.h"
#include "base/stream/stream_print.h"

namespace corvane {

// ---- Line arrays ---------------------------------------------------------------------

const char* const psw_ps_header[] = {
    "%!PS-Adobe-3.0",
    "%%Pages: (atend)",
    nullptr,
};

// Unlike the PostScript header there is no %%Pages line here; for that one, the "(atend)" is
// answered by the count psw_end_file writes in the trailer.
const char* const psw_eps_header[] = {
    "%!PS-Adobe-3.0 EPSF-3.0",
    nullptr,
};

// %%EndComments closes the header, so psw_begin_file_header must have written its bounding box,
// creator, date and level comments before it prints these lines.
const char* const psw_begin_prolog[] = {
    "%%EndComments",
    "%%BeginProlog",
    "% This notice covers everything from here up to %%EndProlog:",
    nullptr,
};

// "end def" completes the "/name 80 dict dup begin" that psw_begin_file_header leaves open.
// pagesave is defined after that, outside the procset dictionary, so that "store" in the page
// setup updates this outer definition. Otherwise the value would go into the procset dictionary,
// which the page trailer has already popped with "end end" when it looks pagesave up.
const char* const psw_end_prolog[] = {
    "end def",
    "%%EndResource",
    "/pagesave null def",
    "%%EndProlog",
    nullptr,
};

// PageSize and setpagesize: the page size through a procedure named after
// the size, setpagedevice or setpage, whichever exists.
const char* const psw_ps_procset[] = {
    "/PageSize 2 array def/setpagesize{ PageSize aload pop 3 index eq exch",
    "4 index eq and{ pop pop pop}{ PageSize dup  1",
    "5 -1 roll put 0 4 -1 roll put dup null eq {false} {dup where} ifelse{ exch get exec}",
    "{ pop/setpagedevice where",
    "{ pop 1 dict dup /PageSize PageSize put setpagedevice}",
    "{ /setpage where{ pop PageSize aload pop pageparams 3 {exch pop} repeat",
    "setpage}if}ifelse}ifelse}ifelse} bind def",
    nullptr,
};

// The operators of the page content: colours, line state, paths, painting,
// clipping, gsave / grestore and the image machinery.
const char* const psw_procset[] = {
    "/!{bind def}bind def/#{load def}!/N/counttomark #",
    "/rG{3{3 -1 roll 255 div}repeat setrgbcolor}!/G{255 div setgray}!/K{0 G}!",
    "/r6{dup 3 -1 roll rG}!/r5{dup 3 1 roll rG}!/r3{dup rG}!",
    "/w/setlinewidth #/J/setlinecap #",
    "/j/setlinejoin #/M/setmiterlimit #/d/setdash #/i/setflat #",
    "/m/moveto #/l/lineto #/c/rcurveto #",
    "/p{N 2 idiv{N -2 roll rlineto}repeat}!",
    "/P{N 0 gt{N -2 roll moveto p}if}!",
    "/h{p closepath}!/H{P closepath}!",
    "/lx{0 rlineto}!/ly{0 exch rlineto}!/v{0 0 6 2 roll c}!/y{2 copy c}!",
    "/re{4 -2 roll m exch dup lx exch ly neg lx h}!",
    "/^{3 index neg 3 index neg}!",
    "/f{P fill}!/f*{P eofill}!/s{H stroke}!/S{P stroke}!",
    "/q/gsave #/Q/grestore #/rf{re fill}!",
    "/Y{P clip newpath}!/Y*{P eoclip newpath}!/rY{re Y}!",
    "/|={pop exch 4 1 roll 1 array astore cvx 3 array astore cvx exch 1 index def exec}!",
    "/|{exch string readstring |=}!",
    "/+{dup type/nametype eq{2 index 7 add -3 bitshift 2 index mul}if}!",
    "/@/currentfile #/${+ @ |}!",
    "/B{{2 copy string{readstring pop}aload pop 4 array astore cvx",
    "3 1 roll}repeat pop pop true}!",
    "/Ix{[1 0 0 1 11 -2 roll exch neg exch neg]exch}!",
    "/,{true exch Ix imagemask}!/If{false exch Ix imagemask}!/I{exch Ix image}!",
    nullptr,
};

// Hexadecimal data for level 1.
const char* const psw_1_x_procset[] = {
    "/|X{exch string readhexstring |=}!/$X{+ @ |X}!",
    "/@X{{currentfile ( ) readhexstring pop}}!",
    nullptr,
};

// Colour bitmaps.
const char* const psw_1_5_procset[] = {
    "/Ic{exch Ix false 3 colorimage}!",
    nullptr,
};

// Level 2: CCITT fax and ASCII85 data forms, Indexed images.
const char* const psw_2_procset[] = {
    "/F{/Columns counttomark 3 add -2 roll/Rows exch/K -1/BlackIs1 true>>",
    "/CCITTFaxDecode filter}!/FX{<</EndOfBlock false F}!",
    "/X{/ASCII85Decode filter}!/@X{@ X}!/&2{2 index 2 index}!",
    "/@F{@ &2<<F}!/@C{@X &2 FX}!",
    "/$X{+ @X |}!/&4{4 index 4 index}!/$F{+ @ &4<<F |}!/$C{+ @X &4 FX |}!",
    "/IC{3 1 roll 10 dict begin 1{/ImageType/Interpolate/Decode/DataSource",
    "/ImageMatrix/BitsPerComponent/Height/Width}{exch def}forall",
    "currentdict end image}!",
    "/~{@ read {pop} if}!",
    nullptr,
};

// Holds just the terminator, so psw_print_lines writes nothing for it.
const char* const psw_1_procset[] = {
    nullptr,
};

namespace {

// The product's notice in the prolog.
constexpr const char* psw_notice = "Copyright (C) 2026 The Corvane developers.  All rights reserved.";

// The name carries its slash because it is written as a PostScript literal, which setpagesize
// looks up with "where" and executes if it is defined.
struct psw_page_size_entry {
    const char* name;
    int width, height;
};
// Standard sizes in points, the first within 5 points of the page wins.
constexpr psw_page_size_entry psw_sizes[] = {
    {"/11x17", 792, 1224},
    {"/a3", 842, 1191},
    {"/a4", 595, 842},
    {"/b5", 501, 709},
    {"/ledger", 1224, 792},
    {"/legal", 612, 1008},
    {"/letter", 612, 792},
};

// The error flag of a FILE stays set until it is cleared, so one check after a run of unchecked
// writes also reports a failure in an earlier one.
int psw_file_status(std::FILE* f) { return std::ferror(f) ? kq_error_ioerror : 0; }

int psw_puts(std::FILE* f, const char* text) {
    std::fputs(text, f);
    return psw_file_status(f);
}

// The output can be positioned: a regular file whose position is known.
bool psw_is_regular_file(std::FILE* f) {
    struct stat st {};
    // A pipe or terminal fails the S_ISREG test; such output cannot be patched later and gets its
    // bounding box in the trailer.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return std::ftell(f) >= 0;
}

// The two bounding-box lines as text; false when they do not fit `size`.
bool psw_format_bbox(char* buf, std::size_t size, const kq_rect* pbbox) {
    // The corners are rounded outwards so that the integer box encloses the real one: 10.2 20.7
    // 99.1 200 becomes 10 20 100 200. The second line keeps the fractions.
    const int n = std::snprintf(
        buf, size, "%%%%BoundingBox: %d %d %d %d\n%%%%HiResBoundingBox: %f %f %f %f\n",
        static_cast<int>(std::floor(pbbox->p.x)), static_cast<int>(std::floor(pbbox->p.y)),
        static_cast<int>(std::ceil(pbbox->q.x)), static_cast<int>(std::ceil(pbbox->q.y)),
        pbbox->p.x, pbbox->p.y, pbbox->q.x, pbbox->q.y);
    // snprintf returns the length the full text needs, without the terminating null, so a result
    // equal to `size` already means the text was cut.
    return n > 0 && static_cast<std::size_t>(n) < size;
}

// Two placeholder lines: "%" and 63 dots each.
constexpr int psw_placeholder_line = 65;
// 130 bytes, newlines included; psw_end_file compares the real lines with this size before it
// overwrites the placeholder.
constexpr int psw_placeholder_size = 2 * psw_placeholder_line;

// A clock in the settings takes precedence over the system time, which lets a caller fix the
// creation date. The result is used as a time_t.
std::int64_t psw_now(const psw_doc_settings* pdpc) {
    if (pdpc->clock) return pdpc->clock();
    long t[2];
    kp_get_realtime(t);
    return t[0];
}

}  // namespace

// ---- Helpers ------------------------------------------------------------------------------

int psw_print_lines(std::FILE* f, const char* const lines[]) {
    // Each array must end with a null pointer, since no length is passed.
    for (int i = 0; lines[i]; ++i) {
        std::fputs(lines[i], f);
        std::fputc('\n', f);
    }
    return psw_file_status(f);
}

namespace {

// The name is built from the device name, the level's whole part and first decimal, and ProcSet:
// level 1.5 gives "_1_5_", level 2 gives "_2_0_". The prolog defines the dictionary under this
// name and every page header opens it by the same name, so none of these inputs may change between
// the file header and the last page.
void psw_procset_name(char* buf, std::size_t size, const kx_device* dev,
                      const psw_doc_settings* pdpc) {
    const double level = pdpc->LanguageLevel;
    std::snprintf(buf, size, "KQ_%s_%d_%d_%d", dev->name, static_cast<int>(level),
                  static_cast<int>(10 * level + 0.5) % 10, pdpc->ProcSet);
}

}  // namespace

// The page header goes through a stream, so this variant takes its result from end_status, where
// -2 is reported as an I/O error.
int psw_put_procset_name(stream* s, const kx_device* dev, const psw_doc_settings* pdpc) {
    char name[128];
    psw_procset_name(name, sizeof name, dev, pdpc);
    pputs_short(s, name);
    return s->end_status == -2 ? kq_error_ioerror : 0;
}

int psw_print_procset_name(std::FILE* f, const kx_device* dev, const psw_doc_settings* pdpc) {
    char name[128];
    psw_procset_name(name, sizeof name, dev, pdpc);
    return psw_puts(f, name);
}

// Text longer than the buffer gives a limitcheck and nothing is written, so no partial comment
// reaches the file.
int psw_print_bbox(std::FILE* f, const kq_rect* pbbox) {
    char buf[512];
    if (!psw_format_bbox(buf, sizeof buf, pbbox)) return_error(kq_error_limitcheck);
    return psw_puts(f, buf);
}

void psw_page_size(const kx_device* dev, int* pwidth, int* pheight) {
    *pwidth = static_cast<int>(dev->width * 72.0 / dev->HWResolution[0] + 0.5);
    *pheight = static_cast<int>(dev->height * 72.0 / dev->HWResolution[1] + 0.5);
}

// A page of 597 by 840 is still "/a4", while a landscape letter page of 792 by 612 matches no
// entry. The fallback is the PostScript object null, without a slash: setpagesize tests for it and
// goes straight to setpagedevice or setpage.
const char* psw_page_size_name(int width, int height) {
    for (const psw_page_size_entry& e : psw_sizes) {
        if (std::abs(width - e.width) <= 5 && std::abs(height - e.height) <= 5) return e.name;
    }
    return "null";
}

// The date is in the local time zone. tm_year counts from 1900 and tm_mon from 0, hence the
// additions.
void psw_format_creation_date(char buf[64], std::int64_t t64) {
    const std::time_t t = static_cast<std::time_t>(t64);
    std::tm local{};
    localtime_r(&t, &local);
    std::snprintf(buf, 64, "%d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// ---- The file header and prolog ----------------------------------------------------------

int psw_begin_file_header(std::FILE* f, const kx_device* dev, const kq_rect* pbbox,
                          psw_doc_settings* pdpc, bool ascii) {
    // On return the procset dictionary is still open, so operator lines printed next are defined
    // inside it; psw_end_file_header must follow to close it.
    psw_print_lines(f, pdpc->ProduceEPS ? psw_eps_header : psw_ps_header);
    if (pbbox) {
        int code = psw_print_bbox(f, pbbox);
        if (code < 0) return code;
        // bbox_position tells psw_end_file what is left to do: 0 means the box is already written,
        // -1 that it belongs in the trailer, and a positive value is the file offset of the
        // placeholder.
        pdpc->bbox_position = 0;
    } else {
        // A regular file gets placeholders, overwritten at the end; anything
        // else (a pipe, a terminal, a file whose position is unknown) has the
        // box at the trailer.
        const std::int64_t pos = psw_is_regular_file(f) ? std::ftell(f) : -1;
        // Offset 0 cannot be used for a placeholder because 0 already means "box written", so it
        // is treated like an unknown position.
        if (pos <= 0) {
            std::fputs("%%BoundingBox: (atend)\n%%HiResBoundingBox: (atend)\n", f);
            pdpc->bbox_position = -1;
        } else {
            // The offset was taken before the placeholder is written, so it points at the first
            // "%".
            pdpc->bbox_position = pos;
            for (int line = 0; line < 2; ++line) {
                std::fputc('%', f);
                // The line length less the "%" and the newline leaves 63 dots.
                for (int i = 0; i < psw_placeholder_line - 2; ++i) std::fputc('.', f);
                std::fputc('\n', f);
            }
        }
    }
    char buf[256];
    std::snprintf(buf, sizeof buf, "%%%%Creator: %s %ld (%s)\n", kq_product,
                  kq_revision_number(), dev->name);
    std::fputs(buf, f);
    char date[64];
    psw_format_creation_date(date, psw_now(pdpc));
    std::fprintf(f, "%%%%CreationDate: %s\n", date);
    if (ascii) std::fputs("%%DocumentData: Clean7Bit\n", f);
    const float level = pdpc->LanguageLevel;
    // Level 1 gets neither comment. The equality test for 1.5 is reliable because 1.5 has an exact
    // float representation.
    if (level >= 2) {
        std::fprintf(f, "%%%%LanguageLevel: %d\n", static_cast<int>(level));
    } else if (level == 1.5f) {
        std::fputs("%%Extensions: CMYK\n", f);
    }
    psw_print_lines(f, psw_begin_prolog);
    std::fprintf(f, "%% %s\n", psw_notice);
    // This line is completed by the next writes: the name, then ProcSet as a version in
    // thousandths (1500 would print as 1.500) and a revision of 0.
    std::fputs("%%BeginResource: procset ", f);
    psw_print_procset_name(f, dev, pdpc);
    std::snprintf(buf, sizeof buf, " %5.3f %d\n", pdpc->ProcSet / 1000.0, 0);
    std::fputs(buf, f);
    std::fputc('/', f);
    psw_print_procset_name(f, dev, pdpc);
    // "dup" keeps one copy of the dictionary on the operand stack for the final "def", while
    // "begin" makes it current for the definitions that follow.
    std::fputs(" 80 dict dup begin\n", f);
    psw_print_lines(f, psw_ps_procset);
    return psw_file_status(f);
}

int psw_end_file_header(std::FILE* f) {
    psw_print_lines(f, psw_end_prolog);
    // Flushing first lets an error that appears when the buffer is written out show up in the
    // status below.
    std::fflush(f);
    return psw_file_status(f);
}

// ---- Pages -----------------------------------------------------------------------------------

int psw_write_page_header(stream* s, const kx_device* dev, const psw_doc_settings* pdpc,
                          bool do_scale, long page_ord, int dictsize) {
    int width, height;
    psw_page_size(dev, &width, &height);
    // The label follows the device's page count, while the ordinal comes from the caller; the two
    // can differ.
    pprintld2(s, "%%%%Page: %ld %ld\n", static_cast<long>(dev->PageCount + 1), page_ord);
    if (!pdpc->ProduceEPS) pprintld2(s, "%%%%PageBoundingBox: 0 0 %ld %ld\n", width, height);
    pputs_short(s, "%%BeginPageSetup\n");
    // Opens the first of two dictionaries; the "dict begin" after the save opens the second. The
    // "end end" in psw_write_page_trailer relies on exactly this pair.
    psw_put_procset_name(s, dev, pdpc);
    pputs_short(s, " begin\n");
    if (!pdpc->ProduceEPS) {
        pprintd2(s, "%d %d ", width, height);
        pprints1(s, "%s setpagesize\n", psw_page_size_name(width, height));
    }
    // The save comes after setpagesize, so the restore at the page end does not undo the page
    // size.
    pprintd1(s, "/pagesave save store %d dict begin\n", dictsize);
    if (do_scale) {
        // Makes one unit of the page content one device pixel: at 600 dpi both factors are 0.12.
        pprintg2(s, "%g %g scale\n", 72.0 / dev->HWResolution[0], 72.0 / dev->HWResolution[1]);
    }
    // The mark lets the trailer's cleartomark discard whatever the page content left on the
    // operand stack.
    pputs_short(s, "%%EndPageSetup\ngsave mark\n");
    return s->end_status == -2 ? kq_error_ioerror : 0;
}

int psw_write_page_trailer(std::FILE* f, int num_copies, int flush) {
    // The order matters: the stack is cleared and both dictionaries are popped before the restore,
    // which fails if either still holds composite objects newer than the save.
    std::fputs("cleartomark end end pagesave restore\n", f);
    // Set after the restore, which would otherwise undo it, and before showpage, which reads it.
    if (num_copies != 1) std::fprintf(f, "userdict /#copies %d put\n", num_copies);
    std::fprintf(f, " %s\n%%%%PageTrailer\n", flush ? "showpage" : "copypage");
    std::fflush(f);
    return psw_file_status(f);
}

// ---- The trailer ---------------------------------------------------------------------------

int psw_end_file(std::FILE* f, const kx_device* dev, const psw_doc_settings* pdpc,
                 const kq_rect* pbbox, long page_count) {
    // Page content still buffered in a stream must have reached the file before this point, or it
    // would land after the trailer.
    std::fprintf(f, "%%%%Trailer\n%%%%Pages: %ld\n", page_count);
    int code = 0;
    // A file without pages gets no box here, and any placeholder stays as the two comment lines of
    // dots. Otherwise, unless the box was written in the header, `pbbox` must not be null.
    if (page_count > 0 && pdpc->bbox_position != 0) {
        char lines[512];
        if (pdpc->bbox_position == -1) {
            code = psw_print_bbox(f, pbbox);
        } else {
            kq_rect box = *pbbox;
            // An all-zero box is taken as no box at all and replaced by the full page, from 0 0 to
            // its size in points.
            if (box.p.x == 0 && box.p.y == 0 && box.q.x == 0 && box.q.y == 0) {
                int width, height;
                psw_page_size(dev, &width, &height);
                box.q.x = width;
                box.q.y = height;
            }
            // The lines and the "%" that turns the rest of the placeholder
            // into a comment must fit the placeholder; when they do not, or
            // the file cannot be positioned, the box goes here instead.
            std::fflush(f);
            // Remembers the end of the trailer so far, where writing must resume after the patch.
            const long save = std::ftell(f);
            const bool fits = psw_format_bbox(lines, sizeof lines, &box) &&
                              std::strlen(lines) + 1 <= static_cast<std::size_t>(psw_placeholder_size);
            if (fits && save >= 0 && std::fseek(f, static_cast<long>(pdpc->bbox_position), SEEK_SET) == 0) {
                // A box of 0 0 612 792 takes 87 bytes for both lines; with the "%" that makes 88
                // of 130, and the remaining 41 dots and newline become the tail of that comment.
                std::fputs(lines, f);
                std::fputc('%', f);
                std::fflush(f);
                // Without this return, %%EOF would overwrite header text.
                if (std::fseek(f, save, SEEK_SET) != 0) code = kq_note_error(kq_error_ioerror);
            } else {
                code = psw_print_bbox(f, &box);
            }
        }
    }
    if (!pdpc->ProduceEPS) std::fputs("%%EOF\n", f);
    std::fflush(f);
    // A failure with the box takes precedence over the file status, but the rest of the trailer
    // has still been written and flushed.
    if (code < 0) return code;
    return psw_file_status(f);
}

}  // namespace corvane
