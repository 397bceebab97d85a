// Test support for file devices: a scratch directory, a device copied from
// a prototype, parameter lists, and external programs run as oracles.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "base/device/device_mgmt.h"
#include "base/devices/printer.h"
#include "base/param/c_param_list.h"
#include "base/param/param_list.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"

namespace corvane::testing {

// A file that cannot be opened reads as an empty string, the same as an empty file; binary mode
// keeps the bytes as they are.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a command; its exit status and standard output.
inline std::pair<int, std::string> run(const std::string& cmd) {
    std::string out;
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {-1, out};
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    // -1 stands for a command ended by a signal, as for a pipe that did not open; a program the
    // shell cannot find gives 127.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The pixels of a raw PPM with maxval 255 (as ppmtoppm writes it).
inline std::string ppm_pixels(const std::string& ppm, int* w, int* h) {
    std::istringstream in(ppm);
    std::string magic;
    int maxval = 0;
    in >> magic >> *w >> *h >> maxval;
    // Takes the one whitespace byte after maxval, so that tellg is the offset of the first pixel
    // byte.
    in.get();
    if (magic != "P6" || maxval != 255 || !in) return {};
    return ppm.substr(static_cast<std::size_t>(in.tellg()));
}

// Holds one device at a time: make replaces it, and drop closes and releases it and clears dev, so
// that finish, TearDown and a second make can each call drop again without harm.
class file_device_fixture : public env_fixture {
protected:
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        // An array, since mkdtemp writes the chosen name over the X's.
        char tmpl[] = "/tmp/corvane_files_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // The device goes first: closing it may still need its file, the io devices and the memory
        // that the next steps take away.
        drop();
        kq_iodev_finit(env.mem());
        std::system(("rm -rf " + dir).c_str());
        env_fixture::TearDown();
    }
    void drop() {
        if (dev) {
            kq_closedevice(dev);
            rc_decrement(dev, "test");
            dev = nullptr;
        }
    }
    kx_device_printer* make(const kx_device& proto, const std::string& file) {
        drop();
        kx_device* d = nullptr;
        EXPECT_EQ(kq_copydevice(&d, &proto, env.mem()), 0);
        dev = prn_dev(d);
        // Written straight into the device, past put_params, and cut to the size of fname; it is
        // in place before a test opens the device.
        std::snprintf(dev->fname, sizeof dev->fname, "%s", file.c_str());
        return dev;
    }
    struct plist {
        explicit plist(kq_memory_t* m) { kq_c_param_list_write(&l, m); }
        ~plist() { kq_c_param_list_release(&l); }
        plist& i(const char* k, int v) { param_write_int(&l, k, &v); return *this; }
        plist& floats(const char* k, float a, float b) {
            const float v[2] = {a, b};
            param_write_float_values(&l, k, v, 2, 0);
            return *this;
        }
        int put(kx_device* d) {
            // Turns the list from writing to reading, so the values have to be added before put.
            kq_c_param_list_read(&l);
            return d->procs.put_params(d, &l);
        }
        kq_c_param_list l;
    };
    // PageSize is in points, so pixels are scaled by 72 / dpi: 850 pixels at 100 dpi are 612
    // points.
    int put_size(int w, int h, float dpi = 72) {
        return plist(env.mem()).floats("HWResolution", dpi, dpi)
            .floats("PageSize", w * 72.0f / dpi, h * 72.0f / dpi).put(dev);
    }
    kx_color_index rgb(int r, int g, int b) {
        // Times 257 spreads 8 bits over 16: 255 becomes 65535 and 128 becomes 0x8080.
        const kx_color_value cv[4] = {static_cast<kx_color_value>(r * 257),
                                      static_cast<kx_color_value>(g * 257),
                                      static_cast<kx_color_value>(b * 257), 0};
        return dev->procs.map_rgb_color(dev, cv);
    }
    // Closes the device so that its file is complete; the file's bytes.
    std::string finish(const std::string& file) {
        drop();
        return slurp(file);
    }
    std::string path(const char* n) const { return dir + "/" + n; }

    std::string dir;
    kx_device_printer* dev = nullptr;
};

}  // namespace corvane::testing
