// Writing and reading the compact matrix encoding through streams.
#include <cstdint>

#include "base/core/errors.h"
#include "base/geom/matrix.h"
#include "base/stream/stream.h"

namespace corvane {

int sput_matrix(stream* s, const kq_matrix* m) {
    std::uint8_t buf[kq_matrix_max_encoded_size];
    const int n = kx_matrix_encode(m, buf);
    std::uint32_t written;
    return sputs(s, buf, static_cast<std::uint32_t>(n), &written);
}

int sget_matrix(stream* s, kq_matrix* m) {
    const int b = sgetc(s);
    if (b < 0) return b;
    std::uint8_t buf[kq_matrix_max_encoded_size] = {};
    buf[0] = static_cast<std::uint8_t>(b);
    // Values per pair code, then one per translation bit.
    static const int per_code[4] = {0, 1, 1, 2};
    const int n = per_code[b >> 6] + per_code[(b >> 4) & 3] + ((b >> 3) & 1) + ((b >> 2) & 1);
    for (int i = 0; i < n; ++i) {
        std::uint32_t got = 0;
        const int status = sgets(s, buf + 1 + 4 * i, 4, &got);
        // End of data is accepted: bytes that did not arrive read as zero.
        if (status < status_eod) return kq_error_ioerror;
    }
    return kx_matrix_decode(buf, static_cast<std::uint32_t>(1 + 4 * n), m) < 0 ? kq_error_ioerror : 0;
}

}  // namespace corvane
