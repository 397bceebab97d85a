// pdfmark requests in a real "pdfwrite" document: each line of the input is
// one request (operand strings, then the matrix, then the operator name)
// put through the "pdfmark" device parameter, with pages drawn between
// requests when asked; the document is then closed.
//
// Findings besides the sanitizers and the heap checks: in the replay
// programs every document whose close succeeded is checked with
// `qpdf --check` (when qpdf is installed) and must pass without warnings,
// whatever the requests were — refused requests must have stored nothing
// that breaks the file.
//
// Input: flags byte (bit 0: draw a page first, bit 1: PDF/A with the policy
// of bits 4-5, bit 2: finish a page after each request while no image is
// open, bit 3: every request gets the matrix "[10 0 0 10 0 0]" before its
// name instead of carrying its own), then requests separated by '\n', their
// fields by the byte 0x1F.
//
// Three one-byte requests are images rather than pdfmarks, so that requests
// also arrive while images are being written: 0x01 begins a 2 x 2 gray image
// (at most four open at once; a pending NI name goes to it), 0x02 sends the
// newest open image its rows and ends it, 0x03 ends it with no row sent.
// Images still open when the requests run out are ended with their rows
// before the document is closed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/color/dc_pure.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_security.h"
#include "base/image/image_types.h"
#include "base/param/c_param_list.h"
#include "base/param/param_print.h"
#include "base/state/gstate.h"
#include "base/stream/iodev.h"
#include "fuzz/fuzz_support.h"

using namespace corvane;
using namespace corvane::fuzz;

namespace {

constexpr int max_requests = 64;
constexpr std::size_t max_open_images = 4;

// The images begun and not yet ended, newest last.
struct open_images {
    kx_device_pdf* pdev;
    kq_memory_t* mem;
    kq_state* pgs;
    kq_color_space* gray;
    std::vector<kx_image_enum_common_t*> infos;

    void begin() {
        if (infos.size() >= max_open_images) return;
        kq_image1_t im;
        kq_image_t_init(&im, gray);
        im.Width = im.Height = 2;
        im.BitsPerComponent = 8;
        im.ImageMatrix = {1, 0, 0, -1, 0, 2};
        kx_device_color black;
        set_nonclient_dev_color(&black, 0);
        kx_image_enum_common_t* info = nullptr;
        const int code = pdev->procs.begin_typed_image(pdev, pgs, nullptr, &im, nullptr, &black,
                                                       nullptr, mem, &info);
        if (code > 0) fuzz_fail("pdfmark", "a positive result from an image's begin");
        if (code == 0 && info) infos.push_back(info);
    }
    void end(bool rows) {
        if (infos.empty()) return;
        kx_image_enum_common_t* info = infos.back();
        infos.pop_back();
        if (rows) {
            static const std::uint8_t samples[4] = {0, 85, 170, 255};
            const std::uint8_t* planes[1] = {samples};
            (void)kx_image_data(info, planes, 0, 2, 2);
        }
        (void)kx_image_end(info, 1);
    }
};

int put_request(kx_device_pdf* pdev, kq_memory_t* mem, const std::vector<std::string>& fields) {
    std::vector<kq_param_string> strs;
    for (const std::string& f : fields)
        strs.push_back(kq_param_string{reinterpret_cast<const std::uint8_t*>(f.data()),
                                       static_cast<std::uint32_t>(f.size()), 0});
    const kq_param_string_array a{strs.data(), static_cast<std::uint32_t>(strs.size()), 0};
    kq_c_param_list list{};
    kq_c_param_list_write(&list, mem);
    param_write_string_array(&list, "pdfmark", &a);
    kq_c_param_list_read(&list);
    const int code = kdev_pdf_put_params(pdev, &list);
    kq_c_param_list_release(&list);
    return code;
}

void draw_page(kx_device_pdf* pdev) {
    if (pdf_open_page(pdev, PDF_IN_STREAM) < 0) fuzz_fail("pdfmark", "no page");
    stream_puts(pdev->output_stream, "0 0 10 10 re f\n");
    if (pdev->procs.output_page(pdev, 1, 0) < 0) fuzz_fail("pdfmark", "page not written");
}

#ifdef FUZZ_PDFMARK_QPDF
void check_with_qpdf(const std::string& file) {
    static const bool have = std::system("command -v qpdf >/dev/null 2>&1") == 0;
    if (!have) return;
    const std::string cmd = "qpdf --check '" + file + "' 2>&1";
    std::string out;
    if (std::FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int status = pclose(p);
        if (status != 0 || out.find("WARNING") != std::string::npos)
            fuzz_fail("pdfmark", "qpdf rejects the document:\n" + out);
    }
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > (std::size_t{1} << 16)) return 0;
    const std::uint8_t flags = data[0];
    std::vector<std::vector<std::string>> requests(1, std::vector<std::string>(1));
    for (std::size_t i = 1; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\n') {
            if (requests.size() >= max_requests) break;
            requests.emplace_back(1);
        } else if (c == '\x1f') {
            requests.back().emplace_back();
        } else {
            requests.back().back() += c;
        }
    }
