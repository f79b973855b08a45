// Strong counts of reference-counted objects.
#include <utils/RefBase.h>

namespace android {

RefBase::RefBase() : mStrong(0) {}

RefBase::~RefBase() {}

void RefBase::incStrong(const void *) const { __atomic_add_fetch(&mStrong, 1, __ATOMIC_RELAXED); }

void RefBase::decStrong(const void *) const {
    // Release so that every write made through this reference happens before the delete;
    // acquire in the thread that deletes.
    if (__atomic_sub_fetch(&mStrong, 1, __ATOMIC_ACQ_REL) == 0)
        delete this;
}

int32_t RefBase::getStrongCount() const { return __atomic_load_n(&mStrong, __ATOMIC_RELAXED); }

} // namespace android
