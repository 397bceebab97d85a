// The download budget of one PCL5 instance.
//
// Downloaded patterns, fonts and characters, macros and symbol sets (and the
// full-size renderings made of patterns stored short) are held until a job
// deletes them, so a small job stating large sizes could otherwise make the
// program hold any amount of memory.  Every such download reserves its bytes
// first; past the budget it is refused: nothing is stored and the job goes
// on.  The budget is a setting whose default no real job reaches.
#pragma once

#include <cstdint>

namespace corvane {

struct pcl_state_t;

inline constexpr std::uint64_t pcl_default_download_budget = std::uint64_t{256} << 20;

// Reserves `bytes` for something about to be stored: 0, or -25 when the
// downloads held plus `bytes` would pass the budget (with a message).
//
// The reservations are a running upper bound of what is held: when it
// reaches the budget, what is really held is counted again (deletions are
// not tracked one by one), so the count is walked only when the budget is
// nearly used up.
int pcl_download_reserve(pcl_state_t* pcs, std::uint64_t bytes);

// The bytes of downloads the instance holds now: soft fonts (headers and
// characters), macros (and the one being defined), downloaded symbol maps,
// user and raster-fill patterns and the pixels their renderings own.
std::uint64_t pcl_download_bytes_held(const pcl_state_t* pcs);

// Sets the budget (the default at instance creation is
// pcl_default_download_budget).
void pcl_set_download_budget(pcl_state_t* pcs, std::uint64_t bytes);

}  // namespace corvane
