// Interfaces served over binder, and the local implementation side of one (BnInterface).
#pragma once

#include <binder/Binder.h>

namespace android {

class IInterface : public virtual RefBase {
  public:
    IInterface();
    // The binder object of this interface.
    static sp<IBinder> asBinder(const IInterface *iface);

  protected:
    virtual ~IInterface();
    virtual IBinder *onAsBinder() = 0;
};

// An interface implemented in this process: the interface and its binder object share one
// RefBase. INTERFACE declares `static const String16 descriptor`.
template <typename INTERFACE> class BnInterface : public INTERFACE, public BBinder {
  public:
    virtual sp<IInterface> queryLocalInterface(const String16 &descriptor);
    virtual const String16 &getInterfaceDescriptor() const;

  protected:
    virtual IBinder *onAsBinder();
};

template <typename INTERFACE>
sp<IInterface> BnInterface<INTERFACE>::queryLocalInterface(const String16 &descriptor) {
    if (descriptor == INTERFACE::descriptor)
        return sp<IInterface>(this);
    return sp<IInterface>();
}

template <typename INTERFACE>
const String16 &BnInterface<INTERFACE>::getInterfaceDescriptor() const {
    return INTERFACE::descriptor;
}

template <typename INTERFACE> IBinder *BnInterface<INTERFACE>::onAsBinder() { return this; }

} // namespace android
