// The I/O device table, the default operations, the operating-system, pipe
// and standard-stream devices, "%device%name" parsing and enumeration across
// devices.  The read-only file system device lives in romfs.cpp; device
// parameters in iodev_params.cpp.
#include "base/stream/iodev.h"

#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/platform/kp_file_name.h"
#include "base/platform/kp_unix.h"
#include "base/stream/file_stream.h"
#include "base/stream/stream.h"

namespace corvane {

// kq_iodev_init allocates each device copy with this descriptor and the table with the next one,
// which describes the whole table struct although its name speaks of a pointer element.
const kq_struct_type_t st_io_device = kq_make_struct_type<kx_io_device>("kx_io_device");
const kq_struct_type_t st_io_device_ptr_element =
    kq_make_struct_type<kx_io_device_table_t>("kx_io_device_table");
const kq_struct_type_t st_kq_file_enum = kq_make_struct_type<kq_file_enum>("kq_file_enum");

// --- Defaults --------------------------------------------------------------------

int iodev_no_init(kx_io_device*, kq_memory_t*) { return 0; }
// The refusing defaults let callers invoke these slots without a null test. A device that can't do
// an operation answers with an error code, and none of these functions touches its arguments.
int iodev_no_open_device(kx_io_device*, const char*, stream**, kq_memory_t*) {
    return kq_error_invalidfileaccess;
}
int iodev_no_open_file(kx_io_device*, const char*, uint32_t, const char*, stream**, kq_memory_t*) {
    return kq_error_invalidfileaccess;
}
int iodev_no_fopen(kx_io_device*, const char*, const char*, std::FILE**, char*, uint32_t) {
    return kq_error_invalidfileaccess;
}
int iodev_no_fclose(kx_io_device*, std::FILE*) { return kq_error_ioerror; }
int iodev_no_delete_file(kx_io_device*, const char*) { return kq_error_invalidfileaccess; }
int iodev_no_rename_file(kx_io_device*, const char*, const char*) {
    return kq_error_invalidfileaccess;
}
// Reports the file as not found, rather than access refused as the open and delete defaults do.
int iodev_no_file_status(kx_io_device*, const char*, struct stat*) {
    return kq_error_undefinedfilename;
}
// Besides returning no enumerator, this function's address serves as a marker:
// kq_enumerate_files_init compares the slot with it to recognise devices that can't list files. A
// device with its own refusing stub would not be recognised that way.
void* iodev_no_enumerate_files(kx_io_device*, const char*, uint32_t, kq_memory_t*) {
    return nullptr;
}

// --- Errors -------------------------------------------------------------------------

int kq_fopen_errno_to_code(int eno) {
    // Running out of file handles, in the process (EMFILE) or the whole system (ENFILE), is a
    // limitcheck. Codes not listed, including an errno still 0 because the failing call set none,
    // end as ioerror.
    switch (eno) {
    case ENOENT:
    case ENAMETOOLONG:
        return kq_error_undefinedfilename;
    case EACCES:
        return kq_error_invalidfileaccess;
    case ENFILE:
    case EMFILE:
        return kq_error_limitcheck;
    default:
        return kq_error_ioerror;
    }
}

// Copies a name into the caller's name buffer (cut to fit, terminated).
static void copy_name(char* rfname, uint32_t rnamelen, const char* name) {
    // The test for a zero length must come before the subtraction below, since rnamelen is
    // unsigned and 0 - 1 would wrap to a huge count. With a 5-byte buffer, "fonts.map" gives n =
    // min(9, 4) = 4 and is stored as "font" plus the terminator.
    if (!rfname || rfname == name || rnamelen == 0) return;
    const size_t n = std::min<size_t>(std::strlen(name), rnamelen - 1);
    std::memmove(rfname, name, n);
    rfname[n] = 0;
}

// --- "%os%" ------------------------------------------------------------------------

int iodev_os_fopen(kx_io_device*, const char* fname, const char* access, std::FILE** pfile,
                   char* rfname, uint32_t rnamelen) {
    // Cleared first so that a failure which sets no errno isn't reported with a stale value from
    // some earlier call.
    errno = 0;
    *pfile = kp_fopen(fname, access);
    if (!*pfile) return kq_fopen_errno_to_code(errno);
    // Reached only after a successful open, so the caller's name buffer is unchanged on failure.
    copy_name(rfname, rnamelen, fname);
    return 0;
}

int iodev_os_fclose(kx_io_device*, std::FILE* file) {
    std::fclose(file);
    return 0;
}

// Any unlink failure is an ioerror, a missing file included; the errno mapping used for opening is
// not applied here.
static int os_delete(kx_io_device*, const char* fname) {
    return unlink(fname) == 0 ? 0 : kq_error_ioerror;
}

static int os_rename(kx_io_device*, const char* from, const char* to) {
    return std::rename(from, to) == 0 ? 0 : kq_error_ioerror;
}

// Every stat failure counts as an undefined file name, whatever errno says.
static int os_status(kx_io_device*, const char* fname, struct stat* pstat) {
    return stat(fname, pstat) == 0 ? 0 : kq_error_undefinedfilename;
}

static void* os_enumerate(kx_io_device*, const char* pat, uint32_t patlen, kq_memory_t* mem) {
    return kp_enumerate_files_init(pat, patlen, mem);
}

// The void pointer must be the one os_enumerate returned, because the cast back to kp_file_enum is
// unchecked.
static uint32_t os_enumerate_next(void* pfen, char* ptr, uint32_t maxlen) {
    return kp_enumerate_files_next(static_cast<kp_file_enum*>(pfen), ptr, maxlen);
}

static void os_enumerate_close(void* pfen) {
    kp_enumerate_files_close(static_cast<kp_file_enum*>(pfen));
}

int os_get_params(kx_io_device* iodev, kq_param_list* plist);  // iodev_params.cpp

// --- "%pipe%" -------------------------------------------------------------------------

int pipe_fopen(kx_io_device*, const char* command, const char* access, std::FILE** pfile,
               char* rfname, uint32_t rnamelen) {
    errno = 0;
    *pfile = nullptr;
    // A request for both reading and writing is refused before any command is started, with *pfile
    // already null.
    if (std::strchr(access, '+')) return kq_error_invalidfileaccess;
    *pfile = popen(command, access);
    // popen starts a shell, so a command that doesn't exist usually still opens here. The shell
    // then exits with 127, and the error only shows up in pipe_fclose.
    if (!*pfile) return kq_fopen_errno_to_code(errno);
    copy_name(rfname, rnamelen, command);
    return 0;
}

// The command's end is waited for: a command that fails, or a pipe that
// could not be flushed, means the output did not arrive.
int pipe_fclose(kx_io_device*, std::FILE* file) {
    const int status = pclose(file);
    // Three cases fail: pclose itself failing, a command ended by a signal, and a nonzero exit
    // code. WEXITSTATUS has meaning only after WIFEXITED holds, so the order of the tests matters.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return kq_error_ioerror;
    return 0;
}

// --- Standard streams -----------------------------------------------------------------------

// Closing a standard stream leaves the process's file open: only the buffer
// goes.  Bytes still in a write stream's buffer are written out first, so
// closing never loses output.
static int stdio_close_file(stream* s) {
    int code = 0;
    if (s_is_writing(s)) {
        // The `true` marks this as the last call, so reaching status_eod is the normal end and not
        // a failure. Other negative results are kept, but the cleanup below still runs.
        const int wcode = s_process_write_buf(s, true);
        if (wcode < 0 && wcode != status_eod) code = wcode;
        // The null test matters because fflush(nullptr) would flush every open output stream of
        // the process. An earlier write error takes precedence over a flush error.
        if (s->file && std::fflush(s->file) != 0 && code == 0) code = status_error;
    }
    // Only the buffer is freed here; the stream object itself is left to whoever closes it.
    // Clearing both pointers keeps the stream from reaching the freed buffer or the process's file
    // afterwards.
    kq_free_object(s->memory, s->buffer, "stdio_close_file(buffer)");
    s->buffer = nullptr;
    s->file = nullptr;
    return code == 0 ? 0 : code;
}

using stdio_ctor = void (*)(stream*, std::FILE*, uint8_t*, uint32_t);

static int stdio_open(kq_memory_t* mem, const char* access, stream** ps, char letter,
                      std::FILE* file, stdio_ctor ctor) {
    // The access string must be exactly one letter: "r" opens %stdin%, while "rb", "r+" and "w"
    // are refused. An empty string fails the first test, so access[1] is never read beyond its
    // end.
    if (access[0] != letter || access[1] != 0) return kq_error_invalidfileaccess;
    stream* s = s_alloc(mem, "stdio_open(stream)");
    auto* buf = static_cast<uint8_t*>(kq_alloc_bytes(mem, 128, "stdio_open(buffer)"));
    // Both allocations are tried before either is checked, so one may have succeeded when the
    // other failed, and each is freed on its own.
    if (!s || !buf) {
        if (buf) kq_free_object(mem, buf, "stdio_open(buffer)");
        if (s) kq_free_object(mem, s, "stdio_open(stream)");
        return kq_error_vmerror;
    }
    ctor(s, file, buf, 128);
    // Must follow the constructor call, so that this close procedure is the one that stays in
    // place. It is what keeps the process's file open when the stream is closed.
    s->procs.close = stdio_close_file;
    *ps = s;
    return 0;
}

static int stdin_open(kx_io_device*, const char* access, stream** ps, kq_memory_t* mem) {
    kq_lib_ctx* ctx = mem->lib_ctx;
    // The standard files belong to the library context, so without one there is nothing to open.
    if (!ctx) return kq_error_undefinedfilename;
    return stdio_open(mem, access, ps, 'r', ctx->fstdin, sread_file);
}

static int stdout_open(kx_io_device*, const char* access, stream** ps, kq_memory_t* mem) {
    kq_lib_ctx* ctx = mem->lib_ctx;
    if (!ctx) return kq_error_undefinedfilename;
    return stdio_open(mem, access, ps, 'w', ctx->fstdout, swrite_file);
}

static int stderr_open(kx_io_device*, const char* access, stream** ps, kq_memory_t* mem) {
    kq_lib_ctx* ctx = mem->lib_ctx;
    if (!ctx) return kq_error_undefinedfilename;
    return stdio_open(mem, access, ps, 'w', ctx->fstderr, swrite_file);
}

// --- The built-in devices ---------------------------------------------------------------------

// The default operations, slot by slot; devices patch the slots they own.
static constexpr kx_io_device_procs iodev_default_procs = {
    iodev_no_init,             // init
    iodev_no_open_device,      // open_device
    iodev_no_open_file,        // open_file
    iodev_no_fopen,            // fopen
    iodev_no_fclose,           // fclose
    iodev_no_delete_file,      // delete_file
    iodev_no_rename_file,      // rename_file
    iodev_no_file_status,      // file_status
    iodev_no_enumerate_files,  // enumerate_files
    nullptr,                   // enumerate_next
    nullptr,                   // enumerate_close
    iodev_no_get_params,       // get_params
    iodev_no_put_params,       // put_params
};

// The null open_file slot is not a refusal but selects the generic opening, which differs from
// iodev_no_open_file. This device also serves names without a device prefix, through its position
// at index 0 of the table below.
const kx_io_device kq_iodev_os = {
    "%os%",
    "FileSystem",
    {
        iodev_no_init,        // init
        iodev_no_open_device, // open_device
        nullptr,              // open_file: the generic file opening
        iodev_os_fopen,       // fopen
        iodev_os_fclose,      // fclose
        os_delete,            // delete_file
        os_rename,            // rename_file
        os_status,            // file_status
        os_enumerate,         // enumerate_files
        os_enumerate_next,    // enumerate_next
        os_enumerate_close,   // enumerate_close
        os_get_params,        // get_params
        iodev_no_put_params,  // put_params
    },
    nullptr,
    0,
};

// Offers only opening and closing: a command can't be deleted, renamed, queried or listed. The
// final 1 makes kq_findiodevice hide the device and kq_parse_file_name refuse it, while the
// command-line variants accept it.
const kx_io_device kq_iodev_pipe = {
    "%pipe%",
    "Special",
    {
        iodev_no_init,             // init
        iodev_no_open_device,      // open_device
        nullptr,                   // open_file: the generic file opening
        pipe_fopen,                // fopen
        pipe_fclose,               // fclose
        iodev_no_delete_file,      // delete_file
        iodev_no_rename_file,      // rename_file
        iodev_no_file_status,      // file_status
        iodev_no_enumerate_files,  // enumerate_files
        nullptr,                   // enumerate_next
        nullptr,                   // enumerate_close
        iodev_no_get_params,       // get_params
        iodev_no_put_params,       // put_params
    },
    nullptr,
    1,  // commands are started only for names from the command line
};

// Works on a copy of the defaults and changes only open_device. The open_file slot therefore stays
// a refusing function rather than null, so no generic file opening is selected for these devices.
static constexpr kx_io_device_procs stdio_procs(int (*open)(kx_io_device*, const char*, stream**,
                                                            kq_memory_t*)) {
    kx_io_device_procs p = iodev_default_procs;
    p.open_device = open;
    return p;
}

const kx_io_device kq_iodev_stdin = {"%stdin%", "Special", stdio_procs(stdin_open), nullptr, 0};
const kx_io_device kq_iodev_stdout = {"%stdout%", "Special", stdio_procs(stdout_open), nullptr, 0};
const kx_io_device kq_iodev_stderr = {"%stderr%", "Special", stdio_procs(stderr_open), nullptr, 0};

// The order is part of the interface, because kq_getiodevice takes these positions. Index 0 must
// remain the operating-system device, the fallback for names without a prefix. The list must also
// fill all kx_io_device_count entries, since kq_iodev_init dereferences each one.
const kx_io_device* const kx_io_device_table[kx_io_device_count] = {
    &kq_iodev_os, &kq_iodev_pipe, &kq_iodev_rom, &kq_iodev_stdin, &kq_iodev_stdout, &kq_iodev_stderr,
};

// --- The table of a context ----------------------------------------------------------------------

static kx_io_device_table_t* context_table(const kq_memory_t* mem) {
    // Lookups on a null memory or one without a context yield no table. The result is also null
    // once kq_iodev_finit has cleared the context's pointer.
    if (!mem || !mem->lib_ctx) return nullptr;
    return static_cast<kx_io_device_table_t*>(mem->lib_ctx->io_device_table);
}

// Frees each device's state before the device that points to it, and the table last. Null slots
// are skipped because kq_iodev_init also comes here when a device allocation fails partway
// through. The caller must first have removed the root and the context's pointer if they were set.
static void free_table(kq_memory_t* mem, kx_io_device_table_t* table) {
    for (int i = 0; i < kx_io_device_count; ++i) {
        kx_io_device* dev = table->devices[i];
        if (!dev) continue;
        if (dev->state) kq_free_object(mem, dev->state, "kq_iodev_init(state)");
        kq_free_object(mem, dev, "kq_iodev_init(iodev)");
    }
    kq_free_object(mem, table, "kq_iodev_init(table)");
}

int kq_iodev_init(kq_memory_t* mem) {
    kq_lib_ctx* ctx = mem ? mem->lib_ctx : nullptr;
    auto* table = mem ? kq_alloc_struct_object<kx_io_device_table_t>(mem, &st_io_device_ptr_element,
                                                                     "kq_iodev_init(table)")
                      : nullptr;
    // Either a failed allocation or a missing context ends here with the same vmerror; in the
    // second case the table may already exist and has to be freed.
    if (!table || !ctx) {
        if (table) kq_free_object(mem, table, "kq_iodev_init(table)");
        return kq_error_vmerror;
    }
    // Each context gets its own copies of the constant built-in devices, so the state a device
    // holds belongs to one context and free_table can release it.
    for (int i = 0; i < kx_io_device_count; ++i) {
        auto* dev = static_cast<kx_io_device*>(kq_alloc_struct(mem, &st_io_device, "kq_iodev_init(iodev)"));
        if (!dev) {
            free_table(mem, table);
            return kq_error_vmerror;
        }
        *dev = *kx_io_device_table[i];
        table->devices[i] = dev;
    }
    // The root is registered on the context's field, not on the local variable, so the field has
    // to hold the table first.
    ctx->io_device_table = table;
    int code = kq_register_root(mem, &table->root, &ptr_struct_procs, &ctx->io_device_table,
                                "io_device_table");
    if (code < 0) {
        ctx->io_device_table = nullptr;
        free_table(mem, table);
        return code;
    }
    // Devices are initialised only after the table is complete, published in the context and
    // registered as a root, so an init procedure can already look up devices. One failure undoes
    // everything: root, context pointer, then all devices, including those already initialised.
    for (int i = 0; i < kx_io_device_count; ++i) {
        kx_io_device* dev = table->devices[i];
        code = dev->procs.init(dev, mem);
        if (code < 0) {
            kq_unregister_root(mem, &table->root, "io_device_table");
            ctx->io_device_table = nullptr;
            free_table(mem, table);
            return code;
        }
    }
    return 0;
}

void kq_iodev_finit(kq_memory_t* mem) {
    kx_io_device_table_t* table = context_table(mem);
    if (!table) return;
    // The root record lies inside the table, so it must be unregistered before the table is freed.
    // A second call finds no table and returns at once.
    kq_unregister_root(mem, &table->root, "io_device_table");
    mem->lib_ctx->io_device_table = nullptr;
    free_table(mem, table);
}

// The returned device remains owned by the table and is valid until kq_iodev_finit. An index out
// of range, like a missing table, gives null.
kx_io_device* kq_getiodevice(const kq_memory_t* mem, int index) {
    kx_io_device_table_t* table = context_table(mem);
    if (!table || index < 0 || index >= kx_io_device_count) return nullptr;
    return table->devices[index];
}

// Any device by name, command-line-only devices included.
static kx_io_device* find_device(const kq_memory_t* mem, const char* name, uint32_t len) {
    kx_io_device_table_t* table = context_table(mem);
    if (!table) return nullptr;
    // The closing percent sign is optional, so "%os%" and "%os" both compare as the 3 bytes "%os".
    // The test for len > 1 keeps a lone "%" intact and avoids reading name[-1] when len is 0.
    if (len > 1 && name[len - 1] == '%') --len;
    for (int i = 0; i < kx_io_device_count; ++i) {
        kx_io_device* dev = table->devices[i];
        const size_t dlen = std::strlen(dev->dname);
        // Stored names end in '%', so their length less one is what must match: "%os%" has length
        // 4 and is compared over 3 bytes. Requiring equal lengths keeps a mere prefix such as
        // "%std" from matching "%stdin%".
        if (dlen - 1 == len && std::memcmp(dev->dname, name, len) == 0) return dev;
    }
    return nullptr;
}

// A command-line-only device looks the same to the caller as an unknown one: both give null.
kx_io_device* kq_findiodevice(const kq_memory_t* mem, const char* name, uint32_t len) {
    kx_io_device* dev = find_device(mem, name, len);
    return dev && !dev->command_line_only ? dev : nullptr;
}

kx_io_device* kq_findiodevice_command_line(const kq_memory_t* mem, const char* name, uint32_t len) {
    return find_device(mem, name, len);
}

// --- File names ---------------------------------------------------------------------------------

static int parse_file_name(kq_parsed_file_name* pfn, const char* pname, uint32_t len,
                           kq_memory_t* memory, bool from_command_line) {
    if (len == 0) return kq_error_undefinedfilename;
    // A name without a leading '%' is taken whole. The null iodev records that no device was
    // named; kq_terminate_file_name later fills in the default, and enumeration uses the null to
    // decide whether to prefix its results.
    if (pname[0] != '%') {
        pfn->memory = nullptr;
        pfn->iodev = nullptr;
        pfn->fname = pname;
        pfn->len = len;
        return 0;
    }
    // The search starts after the leading '%'. For "%os%a.ps" (length 8) the delimiter is at index
    // 3, so dlen = 3, fname starts at index 4 and flen = 8 - 3 - 1 = 4. For "%stdin%" the
    // delimiter is the last byte, so the whole name is the device and fname stays null.
    const auto* pdelim = static_cast<const char*>(std::memchr(pname + 1, '%', len - 1));
    uint32_t dlen;
    const char* fname = nullptr;
    uint32_t flen = 0;
    if (!pdelim || pdelim == pname + len - 1) {
        dlen = len;  // the whole name names a device
    } else {
        dlen = uint32_t(pdelim - pname);
        fname = pdelim + 1;
        flen = len - dlen - 1;
    }
    kx_io_device* iodev = find_device(memory, pname, dlen);
    if (!iodev) return kq_error_undefinedfilename;
    // Unlike kq_findiodevice, parsing tells a forbidden device from an unknown one: the first is
    // an invalid access, the second an undefined name.
    if (iodev->command_line_only && !from_command_line) return kq_error_invalidfileaccess;
    // A null memory marks fname as borrowed from the caller's string, which must outlive the
    // parsed result unless kq_terminate_file_name copies it. It isn't terminated at len either.
    // The result is written only on success.
    pfn->memory = nullptr;
    pfn->iodev = iodev;
    pfn->fname = fname;
    pfn->len = flen;
    return 0;
}

int kq_parse_file_name(kq_parsed_file_name* pfn, const char* pname, uint32_t len,
                       kq_memory_t* memory) {
    return parse_file_name(pfn, pname, len, memory, false);
}

int kq_parse_file_name_command_line(kq_parsed_file_name* pfn, const char* pname, uint32_t len,
                                    kq_memory_t* memory) {
    return parse_file_name(pfn, pname, len, memory, true);
}

int kq_parse_real_file_name(kq_parsed_file_name* pfn, const char* pname, uint32_t len,
                            kq_memory_t* mem, const char* cname) {
    const int code = kq_parse_file_name(pfn, pname, len, mem);
    if (code < 0) return code;
    // A bare device such as "%stdout%" parses correctly but has no file part, so it is refused
    // here.
    if (pfn->len == 0) return kq_error_undefinedfilename;
    return kq_terminate_file_name(pfn, mem, cname);
}

int kq_terminate_file_name(kq_parsed_file_name* pfn, kq_memory_t* mem, const char* cname) {
    // The default device is filled in even when the name is already a terminated copy, and it
    // stays null if the context has no table.
    if (!pfn->iodev) pfn->iodev = kq_getiodevice(mem, 0);
    // Without this return a repeated call would copy the copy, count its terminator as part of the
    // name and lose the first allocation.
    if (pfn->memory) return 0;  // already a terminated copy
    const uint32_t len = pfn->len;
    uint8_t* copy = kq_alloc_string(mem, len + 1, cname);
    if (!copy) return kq_error_vmerror;
    // A bare device has a null fname with length 0; it skips the copy and becomes an empty string.
    if (len) std::memcpy(copy, pfn->fname, len);
    copy[len] = 0;
    pfn->fname = reinterpret_cast<const char*>(copy);
    // From here on len includes the terminator, so "a.ps" goes from 4 to 5. kq_free_file_name
    // passes this value as the allocated size, so it must not be changed in between.
    pfn->len = len + 1;
    pfn->memory = mem;
    return 0;
}

void kq_free_file_name(kq_parsed_file_name* pfn, const char* cname) {
    // Only a name with an owning memory was allocated; a borrowed one is just forgotten. Clearing
    // the fields makes a second call harmless.
    if (pfn->fname && pfn->memory)
        kq_free_string(pfn->memory, reinterpret_cast<uint8_t*>(const_cast<char*>(pfn->fname)),
                       pfn->len, cname);
    pfn->fname = nullptr;
    pfn->memory = nullptr;
}

// --- Enumeration ---------------------------------------------------------------------------------

kq_file_enum* kq_enumerate_files_init(const char* pat, uint32_t patlen, kq_memory_t* mem) {
    kq_parsed_file_name pfn;
    // Uses the ordinary parser, so a pattern naming a command-line-only device gives no
    // enumeration.
    if (kq_parse_file_name(&pfn, pat, patlen, mem) < 0) return nullptr;
    kx_io_device* iodev = pfn.iodev ? pfn.iodev : kq_getiodevice(mem, 0);
    if (!iodev || pfn.len == 0) return nullptr;
    // Both slots are checked before the device creates anything, because an enumerator without a
    // next procedure could not be used.
    if (iodev->procs.enumerate_files == iodev_no_enumerate_files || !iodev->procs.enumerate_next)
        return nullptr;
    void* dev_enum = iodev->procs.enumerate_files(iodev, pfn.fname, pfn.len, mem);
    if (!dev_enum) return nullptr;
    auto* pfen = kq_alloc_struct_object<kq_file_enum>(mem, &st_kq_file_enum, "kq_enumerate_files_init");
    if (!pfen) {
        // The device's enumerator already exists at this point and has no other owner, so it has
        // to be closed here.
        if (iodev->procs.enumerate_close) iodev->procs.enumerate_close(dev_enum);
        return nullptr;
    }
    pfen->memory = mem;
    pfen->piodev = iodev;
    pfen->pfile_enum = dev_enum;
    // Results repeat the form of the pattern: "%os%*.ps" yields names starting with "%os%", while
    // "*.ps" yields plain names.
    pfen->prepend_iodev_name = pfn.iodev != nullptr;
    return pfen;
}

uint32_t kq_enumerate_files_next(kq_file_enum* pfen, char* ptr, uint32_t maxlen) {
    uint32_t head = 0;
    if (pfen->prepend_iodev_name) {
        head = uint32_t(std::strlen(pfen->piodev->dname));
        // When not even the prefix fits, the result exceeds maxlen to signal that. With "%os%" and
        // maxlen 3 it returns 4, writes nothing and doesn't advance the device's enumeration. The
        // test also keeps maxlen - head below from wrapping.
        if (maxlen < head) return maxlen + 1;
        std::memcpy(ptr, pfen->piodev->dname, head);
    }
    const uint32_t n = pfen->piodev->procs.enumerate_next(pfen->pfile_enum, ptr + head, maxlen - head);
    // The end value has to be caught before head is added, or it would wrap into a small length.
    // The wrapper is freed here, so after ~0u the caller must neither use pfen again nor pass it
    // to kq_enumerate_files_close.
    if (n == ~0u) {
        kq_free_object(pfen->memory, pfen, "kq_enumerate_files_close");
        return ~0u;
    }
    return head + n;
}

// Meant for stopping before the end has been reached; null is accepted. The device's enumerator is
// closed first, since the pointers to it and to its device are held in pfen.
void kq_enumerate_files_close(kq_file_enum* pfen) {
    if (!pfen) return;
    if (pfen->piodev->procs.enumerate_close) pfen->piodev->procs.enumerate_close(pfen->pfile_enum);
    kq_free_object(pfen->memory, pfen, "kq_enumerate_files_close");
}

}  // namespace corvane
