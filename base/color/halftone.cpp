// Halftone record descriptors and the release of a device halftone's orders.
#include "base/color/halftone.h"

namespace corvane {

const kq_struct_type_t st_halftone = kq_make_struct_type<kq_halftone>("kq_halftone");
const kq_struct_type_t st_device_halftone = kq_make_struct_type<kx_device_halftone>("kx_device_halftone");
const kq_struct_type_t st_ht_order_component =
    kq_make_struct_type<kx_ht_order_component>("kx_ht_order_component");

static void ht_order_release(kx_ht_order* order, kq_memory_t* memory) {
    if (order->data) kq_free_object(order->data_memory ? order->data_memory : memory, order->data,
                                    "kx_ht_order_release");
    order->data = nullptr;
}

void kx_device_halftone_release(kx_device_halftone* pdht, kq_memory_t* memory) {
    if (pdht->components) {
        for (std::uint32_t i = 0; i < pdht->num_comp; ++i) {
            kx_ht_order* o = &pdht->components[i].corder;
            // Components that use the default order's storage leave it to the
            // default order's release below.
            if (o->data != pdht->order.data) ht_order_release(o, memory);
        }
        kq_free_object(memory, pdht->components, "kx_device_halftone_release");
        pdht->components = nullptr;
        pdht->num_comp = 0;
    }
    ht_order_release(&pdht->order, memory);
}

}  // namespace corvane
