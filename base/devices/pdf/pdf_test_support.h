// Test support for the PDF writer: a "pdfwrite" device opened on a file in a
// scratch directory with a fixed clock, its output read back, and qpdf and
// poppler run as independent checkers of the files it writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/device/device_mgmt.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_security.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/param/c_param_list.h"
#include "base/param/param_print.h"
#include "base/stream/iodev.h"
#include "base/stream/stream.h"
#include "base/stream/stream_print.h"
#include "base/testing/test_env.h"

namespace corvane::testing {

// One request through the "pdfmark" parameter: its words, operands first
// and the operator name last, with `ctm` put before the name; the result of
// putting it.
inline int pdft_pdfmark(kx_device_pdf* pdev, kq_memory_t* mem, std::vector<std::string> words,
                        const char* ctm = "[10 0 0 10 0 0]") {
    words.insert(words.end() - 1, ctm);
    std::vector<kq_param_string> strs;
    for (const std::string& w : words)
        strs.push_back(kq_param_string{reinterpret_cast<const std::uint8_t*>(w.data()),
                                       static_cast<std::uint32_t>(w.size()), 0});
    const kq_param_string_array a{strs.data(), static_cast<std::uint32_t>(strs.size()), 0};
    kq_c_param_list list{};
    kq_c_param_list_write(&list, mem);
    param_write_string_array(&list, "pdfmark", &a);
    kq_c_param_list_read(&list);
    const int code = kdev_pdf_put_params(pdev, &list);
    kq_c_param_list_release(&list);
    return code;
}

// 2026-03-01 12:00:00 UTC.
inline std::int64_t pdft_fixed_clock() { return 1772366400; }

inline std::string pdft_slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a command; its exit status and standard output (and error output,
// merged when asked).
inline std::pair<int, std::string> pdft_run(const std::string& cmd) {
    std::string out;
    std::FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return {-1, out};
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

inline bool pdft_have(const char* tool) {
    return pdft_run(std::string("command -v ") + tool + " >/dev/null").first == 0;
}

class pdf_device_fixture : public env_fixture {
protected:
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        char tmpl[] = "/tmp/corvane_pdf_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The writer's scratch files go here too, so the tests can see them.
        setenv("TMPDIR", dir.c_str(), 1);
    }
    void TearDown() override {
        close_device();
        unsetenv("TMPDIR");
        kq_iodev_finit(env.mem());
        std::system(("rm -rf " + dir).c_str());
        env_fixture::TearDown();
    }
    // A pdfwrite device on `file`, changed by `setup` before it opens.
    kx_device_pdf* open_device(const std::string& file,
                               const std::function<void(kx_device_pdf*)>& setup = {},
                               int* pcode = nullptr) {
        close_device();
        kx_device* d = nullptr;
        EXPECT_EQ(kq_copydevice(&d, &kq_pdfwrite_device, env.mem()), 0);
        pdev = static_cast<kx_device_pdf*>(d);
        std::snprintf(pdev->output_file_name, sizeof pdev->output_file_name, "%s", file.c_str());
        pdev->clock = pdft_fixed_clock;
        if (setup) setup(pdev);
        const int code = kq_opendevice(d);   // 1: opened now
        if (pcode) {
            *pcode = code;
        } else {
            EXPECT_GE(code, 0);
        }
        return pdev;
    }
    // Closes the device; its result.
    int close_device() {
        int code = 0;
        if (pdev) {
            code = kq_closedevice(pdev);
            rc_decrement(pdev, "test");
            pdev = nullptr;
        }
        return code;
    }
    // What reached the output file so far (the device must write without
    // the digest stream for this to see every byte: compute_document_digest 0).
    std::string output_so_far() {
        sflush(pdev->output_stream);
        std::fflush(pdev->output_file);
        return pdft_slurp(pdev->output_file_name);
    }
    std::string path(const char* n) const { return dir + "/" + n; }
    void write(const char* text) { stream_puts(pdev->output_stream, text); }

    std::string dir;
    kx_device_pdf* pdev = nullptr;
};

}  // namespace corvane::testing
