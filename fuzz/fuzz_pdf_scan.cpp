// pdfmark operand scanning in a real "pdfwrite" document: the input's text
// is read token by token and value by value, then every "{Name}" in it is
// rewritten into a reference, making forward references, page references
// and namespace names as it goes; the document is closed so that every
// name is written (undefined ones as null objects), and, when asked, with
// the text as its title so that the XMP packet decodes it.
//
// Findings besides the sanitizers and the heap checks: a token outside the
// text or a scan that does not advance, a rewritten operand longer than a
// small multiple of its input, and a failure where a rewrite must succeed.
//
// Input: flags byte (bit 0: push a namespace first, bit 1: define "{D}" as
// a dictionary, bit 2: rewrite twice, bit 3: draw a page so page names
// resolve past page 1, bit 4: the text is also the title), then the
// operand text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_named.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/stream/iodev.h"
#include "fuzz/fuzz_support.h"

using namespace corvane;
using namespace corvane::fuzz;

namespace {

void scan_all(const std::uint8_t* text, std::size_t size, bool composite) {
    const std::uint8_t* p = text;
    const std::uint8_t* const end = text + size;
    while (p < end) {
        const std::uint8_t* before = p;
        const std::uint8_t* tok = nullptr;
        const int code = composite ? pdf_scan_token_composite(&p, end, &tok) : pdf_scan_token(&p, end, &tok);
        if (p < before || p > end) fuzz_fail("pdf_scan", "the position left the text");
        if (code == 0) {
            if (p != end) fuzz_fail("pdf_scan", "end of text reported before the end");
            break;
        }
        if (code < 0) {
            if (code != kq_error_rangecheck) fuzz_fail("pdf_scan", "a failure other than -15");
            if (p == end) break;
            ++p;   // past the malformed byte, as the name search does
            continue;
        }
        if (code != 1 || tok < before || tok >= p) fuzz_fail("pdf_scan", "a token outside what was scanned");
    }
}

void rewrite(kx_device_pdf* pdev, const std::uint8_t* text, std::size_t size) {
    const kq_param_string from{text, static_cast<std::uint32_t>(size), 0};
    kq_param_string to{};
    const int code = pdf_replace_names(pdev, &from, &to);
    if (code < 0) fuzz_fail("pdf_scan", "pdf_replace_names failed: " + std::to_string(code));
    // Each name is at least "{}" and becomes " %ld 0 R " with a small number.
    if (to.size > 8 * size + 32) fuzz_fail("pdf_scan", "rewritten operand too long");
    if (to.data != from.data) {
        kq_free_string(pdev->output_memory, const_cast<std::uint8_t*>(to.data), to.size, "pdf_replace_names");
    } else if (to.size != from.size) {
        fuzz_fail("pdf_scan", "an unchanged operand changed its length");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > (std::size_t{1} << 16)) return 0;
    {
        fuzz_env env;
        const std::uint8_t flags = data[0];
        const std::uint8_t* text = data + 1;
        const std::size_t n = size - 1;
        scan_all(text, n, false);
        scan_all(text, n, true);
        if (kq_iodev_init(env.mem()) < 0) fuzz_fail("pdf_scan", "no I/O devices");
        kx_device* d = nullptr;
        if (kq_copydevice(&d, &kq_pdfwrite_device, env.mem()) < 0) fuzz_fail("pdf_scan", "no device");
        auto* pdev = static_cast<kx_device_pdf*>(d);
        std::snprintf(pdev->output_file_name, sizeof pdev->output_file_name, "%s", "/dev/null");
        if (kq_opendevice(d) < 0) fuzz_fail("pdf_scan", "the writer did not open");
        if (flags & 8) {
            if (pdf_open_page(pdev, PDF_IN_STREAM) < 0) fuzz_fail("pdf_scan", "no page");
            if (pdev->procs.output_page(pdev, 1, 0) < 0) fuzz_fail("pdf_scan", "page not written");
        }
        if (flags & 1) {
            if (pdf_push_namespace(pdev) < 0) fuzz_fail("pdf_scan", "push failed");
        }
        if (flags & 2) {
            static const std::uint8_t dname[] = "{D}";
            const kq_param_string name{dname, 3, 1};
            cos_dict_t* pcd = nullptr;
            if (pdf_make_named_dict(pdev, &name, &pcd, true) < 0) fuzz_fail("pdf_scan", "{D} not made");
        }
        rewrite(pdev, text, n);
        if (flags & 4) rewrite(pdev, text, n);
        if (flags & 16) {
            // The text as the document's title: the close decodes it into
            // the XMP packet (or refuses it with -15).
            pdev->ParseDSCCommentsForDocInfo = 1;
            if (cos_dict_put_c_key_string(pdev->Info, "/Title", text, static_cast<std::uint32_t>(n)) < 0)
                fuzz_fail("pdf_scan", "title not stored");
        }
        kq_closedevice(pdev);
        rc_decrement(pdev, "fuzz pdf_scan");
        kq_iodev_finit(env.mem());
        env.finish("pdf_scan");
    }
    return 0;
}
