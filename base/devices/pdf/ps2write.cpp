// The "ps2write" device: the PDF writer producing PostScript level 2.  The
// same numbered objects are written, with hexadecimal strings, behind a
// prolog of procedure sets meant to read and execute them on a printer.
//
// Two forms.  With ProduceDSC (the default) nothing is written while the
// document grows; at close the DSC header and prolog come first, then the
// objects written aside (resources, each between %%BeginResource and
// %%EndResource), then one %%Page section per page holding its dictionary
// and its content, and the DSC trailer; there is no cross-reference table.
// Without ProduceDSC and with an OPDFReadProcsetPath the prolog is written
// when the document begins and the body follows as in a PDF file, its
// cross-reference offsets counted from the end of the prolog.
//
// The procedure sets live in the read-only file system under procsets/:
// the two Macintosh encodings and the glyph-name list are written there by
// the build (tools/ps2write_procsets.cpp).  The reader program's slot,
// procsets/opdfread.ps, is empty unless a file of that name is packed: the
// reader itself is not part of this program.
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_device.h"
#include "base/devices/pdf/pdf_xmp.h"
#include "base/param/param_print.h"
#include "base/stream/file_stream.h"
#include "base/stream/filter_ascii.h"
#include "base/stream/filter_lzw.h"
#include "base/stream/stream.h"
#include "base/stream/stream_print.h"

namespace corvane {

namespace {

kx_device_pdf make_ps2write() {
    kx_device_pdf d = pdf_make_prototype();
    d.name = "ps2write";
    d.ps2write_mode = 1;
    d.ForOPDFRead = 1;
    // What put_params makes of ForOPDFRead, so that the device is right
    // before any parameter is put.
    d.CompatibilityLevel = 1.2;
    d.kx_device_psdf::CompatibilityLevel = 1.2f;
    d.language_version = psdf_version_level2;
    d.cff_fonts_allowed = 0;
    d.resources_first = 1;
    d.widths_honoured = 0;
    d.stroke_colour_separate = 0;
    d.MaxInlineImageSize = INT64_MAX;
    return d;
}

struct procset_file {
    const char* name;
    bool optional;      // the reader's slot: nothing when the file is absent
    bool glyph_list;    // only with glyph lists
};

// In the order they are written.
constexpr procset_file procset_files[] = {
    {"%rom%procsets/opdfread.ps", true, false},
    {"%rom%procsets/kq_mro_e.ps", false, false},
    {"%rom%procsets/kq_agl.ps", false, true},
    {"%rom%procsets/kq_mgl_e.ps", false, true},
};

void put_text(stream* s, const char* text) { stream_puts(s, text); }

// The page size in points, rounded.
void page_size_points(const kx_device_pdf* pdev, int* w, int* h) {
    *w = static_cast<int>(pdev->width * 72.0 / pdev->HWResolution[0] + 0.5);
    *h = static_cast<int>(pdev->height * 72.0 / pdev->HWResolution[1] + 0.5);
}

// Writes `lead` and the procedure sets.  With compression the decoding line
// comes first and the rest goes through an LZW and then an ASCII85 encoder
// pushed on a copy of the output stream.  With keep (and compression) the
// filtered stream stays open and is returned in *pkept; otherwise the
// filters are closed: -12 when that fails.
int write_procsets(kx_device_pdf* pdev, bool compress, bool keep, const char* lead,
                   stream** pkept) {
    stream* out = pdev->output_stream;
    stream* s = out;
    kq_memory_t* mem = pdev->output_memory;
    int code = 0;
    if (compress) {
        put_text(s, "currentfile /ASCII85Decode filter /LZWDecode filter cvx exec\n");
        code = encode(&s, &s_A85E_template, mem);
        if (code >= 0) code = encode(&s, &s_LZWE_template, mem);
    }
    if (code >= 0) {
        put_text(s, lead);
        code = copy_procsets(s, &pdev->OPDFReadProcsetPath, pdev->HaveTrueTypes != 0, pdev->memory);
    }
    if (compress && keep && code >= 0) {
        *pkept = s;
        return 0;
    }
    bool failed = false;
    while (s != out) {
        if (pdf_close_top_filter(&s) < 0) failed = true;
    }
    if (code < 0) return code;
    if (failed) return_error(kq_error_ioerror);
    return 0;
}

}  // namespace

const kx_device_pdf kq_ps2write_device = make_ps2write();

int copy_procsets(stream* s, const kq_param_string* /*path*/, bool glyph_lists, kq_memory_t* mem) {
    std::uint8_t buf[512];
    for (const procset_file& f : procset_files) {
        if (f.glyph_list && !glyph_lists) continue;
        stream* in = sfopen(f.name, "rb", mem);
        if (!in) {
            if (f.optional) continue;
            return_error(kq_error_ioerror);
        }
        std::size_t n;
        while ((n = sfread(buf, 1, sizeof buf, in)) > 0) {
            std::uint32_t written = 0;
            sputs(s, buf, static_cast<std::uint32_t>(n), &written);
        }
        const bool bad = sferror(in) != 0;
        sfclose(in);
        if (bad) return_error(kq_error_ioerror);
    }
    return 0;
}

int ps2write_open_document(kx_device_pdf* pdev) {
    stream* s = pdev->output_stream;
    char line[100];
    int w, h;
    page_size_points(pdev, &w, &h);
    put_text(s, "%!\r");
    std::snprintf(line, sizeof line, "%%%%BoundingBox: 0 0 %d %d\n", w, h);
    put_text(s, line);
    const bool compress = pdev->params.CompressPages || pdev->CompressEntireFile;
    stream* kept = nullptr;
    const int code = write_procsets(pdev, compress, pdev->CompressEntireFile != 0,
                                    "/DSC_OPDFREAD false def\n", &kept);
    if (code < 0) return code;
    // The rest of the document through the prolog's filters.
    if (kept) pdev->output_stream = kept;
    s = pdev->output_stream;
    if (pdev->SetPageSize) put_text(s, "/SetPageSize true def\n");
    if (pdev->RotatePages) put_text(s, "/RotatePages true def\n");
    if (pdev->FitPages) put_text(s, "/FitPages true def\n");
    if (pdev->CenterPages) put_text(s, "/CenterPages true def\n");
    pdev->procset_length = pdf_stell(pdev);
    return 0;
}

int ps2write_dsc_header(kx_device_pdf* pdev, int pages) {
    if (!pdev->ForOPDFRead) return 0;
    stream* s = pdev->output_stream;
    char line[300];
    int w, h;
    page_size_points(pdev, &w, &h);
    put_text(s, "%!PS-Adobe-3.0\n");
    std::snprintf(line, sizeof line, "%%%%BoundingBox: 0 0 %d %d\n", w, h);
    put_text(s, line);
    std::snprintf(line, sizeof line, "%%%%Creator: %s %ld (%s)\n", kq_product, kq_revision_number(),
                  pdev->name);
    put_text(s, line);
    put_text(s, "%%LanguageLevel: 2\n");
    char date[41];
    const int n = pdf_get_docinfo_item(pdev, "/CreationDate", date, 40);
    date[n > 0 ? n : 0] = 0;
    // The value comes from the job (a pdfmark may set it): a line end or
    // another control byte in it would end the comment and put the rest
    // into the program.
    for (int i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(date[i]) < 0x20 || date[i] == 0x7F) date[i] = ' ';
    }
    std::snprintf(line, sizeof line, "%%%%CreationDate: %s\n", date);
    put_text(s, line);
    std::snprintf(line, sizeof line, "%%%%Pages: %d\n", pages);
    put_text(s, line);
    put_text(s, "%%EndComments\n");
    put_text(s, "%%BeginProlog\n");
    stream* kept = nullptr;
    const int code = write_procsets(pdev, pdev->params.CompressPages != 0, false,
                                    "/DSC_OPDFREAD true def\n/SetPageSize true def\n", &kept);
    if (code < 0) return code;
    put_text(s, "\n");
    pdev->procset_length = pdf_stell(pdev);
    return 0;
}

