// Parameter-list unserialisation of untrusted bytes, then the list read
// back, serialised and unserialised again: each form must read back whole
// and keep its length.
//
// Input: the serialised bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/param/c_param_list.h"
#include "base/param/param_serialize.h"
#include "fuzz/fuzz_support.h"

using namespace corvane;
using namespace corvane::fuzz;

namespace {

// Serialises a list switched to reading into 8-byte aligned storage.
bool serialize(kq_c_param_list* list, std::vector<std::uint64_t>* store, int* length) {
    kq_c_param_list_read(list);
    const int n = kq_param_list_serialize(list, nullptr, 0);
    if (n < 0) return false;
    store->assign(static_cast<std::size_t>(n) / 8 + 2, 0);
    if (kq_param_list_serialize(list, reinterpret_cast<std::uint8_t*>(store->data()), n) != n)
        fuzz_fail("param_list", "serialising gave another length the second time");
    *length = n;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (std::size_t{1} << 16)) return 0;
    // The format wants 8-byte alignment; the copy is exactly the input long
    // (rounded to whole words) so reads beyond it are caught.
    std::vector<std::uint64_t> aligned((size + 7) / 8);
    if (size) std::memcpy(aligned.data(), data, size);
    {
        fuzz_env env;
        kq_c_param_list first{};
        kq_c_param_list_write(&first, env.mem());
        const int used = kq_param_list_unserialize(&first, reinterpret_cast<std::uint8_t*>(aligned.data()),
                                                   static_cast<std::uint32_t>(size));
        if (used > static_cast<int>(size)) fuzz_fail("param_list", "consumed more bytes than given");
        std::vector<std::uint64_t> one;
        int n1 = 0;
        if (used >= 0 && serialize(&first, &one, &n1)) {
            // The list's own form reads back whole.  Each pass lists the keys
            // in the reverse order of the last (the list is newest first; the
            // padding of records may differ with the order), so two more
            // passes give the same length again.  The bytes themselves differ:
            // the form holds the addresses of the data it was made from.
            std::vector<std::uint64_t> form = one;
            int n = n1;
            for (int pass = 0; pass < 2; ++pass) {
                kq_c_param_list next{};
                kq_c_param_list_write(&next, env.mem());
                const int again = kq_param_list_unserialize(&next, reinterpret_cast<std::uint8_t*>(form.data()),
                                                            static_cast<std::uint32_t>(n));
                if (again != n) fuzz_fail("param_list", "a list's own serial form did not read back whole");
                std::vector<std::uint64_t> out;
                int m = 0;
                if (!serialize(&next, &out, &m)) fuzz_fail("param_list", "a list read back cannot be serialised");
                kq_c_param_list_release(&next);
                form.swap(out);
                n = m;
            }
            if (n != n1) fuzz_fail("param_list", "the serial form changed length on a round trip");
        }
        kq_c_param_list_release(&first);
        env.finish("param_list");
    }
    return 0;
}