#ifdef FUZZ_PDFMARK_QPDF
    char file[] = "/tmp/corvane_fuzz_pdfmark_XXXXXX";
    const int fd = mkstemp(file);
    if (fd < 0) fuzz_fail("pdfmark", "no scratch file");
    close(fd);
#else
    const char* file = "/dev/null";
#endif
    int close_code;
    {
        fuzz_env env;
        if (kq_iodev_init(env.mem()) < 0) fuzz_fail("pdfmark", "no I/O devices");
        kx_device* d = nullptr;
        if (kq_copydevice(&d, &kq_pdfwrite_device, env.mem()) < 0) fuzz_fail("pdfmark", "no device");
        auto* pdev = static_cast<kx_device_pdf*>(d);
        std::snprintf(pdev->output_file_name, sizeof pdev->output_file_name, "%s", file);
        if (flags & 2) {
            pdev->PDFA = 1;
            pdev->PDFACompatibilityPolicy = (flags >> 4) & 3;
        }
        if (kq_opendevice(d) < 0) fuzz_fail("pdfmark", "the writer did not open");
        if (flags & 1) draw_page(pdev);
        kq_state* pgs = kq_state_alloc(env.mem());
        if (!pgs || kq_setdevice_no_erase(pgs, pdev) < 0) fuzz_fail("pdfmark", "no graphics state");
        open_images images{pdev, env.mem(), pgs, kq_cspace_new_DeviceGray(env.mem()), {}};
        if (!images.gray) fuzz_fail("pdfmark", "no gray space");
        for (std::vector<std::string> fields : requests) {
            if (fields.size() == 1 && fields[0].size() == 1 && fields[0][0] >= 1 && fields[0][0] <= 3) {
                if (fields[0][0] == 1) images.begin();
                else images.end(fields[0][0] == 2);
                continue;
            }
            if (flags & 8) fields.insert(fields.end() - 1, "[10 0 0 10 0 0]");
            const int code = put_request(pdev, env.mem(), fields);
            if (code > 0) fuzz_fail("pdfmark", "a positive result");
            // A page ends only when no image is open.
            if ((flags & 4) && images.infos.empty()) draw_page(pdev);
        }
        while (!images.infos.empty()) images.end(true);
        rc_decrement_cs(images.gray, "fuzz pdfmark");
        kq_state_free_chain(pgs);
        // The profile a default route gave the device is the caller's to drop.
        if (pdev->icc_profile) {
            rc_decrement(pdev->icc_profile, "fuzz pdfmark");
            pdev->icc_profile = nullptr;
        }
        close_code = kq_closedevice(pdev);
        rc_decrement(pdev, "fuzz pdfmark");
        kq_iodev_finit(env.mem());
        env.finish("pdfmark");
    }
#ifdef FUZZ_PDFMARK_QPDF
    if (close_code >= 0) check_with_qpdf(file);
    unlink(file);
#else
    (void)close_code;
#endif
    return 0;
}
