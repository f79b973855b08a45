// The permission controller interface ("permission" at the service manager), and its local
// implementation side: a check-permission transaction carries the interface token, the
// permission (String16), the caller's pid and uid (int32); the reply holds no exception and
// the answer (int32, 1 granted).
#pragma once

#include <binder/IInterface.h>
#include <binder/Parcel.h>

namespace android {

class IPermissionController : public IInterface {
  public:
    static const String16 descriptor;
    virtual const String16 &getInterfaceDescriptor() const;

    IPermissionController();
    virtual ~IPermissionController();

    virtual bool checkPermission(const String16 &permission, int32_t pid, int32_t uid) = 0;

    enum {
        CHECK_PERMISSION_TRANSACTION = IBinder::FIRST_CALL_TRANSACTION,
    };
};

// The implementation side is instantiated once, in the binder library.
extern template class BnInterface<IPermissionController>;

class BnPermissionController : public BnInterface<IPermissionController> {
  public:
    virtual status_t onTransact(uint32_t code, const Parcel &data, Parcel *reply,
                                uint32_t flags = 0);
};

} // namespace android
