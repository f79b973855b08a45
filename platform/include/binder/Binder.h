// The local end of a binder object: transactions reach its onTransact.
#pragma once

#include <binder/IBinder.h>

namespace android {

class BBinder : public IBinder {
  public:
    BBinder();

    virtual const String16 &getInterfaceDescriptor() const;
    virtual status_t transact(uint32_t code, const Parcel &data, Parcel *reply, uint32_t flags = 0);
    virtual BBinder *localBinder();

  protected:
    virtual ~BBinder();
    // Serves one transaction: UNKNOWN_TRANSACTION for codes the object does not know.
    virtual status_t onTransact(uint32_t code, const Parcel &data, Parcel *reply,
                                uint32_t flags = 0);
};

} // namespace android
