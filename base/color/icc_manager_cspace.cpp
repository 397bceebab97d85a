// The three device colour spaces the imager state allocates.
#include "base/color/icc_manager_cspace.h"

#include "base/color/icc_manager.h"

namespace corvane {

const kq_struct_type_t st_color_space = kq_make_struct_type<kq_color_space>("kq_color_space");

static int num_components_1(const kq_color_space*) { return 1; }
static int num_components_3(const kq_color_space*) { return 3; }
static int num_components_4(const kq_color_space*) { return 4; }

const kq_color_space_type kq_color_space_type_DeviceGray = {kq_color_space_index_DeviceGray, num_components_1};
const kq_color_space_type kq_color_space_type_DeviceRGB = {kq_color_space_index_DeviceRGB, num_components_3};
const kq_color_space_type kq_color_space_type_DeviceCMYK = {kq_color_space_index_DeviceCMYK, num_components_4};

// Frees the space and drops its profile.
static void cspace_free(kq_memory_t* memory, void* object, const char* cname) {
    auto* pcs = static_cast<kq_color_space*>(object);
    rc_decrement(pcs->icc_profile, cname);
    if (memory) kq_free_object(memory, pcs, cname);
}

static kq_color_space* cspace_new(kq_memory_t* memory, const kq_color_space_type* type,
                                  std::uint64_t id, const char* cname) {
    auto* pcs = kq_alloc_struct_object<kq_color_space>(memory, &st_color_space, cname);
    if (!pcs) return nullptr;
    rc_init_free(pcs, memory, 1, cspace_free);
    pcs->type = type;
    pcs->id = id;
    return pcs;
}

kq_color_space* kq_cspace_new_DeviceGray(kq_memory_t* memory) {
    return cspace_new(memory, &kq_color_space_type_DeviceGray, 1, "kq_cspace_new_DeviceGray");
}
kq_color_space* kq_cspace_new_DeviceRGB(kq_memory_t* memory) {
    return cspace_new(memory, &kq_color_space_type_DeviceRGB, 3, "kq_cspace_new_DeviceRGB");
}
kq_color_space* kq_cspace_new_DeviceCMYK(kq_memory_t* memory) {
    return cspace_new(memory, &kq_color_space_type_DeviceCMYK, 4, "kq_cspace_new_DeviceCMYK");
}

}  // namespace corvane
