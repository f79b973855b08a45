// The local permission controller, through a marshalled check-permission transaction as the
// media server sends it.
#include "media/perm.h"

#include <binder/IPermissionController.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace android;

sp<IBinder> permissionService() {
    // checkService answers at once, with null when nothing is registered, where getService would
    // wait and retry.
    return defaultServiceManager()->checkService(String16("permission"));
}

TEST(PermService, ChecksArriveThroughTheTransaction) {
    ASSERT_EQ(permInstallService(), 0);
    sp<IBinder> service = permissionService();
    ASSERT_TRUE(service != nullptr);
    // A local binder means the service object lives in this process, so the transact calls below
    // reach it directly, without passing through the binder driver.
    EXPECT_NE(service->localBinder(), nullptr);
    EXPECT_TRUE(service->getInterfaceDescriptor() == IPermissionController::descriptor);
    EXPECT_TRUE(service->queryLocalInterface(IPermissionController::descriptor) != nullptr);
    // An interface is handed out for its own descriptor only; another name must give null.
    EXPECT_TRUE(service->queryLocalInterface(String16("android.os.IOther")) == nullptr);

    // The answer turns on the pid: this process gets 1 for both permissions, other pids get 0. A
    // foreign interface token or an unknown code is refused by status, with no reply. For example,
    // RECORD_AUDIO for getpid() + 1 completes with NO_ERROR and answers 0.
    const struct {
        const char *token;
        const char *permission;
        int32_t pid;
        uint32_t code;
        status_t status;
        int32_t answer; // -1: no reply
    } cases[] = {
        {"android.os.IPermissionController", "android.permission.RECORD_AUDIO", getpid(), 1,
         NO_ERROR, 1},
        {"android.os.IPermissionController", "android.permission.CAMERA", getpid(), 1, NO_ERROR, 1},
        {"android.os.IPermissionController", "android.permission.RECORD_AUDIO", getpid() + 1, 1,
         NO_ERROR, 0},
        {"android.os.IPermissionController", "android.permission.CAMERA", 1, 1, NO_ERROR, 0},
        {"android.os.IOther", "android.permission.RECORD_AUDIO", getpid(), 1, PERMISSION_DENIED,
         -1},
        {"android.os.IPermissionController", "android.permission.RECORD_AUDIO", getpid(), 2,
         UNKNOWN_TRANSACTION, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.permission) + " " + std::to_string(c.pid));
        Parcel data, reply;
        // A parcel carries no field names, so the order is the contract: token, permission, pid,
        // then the uid (1000 in every case).
        data.writeInterfaceToken(String16(c.token));
        data.writeString16(String16(c.permission));
        data.writeInt32(c.pid);
        data.writeInt32(1000);
        EXPECT_EQ(service->transact(c.code, data, &reply), c.status);
        if (c.answer < 0) {
            // A refused transaction must leave the reply empty, and there is nothing to read from
            // it after that.
            EXPECT_EQ(reply.dataSize(), 0u);
            continue;
        }
        // The exception code comes before the answer in the reply; reading it first moves the
        // position on to the value.
        EXPECT_EQ(reply.readExceptionCode(), 0);
        EXPECT_EQ(reply.readInt32(), c.answer);
    }

    // Installed once: a later call finds the service and keeps it.
    ASSERT_EQ(permInstallService(), 0);
    // `service` still holds a reference to the first object, so its address can't have been reused
    // and equal pointers do mean the same object.
    EXPECT_EQ(permissionService().get(), service.get());
}

} // namespace
