// The program entry of corvane: the whole run is the job driver's.  This is
// where the program is put together: it names the language interpreters it
// is built with (each library defines its record), so the linker takes them
// out of their static libraries.  The driver itself names none of them.
#include "pl/pl_interp.h"
#include "pl/pl_main.h"

namespace corvane {
extern const pl_interp_procs_t pcl_implementation;   // PCL5 with HP-GL/2 (pcl/)
extern const pl_interp_procs_t pxl_implementation;   // PCL XL (pclxl/)
}

int main(int argc, char** argv)
{
    // In order of preference when nothing else selects a language.
    static const corvane::pl_interp_procs_t* const languages[] = {
        &corvane::pcl_implementation,
        &corvane::pxl_implementation,
        nullptr,
    };
    return corvane::pl_main(argc, argv, languages);
}
