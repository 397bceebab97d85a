// I/O devices: named file systems and special files behind "%name%" prefixes.
//
// A file name may begin with a device prefix: "%rom%iccprofiles/x.icc" is a
// file of the compiled-in read-only file system, "%pipe%cmd" a command whose
// standard input receives output, "%stdout%" the standard output; a name
// without a prefix is a file of the operating system ("%os%").  Each library
// context holds writable copies of the six built-in devices.
//
// Trust.  A name that comes from job data (a font or profile name, a resource
// path) must never start a command.  The pipe device is therefore marked
// command-line-only: kq_parse_file_name, kq_findiodevice and the file
// enumeration never select it, and sfopen parses with them.  Only the
// *_command_line entry points, which callers use for names given on the
// command line (such as an "OutputFile" from "-s"), reach it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "base/memory/memory.h"

namespace corvane {

struct stream;
struct kq_param_list;
struct kx_io_device;

// The 13 device operations, in this order.
struct kx_io_device_procs {
    int (*init)(kx_io_device* iodev, kq_memory_t* mem);
    int (*open_device)(kx_io_device* iodev, const char* access, stream** ps, kq_memory_t* mem);
    // Absent (none) means: the generic file opening over `fopen`.
    int (*open_file)(kx_io_device* iodev, const char* fname, uint32_t namelen, const char* access,
                     stream** ps, kq_memory_t* mem);
    int (*fopen)(kx_io_device* iodev, const char* fname, const char* access, std::FILE** pfile,
                 char* rfname, uint32_t rnamelen);
    int (*fclose)(kx_io_device* iodev, std::FILE* file);
    int (*delete_file)(kx_io_device* iodev, const char* fname);
    int (*rename_file)(kx_io_device* iodev, const char* from, const char* to);
    int (*file_status)(kx_io_device* iodev, const char* fname, struct stat* pstat);
    void* (*enumerate_files)(kx_io_device* iodev, const char* pat, uint32_t patlen, kq_memory_t* mem);
    // Length of the next name, or all ones at the end (the enumerator is
    // then freed by the device).
    uint32_t (*enumerate_next)(void* pfen, char* ptr, uint32_t maxlen);
    void (*enumerate_close)(void* pfen);
    int (*get_params)(kx_io_device* iodev, kq_param_list* plist);
    int (*put_params)(kx_io_device* iodev, kq_param_list* plist);
};

struct kx_io_device {
    const char* dname;  // with both percent signs: "%os%"
    const char* dtype;  // "FileSystem" or "Special"
    kx_io_device_procs procs;
    void* state;        // device-private state, or none
    // Nonzero for devices that names from job data may not select (the pipe
    // device): only the command-line entry points find them.
    int32_t command_line_only;
};
static_assert(std::is_trivially_copyable_v<kx_io_device>);
extern const kq_struct_type_t st_io_device;  // "kx_io_device"

inline constexpr int kx_io_device_count = 6;

// The built-in devices, in table order ("%os%" first: the default device).
extern const kx_io_device kq_iodev_os;
extern const kx_io_device kq_iodev_pipe;
extern const kx_io_device kq_iodev_rom;  // romfs.cpp
extern const kx_io_device kq_iodev_stdin;
extern const kx_io_device kq_iodev_stdout;
extern const kx_io_device kq_iodev_stderr;
extern const kx_io_device* const kx_io_device_table[kx_io_device_count];

// The per-context table: writable device copies and the root that registers
// them with the memory.
struct kx_io_device_table_t {
    kx_io_device* devices[kx_io_device_count];
    kq_gc_root_t root;
};
extern const kq_struct_type_t st_io_device_ptr_element;

// The defaults.
int iodev_no_init(kx_io_device*, kq_memory_t*);
int iodev_no_open_device(kx_io_device*, const char*, stream**, kq_memory_t*);
int iodev_no_open_file(kx_io_device*, const char*, uint32_t, const char*, stream**, kq_memory_t*);
int iodev_no_fopen(kx_io_device*, const char*, const char*, std::FILE**, char*, uint32_t);
int iodev_no_fclose(kx_io_device*, std::FILE*);
int iodev_no_delete_file(kx_io_device*, const char*);
int iodev_no_rename_file(kx_io_device*, const char*, const char*);
int iodev_no_file_status(kx_io_device*, const char*, struct stat*);
void* iodev_no_enumerate_files(kx_io_device*, const char*, uint32_t, kq_memory_t*);
int iodev_no_get_params(kx_io_device*, kq_param_list*);
int iodev_no_put_params(kx_io_device*, kq_param_list*);

// "%os%" and "%pipe%" operations.
int iodev_os_fopen(kx_io_device*, const char* fname, const char* access, std::FILE** pfile,
                   char* rfname, uint32_t rnamelen);
int iodev_os_fclose(kx_io_device*, std::FILE* file);
int pipe_fopen(kx_io_device*, const char* command, const char* access, std::FILE** pfile,
               char* rfname, uint32_t rnamelen);
int pipe_fclose(kx_io_device*, std::FILE* file);

// --- The table ------------------------------------------------------------------

// Builds the device table of the memory's library context.  0, -25, or the
// failing init's code (the context is then left without a table).
int kq_iodev_init(kq_memory_t* mem);
// Releases the table of the memory's context (devices, their state, root).
void kq_iodev_finit(kq_memory_t* mem);

// The device at index 0-5, or none.
kx_io_device* kq_getiodevice(const kq_memory_t* mem, int index);
// The device named (with or without its closing '%'); none when no device
// matches.  kq_findiodevice never returns a command-line-only device.
kx_io_device* kq_findiodevice(const kq_memory_t* mem, const char* name, uint32_t len);
kx_io_device* kq_findiodevice_command_line(const kq_memory_t* mem, const char* name, uint32_t len);

// --- File names ---------------------------------------------------------------------

struct kq_parsed_file_name {
    kq_memory_t* memory;  // owner of fname when it was copied, else none
    kx_io_device* iodev;  // none when the name had no prefix
    const char* fname;    // the file part, or none
    uint32_t len;         // its length; counts the NUL once terminated
};

// Splits "%device%file" into device and file part.  -22 for an empty name
// or an unknown device; a name selecting a command-line-only device gives
// -9 (invalidfileaccess) from kq_parse_file_name.
int kq_parse_file_name(kq_parsed_file_name* pfn, const char* pname, uint32_t len,
                       kq_memory_t* memory);
int kq_parse_file_name_command_line(kq_parsed_file_name* pfn, const char* pname, uint32_t len,
                                    kq_memory_t* memory);
// Parses, gives -22 for an empty file part, and terminates the name.
int kq_parse_real_file_name(kq_parsed_file_name* pfn, const char* pname, uint32_t len,
                            kq_memory_t* mem, const char* cname);
// Sets the device to "%os%" when none was named and copies the file part
// into a new NUL-terminated string (unless already owned).
int kq_terminate_file_name(kq_parsed_file_name* pfn, kq_memory_t* mem, const char* cname);
void kq_free_file_name(kq_parsed_file_name* pfn, const char* cname);

// C library error numbers as error codes.
int kq_fopen_errno_to_code(int eno);

// --- Enumeration across devices ---------------------------------------------------------

struct kq_file_enum {
    kq_memory_t* memory;
    kx_io_device* piodev;
    void* pfile_enum;            // the device's own enumerator
    int32_t prepend_iodev_name;  // the pattern had a prefix: names get it too
};
extern const kq_struct_type_t st_kq_file_enum;  // "kq_file_enum"

kq_file_enum* kq_enumerate_files_init(const char* pat, uint32_t patlen, kq_memory_t* mem);
// Length of the next name (with the device prefix when the pattern had one),
// or all ones at the end (the enumerator is then freed).  A result above
// maxlen means the name did not fit.
uint32_t kq_enumerate_files_next(kq_file_enum* pfen, char* ptr, uint32_t maxlen);
void kq_enumerate_files_close(kq_file_enum* pfen);

// --- Parameters ---------------------------------------------------------------------------

// Writes "Type" (the device's dtype, as a name), then the device's own
// parameters; the first negative result.
int kq_getdevparams(kx_io_device* iodev, kq_param_list* plist);
int kq_putdevparams(kx_io_device* iodev, kq_param_list* plist);

}  // namespace corvane
