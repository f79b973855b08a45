// The local permission controller and its registration.
#include "media/perm.h"

#include "core/log.h"

#include <binder/IPermissionController.h>
#include <binder/IServiceManager.h>
#include <nothrow_new.h>
#include <unistd.h>

namespace {

// Looks the service up and registers it; lives as long as the process.
const android::String16 sPermissionName("permission");

class LocalPermissionController : public android::BnPermissionController {
  public:
    // Grants when the check is made for the daemon's process, whatever permission it names.
    bool checkPermission(const android::String16 &permission, int32_t pid, int32_t uid) override {
        DBGMSG_N("checkPermission", "checkPermission: pid = %d, uid = %d\n", pid, uid);
        return pid == getpid();
    }
};

} // namespace

int permInstallService() {
    FUN_ENTER;
    android::sp<android::IServiceManager> sm = android::defaultServiceManager();
    android::sp<android::IBinder> binder;
    if (sm != 0)
        binder = sm->checkService(sPermissionName);
    if (sm != 0 && binder == 0) {
        DBGMSG("!! permission service is null !!\n");
        // Out of memory: nothing is registered, as after a failed registration.
        LocalPermissionController *controller = new (std::nothrow) LocalPermissionController;
        if (controller != nullptr) {
            // From here on the service manager's reference keeps the controller alive.
            android::sp<android::IBinder> service(static_cast<android::BBinder *>(controller));
            if (sm->addService(sPermissionName, service, false) != 0) {
                // Not reported: the media server's handling of a missing service applies.
            }
        }
    }
    FUN_EXIT;
    return 0;
}
