// Permission checks of the simulated media server.
#include "mediaserver.h"

#include <binder/IPermissionController.h>
#include <binder/IServiceManager.h>

#include "../simstate.h"

#include <unistd.h>

namespace qvplat {

using namespace android;

// Decides a permission by a binder call to the "permission" service and logs the outcome. A
// missing service, a failed transaction or an exception in the reply all count as a refusal.
bool mediaCheckPermission(const char *permission) {
    int pid = static_cast<int>(simConfigInt(kAudioSim, "caller_pid", getpid()));
    int uid = static_cast<int>(getuid());
    sp<IBinder> service = defaultServiceManager()->checkService(String16("permission"));
    if (service == nullptr) {
        simCall(kAudioSim, "checkPermission %s pid=%d uid=%d -> missing", permission, pid, uid);
        return false;
    }
    // The service reads the fields in this order: interface token, permission name, pid, uid.
    Parcel data, reply;
    data.writeInterfaceToken(IPermissionController::descriptor);
    data.writeString16(String16(permission));
    data.writeInt32(pid);
    data.writeInt32(uid);
    status_t err =
        service->transact(IPermissionController::CHECK_PERMISSION_TRANSACTION, data, &reply);
    // The exception code precedes the result in the reply, so it has to be read first.
    bool granted = err == NO_ERROR && reply.readExceptionCode() == 0 && reply.readInt32() != 0;
    simCall(kAudioSim, "checkPermission %s pid=%d uid=%d -> %d", permission, pid, uid, granted);
    return granted;
}

} // namespace qvplat
