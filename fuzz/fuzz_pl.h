// What the job-driver targets share: two small stand-in languages (one that
// auto-senses "\033E", one ") HP-PCL XL") that take data up to the universal
// exit language sequence, end a page on a form feed and fail on '!' (and
// report a job started twice, or an instance freed with its job open), a
// device that draws nothing, and a folder tree in which the PJL volumes are
// rooted, checked after each run for files written outside the volumes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/device/device.h"
#include "pl/pl_interp.h"

namespace corvane::fuzz {

extern const pl_interp_procs_t* const stand_in_languages[];
extern const kx_device* const stand_in_devices[];

// A gray letter-size device of `dpi` that draws nothing and ejects its
// pages without output, for targets that run a real language.
kx_device make_quiet_device(const char* name, int dpi);

// A fresh folder tree <top>/a/b/c with the volumes in c/v0 and c/v1 (the
// volume roots are set to them), made once per process.  Returns c.
const std::string& pjl_sandbox();
// Writes the job's bytes to <sandbox>/in-<target> and returns that path;
// the input fails when the file cannot be written.
std::string write_job_file(const char* target, const char* data, std::size_t size);
// Fails the input when anything exists under <top> outside c/v0, c/v1 and
// the files the harness itself wrote into c; then empties both volumes.
void check_and_clear_sandbox(const char* target);
// Writes the input into the sandbox as a job file and runs the job driver on
// it with the given languages and devices, then checks the sandbox and the
// memory (the target's name goes into any failure).
void run_job_in_sandbox(const char* target, const std::uint8_t* data, std::size_t size,
                        const pl_interp_procs_t* const* languages, const kx_device* const* devices);

}  // namespace corvane::fuzz
