// Binder objects of this process. Transactions are made in process: transact() runs
// onTransact on the calling thread, as the binder driver hands a nested call to the thread
// that waits in the same call chain.
#include <binder/Binder.h>
#include <binder/IInterface.h>
#include <binder/IMemory.h>
#include <binder/Parcel.h>

namespace android {

IBinder::IBinder() {}
IBinder::~IBinder() {}

sp<IInterface> IBinder::queryLocalInterface(const String16 &) { return sp<IInterface>(); }

BBinder *IBinder::localBinder() { return nullptr; }

BBinder::BBinder() {}
BBinder::~BBinder() {}

const String16 &BBinder::getInterfaceDescriptor() const {
    static const String16 sNone;
    return sNone;
}

status_t BBinder::transact(uint32_t code, const Parcel &data, Parcel *reply, uint32_t flags) {
    data.setDataPosition(0);
    status_t err = onTransact(code, data, reply, flags);
    if (reply)
        reply->setDataPosition(0);
    return err;
}

BBinder *BBinder::localBinder() { return this; }

status_t BBinder::onTransact(uint32_t, const Parcel &, Parcel *, uint32_t) {
    return UNKNOWN_TRANSACTION;
}

IInterface::IInterface() {}
IInterface::~IInterface() {}

sp<IBinder> IInterface::asBinder(const IInterface *iface) {
    if (!iface)
        return sp<IBinder>();
    return sp<IBinder>(const_cast<IInterface *>(iface)->onAsBinder());
}

IMemory::IMemory() {}
IMemory::~IMemory() {}

} // namespace android
