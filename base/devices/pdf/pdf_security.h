// The PDF writer's standard security handler (pdf_security.cpp) and its
// parameters (pdf_params.cpp).
#pragma once
#include <cstdint>

#include "base/devices/pdf/pdf_device.h"

namespace corvane {

// 50 times: the digest becomes the MD5 of its first n bytes.
void Adobe_magic_loop_50(std::uint8_t digest[16], int n);
// 19 RC4 passes over the data, pass i keyed with every key byte XOR i.
void Adobe_magic_loop_19(std::uint8_t* data, int length, const std::uint8_t* key, int key_length);
// The key of an object's strings and streams; its length in bytes.
int pdf_object_key(const kx_device_pdf* pdev, std::int64_t object_number, std::uint8_t key[16]);
int pdf_standard_encrypt_init(kx_device_pdf* pdev, std::int64_t object_number,
                              stream_arcfour_state* state);
// At open, after the file identifier: checks the security parameters and
// computes O, U and the document key; -15 after a message.
int pdf_security_setup(kx_device_pdf* pdev);
// At close: the Encrypt dictionary when encrypting (*pid its number, else 0).
int pdf_write_encrypt_dict(kx_device_pdf* pdev, std::int64_t* pid);
// Wipes and frees the passwords and the key.
void pdf_security_wipe(kx_device_pdf* pdev);

// The device's parameters.
int kdev_pdf_get_params(kx_device* dev, kq_param_list* plist);
int kdev_pdf_put_params(kx_device* dev, kq_param_list* plist);
// Frees what the parameters hold, the passwords wiped first (at close).
void pdf_release_params(kx_device_pdf* pdev);
// One pdfmark request (pdf_mark.cpp).
int pdfmark_process(kx_device_pdf* pdev, const kq_param_string_array* pma);

}  // namespace corvane
