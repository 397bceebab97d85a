// The standard security handler of the PDF writer: RC4 with MD5-derived
// keys of 40 to 128 bits, revisions 2 and 3.  This is the legacy PDF
// scheme: it keeps casual readers out, it does not give confidentiality.
//
// At open the owner value O, the user value U and the document key are
// computed from the passwords, the permissions and the file identifier;
// every string and stream of an object is then enciphered with a key made
// from the document key and the object's number.  The passwords and the
// key are wiped at close and never reported or printed.
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/devices/pdf/pdf_security.h"
#include "base/param/param_print.h"
#include "base/stream/filter_md5.h"
#include "base/stream/stream_print.h"

namespace corvane {

namespace {

// The standard 32 bytes that complete a password.
constexpr std::uint8_t pdf_password_padding[32] = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

// Keeps at most 32 bytes of the password and fills the rest from the start of the padding. A
// 5-byte password is followed by the first 27 padding bytes; an empty one gives the whole padding,
// and its data pointer is then never touched.
void pdf_pad_password(const kq_param_string& pw, std::uint8_t out[32]) {
    const std::uint32_t n = pw.size < 32 ? pw.size : 32;
    if (n) std::memcpy(out, pw.data, n);
    std::memcpy(out + n, pdf_password_padding, 32 - n);
}

// Enciphers in place. The state is built anew for each call, so the key stream starts from its
// beginning every time and two calls with the same key undo each other.
void pdf_rc4(const std::uint8_t* key, int key_length, std::uint8_t* data, std::uint32_t length) {
    stream_arcfour_state st;
    s_arcfour_set_key(&st, key, key_length);
    s_arcfour_process_buffer(&st, data, length);
    std::memset(static_cast<void*>(&st), 0, sizeof st);
}

// Prints the program's identification, then the message, which brings its own newline. The result
// is always the range error, so a check can return this call directly.
int pdf_security_fail(kx_device_pdf* pdev, const char* message) {
    emprintf_program_ident(pdev->memory, kq_program_name(), kq_revision_number());
    errprintf(pdev->memory, "%s", message);
    return_error(kq_error_rangecheck);
}

}  // namespace

// The digest is both input and output: n bytes are taken in before kq_md5_finish overwrites all
// 16. With n = 5 only the first five bytes of one round reach the next.
void Adobe_magic_loop_50(std::uint8_t digest[16], int n) {
    for (int i = 0; i < 50; ++i) {
        kq_md5_state md5;
        kq_md5_init(&md5);
        kq_md5_append(&md5, digest, n);
        kq_md5_finish(&md5, digest);
    }
}

// The pass with the unchanged key is the caller's, made just before, which brings the total to 20.
// Each pass starts again from the original key, not from the previous k: a key byte 0x28 becomes
// 0x2B in pass 3. key_length may not exceed the 16 bytes of k.
void Adobe_magic_loop_19(std::uint8_t* data, int length, const std::uint8_t* key, int key_length) {
    std::uint8_t k[16];
    for (int i = 1; i <= 19; ++i) {
        for (int j = 0; j < key_length; ++j) k[j] = static_cast<std::uint8_t>(key[j] ^ i);
        pdf_rc4(k, key_length, data, static_cast<std::uint32_t>(length));
    }
    std::memset(k, 0, sizeof k);
}

// Hashes the n bytes of the document key, the low three bytes of the object number, lowest first,
// and two zero bytes for the generation. Object 0x012345 adds 45 23 01 00 00.
int pdf_object_key(const kx_device_pdf* pdev, std::int64_t object_number, std::uint8_t key[16]) {
    const int n = static_cast<int>(pdev->KeyLength / 8);
    std::uint8_t data[16 + 5];
    std::memcpy(data, pdev->encryption_key, n);
    data[n] = static_cast<std::uint8_t>(object_number);
    data[n + 1] = static_cast<std::uint8_t>(object_number >> 8);
    data[n + 2] = static_cast<std::uint8_t>(object_number >> 16);
    data[n + 3] = 0;
    data[n + 4] = 0;
    kq_md5_state md5;
    kq_md5_init(&md5);
    kq_md5_append(&md5, data, n + 5);
    kq_md5_finish(&md5, key);
    std::memset(data, 0, sizeof data);
    // The length is n + 5 held at the 16 bytes MD5 gives: 40 bits make 10 bytes, 80 bits make 15,
    // and from 88 bits on it is 16.
    return pdev->KeyLength < 88 ? n + 5 : 16;
}

int pdf_standard_encrypt_init(kx_device_pdf* pdev, std::int64_t object_number,
                              stream_arcfour_state* state) {
    std::uint8_t key[16];
    const int length = pdf_object_key(pdev, object_number, key);
    const int code = s_arcfour_set_key(state, key, length);
    std::memset(key, 0, sizeof key);
    return code < 0 ? code : 0;
}

// Checks everything before computing anything, then works in a fixed order: O needs both
// passwords, the document key needs O, and U needs the document key. Without passwords and with
// KeyLength 0 it succeeds and leaves encryption off.
int pdf_security_setup(kx_device_pdf* pdev) {
    if (pdev->OwnerPassword.size == 0) {
        if (pdev->UserPassword.size != 0)
            return pdf_security_fail(pdev,
                                     "User password is specified. Need an Owner password or both.\n");
        if (pdev->KeyLength != 0)
            return pdf_security_fail(pdev, "Can't accept encryption options without a password.\n");
        return 0;
    }
    if (pdev->PDFX) return pdf_security_fail(pdev, "Encryption is not allowed in a PDF/X doucment.\n");
    if (pdev->ForOPDFRead)
        return pdf_security_fail(pdev, "Encryption is not supported with ForOPDFRead.\n");
    // From here KeyLength is nonzero, which is what pdf_is_encrypting tests.
    if (pdev->KeyLength == 0) pdev->KeyLength = 40;
    // A key below 40 bits would be written with /V 0, which no reader takes.
    if (pdev->KeyLength < 40)
        return pdf_security_fail(pdev, "PDF encryption key length must be at least 40 bits.\n");
    if (pdev->encryption_V == 0) pdev->encryption_V = pdev->KeyLength == 40 ? 1 : 2;
    if (pdev->encryption_V > 1 && pdev->CompatibilityLevel < 1.4)
        return pdf_security_fail(pdev, "PDF 1.3 only supports 40 bits keys.\n");
    if (pdev->EncryptionR == 0) pdev->EncryptionR = 2;
    if (pdev->EncryptionR != 2 && pdev->EncryptionR != 3)
        return pdf_security_fail(pdev, "Encryption revisions 2 and 3 are only supported.\n");
    if (pdev->EncryptionR == 3 && pdev->CompatibilityLevel < 1.4)
        return pdf_security_fail(pdev, "PDF 1.3 only supports the encryption revision 2.\n");
    // This limit and the multiple of 8 keep n between 5 and 16 below, so that n bytes fit the
    // digest and the key buffers.
    if (pdev->KeyLength > 128)
        return pdf_security_fail(pdev, "The maximal length of PDF encryption key is 128 bits.\n");
    if (pdev->KeyLength % 8 != 0)
        return pdf_security_fail(pdev, "PDF encryption key length must be a multiple of 8.\n");
    const std::uint32_t perms = static_cast<std::uint32_t>(pdev->Permissions);
    if (pdev->EncryptionR == 2) {
        // Bits 2 to 5 are free; the two lowest must be clear and all from bit 6 up set.
        // Permissions of -4 (0xFFFFFFFC) pass, -1 fails on its low bits.
        if ((perms & 0xFFFFFFC3u) != 0xFFFFFFC0u)
            return pdf_security_fail(pdev, "Some of Permissions are not allowed with R=2.\n");
        // Since the revision defaults to 2, a KeyLength of 128 given alone gets version 2 and is
        // refused here; long keys need EncryptionR set to 3.
        if (pdev->encryption_V == 2 && pdev->KeyLength > 40)
            return pdf_security_fail(pdev,
                                     "Encryption version 2 revision 2 with KeyLength > 40 appears "
                                     "incompatible to some viewers. With long keys use revision 3.\n");
    }
    const int n = static_cast<int>(pdev->KeyLength / 8);
    const bool r3 = pdev->EncryptionR == 3;
    std::uint8_t owner[32], user[32], digest[16];
    kq_md5_state md5;
    // O.
    pdf_pad_password(pdev->OwnerPassword, owner);
    pdf_pad_password(pdev->UserPassword, user);
    kq_md5_init(&md5);
    kq_md5_append(&md5, owner, 32);
    kq_md5_finish(&md5, digest);
    if (r3) Adobe_magic_loop_50(digest, 16);
    // O is the padded user password enciphered under a key made from the owner password. The user
    // password may be empty, and the padding alone is then enciphered.
    std::memcpy(pdev->encryption_O, user, 32);
    pdf_rc4(digest, n, pdev->encryption_O, 32);
    if (r3) Adobe_magic_loop_19(pdev->encryption_O, 32, digest, n);
    // The document key.
    const std::uint8_t p[4] = {static_cast<std::uint8_t>(perms), static_cast<std::uint8_t>(perms >> 8),
                               static_cast<std::uint8_t>(perms >> 16),
                               static_cast<std::uint8_t>(perms >> 24)};
    // The order of these parts is fixed, because a reader repeats the same hash to get the key.
    // The permissions go in lowest byte first: -4 gives FC FF FF FF.
    kq_md5_init(&md5);
    kq_md5_append(&md5, user, 32);
    kq_md5_append(&md5, pdev->encryption_O, 32);
    kq_md5_append(&md5, p, 4);
    kq_md5_append(&md5, pdev->file_id, 16);
    if (r3 && !pdev->encrypt_metadata) {
        const std::uint8_t ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        kq_md5_append(&md5, ff, 4);
    }
    kq_md5_finish(&md5, digest);
    // Here only the n key bytes are hashed again, unlike the full 16 for the owner digest above.
    if (r3) Adobe_magic_loop_50(digest, n);
    std::memset(pdev->encryption_key, 0, sizeof pdev->encryption_key);
    std::memcpy(pdev->encryption_key, digest, n);
    // U.
    if (r3) {
        kq_md5_init(&md5);
        kq_md5_append(&md5, pdf_password_padding, 32);
        kq_md5_append(&md5, pdev->file_id, 16);
        kq_md5_finish(&md5, digest);
        pdf_rc4(pdev->encryption_key, n, digest, 16);
        Adobe_magic_loop_19(digest, 16, pdev->encryption_key, n);
        std::memcpy(pdev->encryption_U, digest, 16);
        // Only the first 16 bytes of U are computed in revision 3; the padding merely fills the
        // field to 32.
        std::memcpy(pdev->encryption_U + 16, pdf_password_padding, 16);
    } else {
        std::memcpy(pdev->encryption_U, pdf_password_padding, 32);
        pdf_rc4(pdev->encryption_key, n, pdev->encryption_U, 32);
    }
    std::memset(owner, 0, sizeof owner);
    std::memset(user, 0, sizeof user);
    std::memset(digest, 0, sizeof digest);
    std::memset(static_cast<void*>(&md5), 0, sizeof md5);
    // Set last, so a failed check leaves the hook as it was.
    pdev->encrypt_init = pdf_standard_encrypt_init;
    return 0;
}

bool pdf_is_encrypting(const kx_device_pdf* pdev) { return pdev->KeyLength != 0; }

int pdf_write_encrypt_dict(kx_device_pdf* pdev, std::int64_t* pid) {
    *pid = 0;
    if (!pdf_is_encrypting(pdev)) return 0;
    const std::int64_t id = pdf_begin_obj(pdev, rt_encrypt);
    if (id < 0) return static_cast<int>(id);
    stream* s = pdev->output_stream;
    // Strings of the Encrypt dictionary itself are never enciphered.
    const std::uint32_t key_length = pdev->KeyLength;
    // While KeyLength is 0, pdf_is_encrypting answers false; /Length therefore comes from the
    // saved copy. No return may be added before the value is put back.
    pdev->KeyLength = 0;
    stream_puts(s, "<<");
    stream_puts(s, "/Filter /Standard ");
    pprintld1(s, "/V %ld ", static_cast<long>(pdev->encryption_V));
    pprintld1(s, "/Length %ld ", static_cast<long>(key_length));
    pprintld1(s, "/R %ld ", static_cast<long>(pdev->EncryptionR));
    pprintld1(s, "/P %ld ", static_cast<long>(static_cast<std::uint32_t>(pdev->Permissions)));
    stream_puts(s, "/O ");
    pdf_put_string(pdev, pdev->encryption_O, sizeof pdev->encryption_O);
    stream_puts(s, "\n/U ");
    pdf_put_string(pdev, pdev->encryption_U, sizeof pdev->encryption_U);
    stream_puts(s, ">>\n");
    pdev->KeyLength = key_length;
    const int code = pdf_end_obj(pdev, rt_encrypt);
    if (code < 0) return code;
    *pid = id;
    return 0;
}

// Call it only after the last object key has been made, since pdf_object_key reads the key cleared
// here.
void pdf_security_wipe(kx_device_pdf* pdev) {
    std::memset(pdev->encryption_key, 0, sizeof pdev->encryption_key);
    kq_memory_t* mem = pdev->memory;
    kq_param_string* pws[2] = {&pdev->OwnerPassword, &pdev->UserPassword};
    for (kq_param_string* pw : pws) {
        // Persistent strings are not this device's to change or free, so they are only let go.
        // Resetting the entry afterwards makes a second call find nothing to free.
        if (pw->data && !pw->persistent) {
            std::memset(const_cast<std::uint8_t*>(pw->data), 0, pw->size);
            kq_free_const_string(mem, pw->data, pw->size, "pdf password");
        }
        *pw = kq_param_string{};
    }
}

}  // namespace corvane
