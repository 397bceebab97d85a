// Output files of devices, named by "OutputFile".
//
// A name may carry an I/O device prefix ("%stdout%", "%os%name"); "-" alone
// is the standard output, and a name beginning with '|' sends the output to
// the command that follows.  One page-number conversion (%d, %03ld, ...) is
// allowed; it is expanded with PageCount + 1 when the file is opened.  The
// name with its device prefix and the expanded number must fit 260 bytes.
//
// Trust.  Starting a command is reserved to names given on the command line.
// Every entry point takes (or defaults to) the origin of the name: a name
// from a job (PJL, PCL, PCL XL, anything read from input data) is "locked":
// "|command" and "%pipe%command" give -9 (invalidfileaccess) and nothing is
// started.  Only kx_output_file_from_command_line unlocks them.  Callers that
// store a name (a printer device's "OutputFile") store its origin beside it
// and open the file with the same origin; see kx_read_output_file_param in
// device_params.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/stream/iodev.h"

namespace corvane {

struct kx_device;

// Where an "OutputFile" value came from.  The zero value is the locked one,
// so a record that was never told otherwise cannot start a command.
enum kx_output_file_origin : int {
    kx_output_file_from_job = 0,
    kx_output_file_from_command_line = 1,
};

// Longest expanded output file name, with its terminator.
inline constexpr std::uint32_t kx_output_file_name_size = 260;

// Checks the page-number conversion of the file part of *pfn.  *pfmt is set
// to the conversion's type character (or none).  Returns 0 without a
// conversion, an upper bound of the expanded conversion's length with one,
// or -22 for a second conversion, one cut off by the end of the name, or an
// unknown character in one.  "%%" is a literal percent sign.
int kx_parse_output_format(const kq_parsed_file_name* pfn, const char** pfmt);

// Parses an "OutputFile" value into device and file part.  An empty name
// gives 0 with no device.  -22 for bad syntax, an unknown device or a name
// too long; -9 for a command from a job.  The file part points into `fname`.
int kx_parse_output_file_name(kq_parsed_file_name* pfn, const char** pfmt, const char* fname,
                              std::uint32_t fnlen, kq_memory_t* memory);
int kx_parse_output_file_name2(kq_parsed_file_name* pfn, const char** pfmt, const char* fname,
                               std::uint32_t fnlen, kq_memory_t* memory,
                               kx_output_file_origin origin);

// Opens the device's output file (positionable: mode "w+" is wanted, which
// excludes pipes).  Standard output is returned as it is.  A file that
// cannot be created writes "**** Could not open the file <name>: <reason>.\n"
// after the program identification and gives the device's code or -9.  The plain form
// treats the name as coming from a job.
int kx_device_open_output_file(const kx_device* dev, const char* fname, bool binary,
                               bool positionable, std::FILE** pfile);
int kx_device_open_output_file2(const kx_device* dev, const char* fname, bool binary,
                                bool positionable, std::FILE** pfile,
                                kx_output_file_origin origin);

// Closes a file opened from the same name: standard output is left open; a
// file on another I/O device is closed by that device (a pipe waits for its
// command); an OS file is closed by the platform layer, and a close that
// fails (data that could not be written) gives -12.
int kx_device_close_output_file(const kx_device* dev, const char* fname, std::FILE* file);

}  // namespace corvane
