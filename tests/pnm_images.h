// Reading the raw PBM, PGM and PPM files the program writes, for the
// whole-job tests that compare its pages.
#pragma once

#include <cctype>
#include <string>
#include <vector>

// One image of a PNM stream.
struct pnm_image {
    std::string magic;
    int width = 0, height = 0, maxval = 1;
    std::string data;
};

// Every image of a stream of raw PBM, PGM or PPM images (maxval below 256).
inline std::vector<pnm_image> read_pnms(const std::string& s) {
    std::vector<pnm_image> images;
    std::size_t p = 0;
    auto skip = [&] {
        while (p < s.size() && (std::isspace(static_cast<unsigned char>(s[p])) || s[p] == '#')) {
            if (s[p] == '#')
                while (p < s.size() && s[p] != '\n') ++p;
            else
                ++p;
        }
    };
    auto number = [&] {
        skip();
        int v = 0;
        while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) v = v * 10 + (s[p++] - '0');
        return v;
    };
    while (p + 2 < s.size() && s[p] == 'P') {
        pnm_image im;
        im.magic = s.substr(p, 2);
        p += 2;
        im.width = number();
        im.height = number();
        if (im.magic != "P4") im.maxval = number();
        ++p;   // the single white space before the data
        const int comps = im.magic == "P6" ? 3 : 1;
        const std::size_t row = im.magic == "P4" ? static_cast<std::size_t>(im.width + 7) / 8
                                                 : static_cast<std::size_t>(im.width) * comps;
        const std::size_t size = row * static_cast<std::size_t>(im.height);
        if (p + size > s.size()) break;
        im.data = s.substr(p, size);
        p += size;
        images.push_back(std::move(im));
    }
    return images;
}
