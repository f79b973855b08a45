// The hardware module loader: the search the platform makes for ID.VARIANT.so, dlopen, and the
// module record by its symbol. The loader keeps no reference of its own: the one dlopen makes
// is the record's `dso`, which the caller gives back with dlclose.
#include <hardware/hardware.h>

#include <cutils/properties.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

namespace {

const char *const kVariantKeys[] = {"ro.hardware", "ro.product.board", "ro.board.platform",
                                    "ro.arch"};
const char *const kModuleDirs[] = {"/vendor/lib/hw", "/system/lib/hw"};

bool findModule(const char *id, char *path, size_t cap) {
    for (const char *key : kVariantKeys) {
        char value[PROPERTY_VALUE_MAX];
        if (property_get(key, value, "") <= 0)
            continue;
        for (const char *dir : kModuleDirs) {
            snprintf(path, cap, "%s/%s.%s.so", dir, id, value);
            if (access(path, R_OK) == 0)
                return true;
        }
    }
    for (const char *dir : kModuleDirs) {
        snprintf(path, cap, "%s/%s.default.so", dir, id);
        if (access(path, R_OK) == 0)
            return true;
    }
    return false;
}

} // namespace

int hw_get_module(const char *id, const struct hw_module_t **module) {
    if (id == nullptr || module == nullptr)
        return -EINVAL;
    *module = nullptr;
    char path[256];
    if (!findModule(id, path, sizeof(path)))
        return -ENOENT;
    void *dso = dlopen(path, RTLD_NOW);
    if (dso == nullptr) {
        fprintf(stderr, "hw_get_module: %s\n", dlerror());
        return -EINVAL;
    }
    auto *hmi = static_cast<struct hw_module_t *>(dlsym(dso, HAL_MODULE_INFO_SYM_AS_STR));
    if (hmi == nullptr) {
        dlclose(dso);
        return -EINVAL;
    }
    hmi->dso = dso;
    *module = hmi;
    return 0;
}
