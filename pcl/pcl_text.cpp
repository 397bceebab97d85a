// Text entry points of the parser.  Nothing is drawn yet: the glyph code
// lands with the fonts.
#include "pcl/pcl_text.h"

#include "pcl/pcl_state.h"

namespace corvane {

pcl_text_observer_t pcl_text_observer = nullptr;

int pcl_text(const std::uint8_t* str, std::uint32_t size, pcl_state_t* pcs, bool literal)
{
    if (pcl_text_observer)
        pcl_text_observer(pcs, str, size, literal);
    return 0;
}

int pcl_plain_char(pcl_args_t* args, pcl_state_t* pcs)
{
    const std::uint8_t c = args->command;
    return pcl_text(&c, 1, pcs, true);
}

}  // namespace corvane
