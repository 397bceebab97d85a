// The platform layer over POSIX: environment, clocks, C library files,
// exclusive-creation temporary files and scratch files.
//
// File procedures pass the C library's results through; only the scratch
// file and the clock procedures write messages.
#include "base/platform/kp_unix.h"

#include <fcntl.h>
#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/core/diag.h"
#include "base/core/lib_ctx.h"
#include "base/platform/kp_file_name.h"

namespace corvane {

const char kp_fmode_binary_suffix[] = "";

// --- Environment and system -------------------------------------------------

int kp_getenv(const char* name, char* buffer, int* size) {
    const char* value = std::getenv(name);
    if (!value) {
        if (*size > 0) buffer[0] = 0;
        *size = 1;
        return 1;
    }
    const size_t len = std::strlen(value);
    const bool fits = *size > 0 && len < size_t(*size);
    // Values longer than an int can count cannot be reported; clamp the size.
    *size = len + 1 > size_t(INT32_MAX) ? INT32_MAX : int(len + 1);
    if (!fits) return -1;
    std::memcpy(buffer, value, len + 1);
    return 0;
}

int kp_defaultpapersize(char* buffer, int* size) {
    if (*size > 0) buffer[0] = 0;
    *size = 1;
    return 1;
}

const char* kp_getenv_display() { return std::getenv("DISPLAY"); }

void kp_init() {}
void kp_exit() {}
void kp_do_exit(int exit_status) { std::exit(exit_status); }
int kp_setmode_binary(std::FILE*, bool) { return 0; }
const char* kp_strerror(int) { return nullptr; }
int kp_read_macresource(uint8_t*, const char*, unsigned long, unsigned short, unsigned long*) {
    return 0;
}

void* kp_enumerate_fonts_init(kq_memory_t*) { return nullptr; }
int kp_enumerate_fonts_next(void*, char**, char**) { return 0; }
void kp_enumerate_fonts_free(void*) {}

void kp_get_usertime(long* pdt) {
    struct tms t;
    times(&t);
    // Counted in hundredths of a second whatever the tick rate of the clock.
    const long hz = sysconf(_SC_CLK_TCK);
    const uint64_t raw = uint64_t(t.tms_utime) + uint64_t(t.tms_stime) + uint64_t(t.tms_cutime) +
                         uint64_t(t.tms_cstime);
    const uint64_t ticks = hz > 0 && hz != 100 ? raw * 100 / uint64_t(hz) : raw;
    pdt[0] = long(ticks / 100);
    pdt[1] = long(ticks % 100) * 10000000L;
}

void kp_get_realtime(long* pdt) {
    struct timeval tp;
    if (gettimeofday(&tp, nullptr) == -1) {
        eprintf_fault("base/kp_unix", 149, "Talvery: gettimeofday failed!\n");
        tp.tv_sec = 0;
        tp.tv_usec = 0;
    }
    pdt[0] = long(tp.tv_sec);
    pdt[1] = tp.tv_usec >= 1000000 ? 0 : long(tp.tv_usec) * 1000;
}

// --- Files -------------------------------------------------------------------

std::FILE* kp_fopen(const char* fname, const char* mode) { return std::fopen(fname, mode); }
std::FILE* kp_fopen_64(const char* fname, const char* mode) { return std::fopen(fname, mode); }

int kp_fseek_64(std::FILE* file, int64_t offset, int whence) {
    return fseeko(file, off_t(offset), whence);
}

int64_t kp_ftell_64(std::FILE* file) { return int64_t(ftello(file)); }

int kp_fwrite_at(std::FILE* file, const void* data, std::size_t size, int64_t offset) {
    if (std::fflush(file) != 0) return -1;
    const int fd = fileno(file);
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = pwrite(fd, p, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        size -= std::size_t(n);
        offset += n;
    }
    return 0;
}

int kp_stdin_read(char* buffer, int size, int /*interactive*/, std::FILE* file) {
    if (size <= 0) return 0;
    return int(read(fileno(file), buffer, size_t(size)));
}

namespace {

// Output files get a buffer large enough that a page of wide rows reaches
// the system in a few hundred writes rather than two a row; the buffer is
// freed when the file is closed through kp_close_printer.
constexpr std::size_t kp_printer_buffer_size = std::size_t{1} << 18;
std::mutex kp_printer_buffers_lock;
std::vector<std::pair<std::FILE*, std::unique_ptr<char[]>>> kp_printer_buffers;

void kp_give_printer_buffer(std::FILE* file) {
    auto buffer = std::make_unique_for_overwrite<char[]>(kp_printer_buffer_size);
    if (std::setvbuf(file, buffer.get(), _IOFBF, kp_printer_buffer_size) != 0) return;
    const std::lock_guard<std::mutex> hold(kp_printer_buffers_lock);
    // A stream of the same address closed without kp_close_printer left its
    // entry behind: that buffer is no longer in use.
    std::erase_if(kp_printer_buffers, [file](const auto& e) { return e.first == file; });
    kp_printer_buffers.emplace_back(file, std::move(buffer));
}

// Takes the file's buffer out of the table; the caller frees it once the
// file is closed.
std::unique_ptr<char[]> kp_take_printer_buffer(std::FILE* file) {
    const std::lock_guard<std::mutex> hold(kp_printer_buffers_lock);
    for (auto it = kp_printer_buffers.begin(); it != kp_printer_buffers.end(); ++it) {
        if (it->first == file) {
            std::unique_ptr<char[]> buffer = std::move(it->second);
            kp_printer_buffers.erase(it);
            return buffer;
        }
    }
    return nullptr;
}

}  // namespace

std::FILE* kp_open_printer(kq_memory_t*, const char* fname, int binary_mode) {
    if (!fname || fname[0] == 0) return nullptr;
    if (fname[0] == '|') {
        errno = EINVAL;
        return nullptr;
    }
    std::FILE* file = std::fopen(fname, binary_mode ? "wb" : "w");
    if (file) kp_give_printer_buffer(file);
    return file;
}

std::FILE* kp_open_printer_64(kq_memory_t* memory, const char* fname, int binary_mode) {
    return kp_open_printer(memory, fname, binary_mode);
}

int kp_close_printer(kq_memory_t*, std::FILE* file, const char* fname) {
    if (fname && fname[0] == '|') return pclose(file);
    const std::unique_ptr<char[]> buffer = kp_take_printer_buffer(file);
    return std::fclose(file);
}

std::FILE* kp_fopentemp(const char* fname, const char* mode) {
    int flags = O_EXCL | O_CLOEXEC;
    for (const char* m = mode; *m; ++m) {
        switch (*m) {
        case 'a':
            flags |= O_APPEND | O_CREAT;
            break;
        case 'w':
            flags |= O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case '+':
            flags = (flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
            break;
        default:
            break;
        }
    }
    const int fd = open(fname, flags, 0600);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, mode);
    if (!file) close(fd);
    return file;
}

std::FILE* kp_fopentemp_64(const char* fname, const char* mode) { return kp_fopentemp(fname, mode); }

int kp_gettmpdir(char* buffer, int* size) {
    const int given = *size;
    int code = kp_getenv("TMPDIR", buffer, size);
    if (code != 1) return code;
    *size = given;
    return kp_getenv("TEMP", buffer, size);
}

std::FILE* kp_open_scratch_file(kq_memory_t* memory, const char* prefix, char* fname,
                                const char* mode) {
    const size_t prefix_len = std::strlen(prefix);
    char dir[kp_file_name_sizeof];
    if (kp_file_name_is_absolute(prefix, uint32_t(prefix_len))) {
        dir[0] = 0;
    } else {
        int room = prefix_len < 252 ? int(252 - prefix_len) : 0;
        // An unset, empty or oversized variable means the usual place.
        if (room <= 0 || kp_gettmpdir(dir, &room) != 0 || dir[0] == 0) std::strcpy(dir, "/tmp/");
        const size_t dlen = std::strlen(dir);
        if (dir[dlen - 1] != '/') {
            dir[dlen] = '/';
            dir[dlen + 1] = 0;
        }
    }
    const size_t dir_len = std::strlen(dir);
    if (dir_len + prefix_len + 8 > kp_file_name_sizeof - 1) return nullptr;
    std::memcpy(fname, dir, dir_len);
    std::memcpy(fname + dir_len, prefix, prefix_len);
    size_t len = dir_len + prefix_len;
    // Letters X at the end of the prefix would become part of the template.
    if (len > 0 && fname[len - 1] == 'X') fname[len++] = '-';
    std::memcpy(fname + len, "XXXXXX", 7);

    const int fd = mkstemp(fname);
    std::FILE* file = nullptr;
    if (fd >= 0) {
        file = fdopen(fd, mode);
        if (!file) {
            close(fd);
            unlink(fname);  // nobody else knows the name: leave nothing behind
        }
    }
    if (!file) {
        emprintf_program_ident(memory, kq_program_name(), kq_revision_number());
        errprintf(memory, "**** Could not open temporary file %s\n", fname);
    }
    return file;
}

std::FILE* kp_open_scratch_file_64(kq_memory_t* memory, const char* prefix, char* fname,
                                   const char* mode) {
    return kp_open_scratch_file(memory, prefix, fname, mode);
}

}  // namespace corvane
