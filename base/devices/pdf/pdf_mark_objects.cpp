// pdfmark operators that build named objects, forms and pass-through.
// Not built yet: each refuses its request.
#include "base/core/errors.h"
#include "base/devices/pdf/pdf_mark.h"

namespace corvane {

#define PDFMARK_NOT_YET(name)                                                                   \
    int name(kx_device_pdf*, kq_param_string*, std::uint32_t, const kq_matrix*,                \
             const kq_param_string*) {                                                          \
        return_error(kq_error_undefined);                                                       \
    }
PDFMARK_NOT_YET(pdfmark_PS)
PDFMARK_NOT_YET(pdfmark_BP)
PDFMARK_NOT_YET(pdfmark_EP)
PDFMARK_NOT_YET(pdfmark_SP)
PDFMARK_NOT_YET(pdfmark_OBJ)
PDFMARK_NOT_YET(pdfmark_PUT)
PDFMARK_NOT_YET(pdfmark_PUTDICT)
PDFMARK_NOT_YET(pdfmark_PUTINTERVAL)
PDFMARK_NOT_YET(pdfmark_PUTSTREAM)
PDFMARK_NOT_YET(pdfmark_APPEND)
PDFMARK_NOT_YET(pdfmark_CLOSE)
PDFMARK_NOT_YET(pdfmark_NamespacePush)
PDFMARK_NOT_YET(pdfmark_NamespacePop)
PDFMARK_NOT_YET(pdfmark_NI)

}  // namespace corvane
