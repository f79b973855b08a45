// The service manager: binder objects registered under names.
#pragma once

#include <binder/IInterface.h>

namespace android {

class IServiceManager : public IInterface {
  public:
    static const String16 descriptor;
    virtual const String16 &getInterfaceDescriptor() const;

    IServiceManager();
    virtual ~IServiceManager();

    // The service registered as `name`, or empty; never waits.
    virtual sp<IBinder> checkService(const String16 &name) const = 0;
    // Registers `service` as `name`: 0, or a negative status.
    virtual status_t addService(const String16 &name, const sp<IBinder> &service,
                                bool allowIsolated = false) = 0;
};

sp<IServiceManager> defaultServiceManager();

} // namespace android