int ps2write_write_pages(kx_device_pdf* pdev) {
    stream* s = pdev->output_stream;
    char line[100];
    int code = 0;
    put_text(s, "%%EndProlog\n");
    if (pdev->resources_first) pdf_reverse_resource_chain(pdev, rt_page);
    int n = 0;
    for (int chain = 0; chain < NUM_RESOURCE_CHAINS && code >= 0; ++chain) {
        for (pdf_resource_t* pres = pdev->resources[rt_page][chain]; pres; pres = pres->next) {
            cos_object_t* pco = pres->object;
            if (!pco || pco->written_flag) continue;
            ++n;
            if (pdf_page_id(pdev, n) == 0) {
                code = kq_note_error(kq_error_vmerror);
                break;
            }
            const pdf_page_t* page = &pdev->pages[n - 1];
            std::snprintf(line, sizeof line, "%%%%Page: %d %d\n", n, n);
            put_text(s, line);
            std::snprintf(line, sizeof line, "%%%%PageBoundingBox: 0 0 %d %d\n",
                          static_cast<int>(page->MediaBox.x), static_cast<int>(page->MediaBox.y));
            put_text(s, line);
            put_text(s, "%%BeginPageSetup\n");
            put_text(s, "/pagesave save def\n");
            int c = pdf_write_page(pdev, n);
            if (c < 0 && code >= 0) code = c;
            put_text(s, "%%EndPageSetup\n");
            pprintld1(s, "%ld 0 obj\n", static_cast<long>(pco->object_number));
            c = cos_write(pco, pdev, pco->object_number);
            if (c < 0 && code >= 0) code = c;
            put_text(s, "endobj\n");
            pco->written_flag = 1;
            put_text(s, "pagesave restore\n%%PageTrailer\n");
        }
    }
    pdf_free_resource_objects(pdev, rt_page);
    put_text(s, "%%Trailer\n");
    put_text(s, "%%EOF\n");
    return code;
}

}  // namespace corvane
