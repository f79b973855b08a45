// A binder object: the end of a binder connection that takes transactions.
#pragma once

#include <stdint.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>

namespace android {

class BBinder;
class IInterface;
class Parcel;

class IBinder : public virtual RefBase {
  public:
    enum {
        FIRST_CALL_TRANSACTION = 0x00000001,
        LAST_CALL_TRANSACTION = 0x00ffffff,
    };

    IBinder();

    // The interface this object implements when it is `descriptor`'s, else empty.
    virtual sp<IInterface> queryLocalInterface(const String16 &descriptor);
    virtual const String16 &getInterfaceDescriptor() const = 0;
    // Runs transaction `code` with the arguments in `data`; the answer goes into `reply`.
    virtual status_t transact(uint32_t code, const Parcel &data, Parcel *reply,
                              uint32_t flags = 0) = 0;
    // The object itself when it lives in this process, else null.
    virtual BBinder *localBinder();

  protected:
    virtual ~IBinder();
};

} // namespace android
