// The PostScript writer's image cache: bitmaps that carry an id (glyphs
// from the character cache, repeated pattern tiles) are written once per
// page as a named procedure and later called by name.  Each id has two
// possible places among 197 (id mod 197, and 121 further on); insertions
// alternate between them, overwriting what was there.  The cache is emptied
// at every page end, since the procedures live inside the page's save level.
#include <initializer_list>

#include "base/devices/ps/pswrite.h"

namespace corvane {

void image_cache_reset(kx_device_pswrite* pdev) {
    for (psw_image_cache_entry& e : pdev->image_cache) e = psw_image_cache_entry{kx_no_bitmap_id, 0, 0};
    pdev->cache_toggle = 0;
}

int image_cache_lookup(kx_device_pswrite* pdev, kx_bitmap_id id, int width, int height,
                       bool enter) {
    if (id == kx_no_bitmap_id) return -1;
    const int i1 = static_cast<int>(id % psw_image_cache_size);
    const int i2 = (i1 + psw_image_cache_step) % psw_image_cache_size;
    for (const int i : {i1, i2}) {
        const psw_image_cache_entry& e = pdev->image_cache[i];
        if (e.id == id && e.width == width && e.height == height) return i;
    }
    if (!enter) return -1;
    // The sizes are kept in 16 bits; a bitmap that does not fit is not cached.
    if (width < 0 || width > 0xffff || height < 0 || height > 0xffff) return -1;
    pdev->cache_toggle = !pdev->cache_toggle;
    const int i = pdev->cache_toggle ? i2 : i1;
    pdev->image_cache[i] = psw_image_cache_entry{id, static_cast<std::uint16_t>(width),
                                                 static_cast<std::uint16_t>(height)};
    return i;
}

void image_cache_name(int k, char name[4]) {
    const int hi = k / 26;
    int n = 0;
    if (hi >= 10) name[n++] = static_cast<char>('0' + hi / 10);
    name[n++] = static_cast<char>('0' + hi % 10);
    name[n++] = static_cast<char>('A' + k % 26);
    name[n] = 0;
}

}  // namespace corvane
