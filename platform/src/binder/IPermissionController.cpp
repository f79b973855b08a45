// The permission controller interface and its local implementation side.
#include <binder/IPermissionController.h>

namespace android {

const String16 IPermissionController::descriptor("android.os.IPermissionController");

const String16 &IPermissionController::getInterfaceDescriptor() const { return descriptor; }

IPermissionController::IPermissionController() {}
IPermissionController::~IPermissionController() {}

template class BnInterface<IPermissionController>;

// Reads must follow the order in which the caller wrote: interface token, permission, pid, uid.
// Codes other than the permission check go to the base class.
status_t BnPermissionController::onTransact(uint32_t code, const Parcel &data, Parcel *reply,
                                            uint32_t flags) {
    if (code != CHECK_PERMISSION_TRANSACTION)
        return BBinder::onTransact(code, data, reply, flags);
    // This also consumes the token, which leaves the read position at the permission string.
    if (!data.enforceInterface(IPermissionController::descriptor))
        return PERMISSION_DENIED;
    String16 permission = data.readString16();
    int32_t pid = data.readInt32();
    int32_t uid = data.readInt32();
    bool granted = checkPermission(permission, pid, uid);
    // The exception word comes before the result, so a caller must read it first. Without a reply
    // the check still runs, but its answer is dropped.
    if (reply) {
        reply->writeNoException();
        reply->writeInt32(granted ? 1 : 0);
    }
    return NO_ERROR;
}

} // namespace android
