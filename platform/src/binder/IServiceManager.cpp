// The service manager of the simulated handset, in process.
//
// Services registered with addService live in this process. Services of other processes
// (the framework's "permission", "sensorservice") exist while the handset lists them, one
// name a line, in /dev/__sim__/servicemanager/services; a listed name that is also registered
// here is served by the registered object. Every addService is logged in
// /dev/__sim__/servicemanager/calls as "addService NAME allowIsolated=B".
#include <binder/IPermissionController.h>
#include <binder/IServiceManager.h>

#include "../simstate.h"
#include "servicesim.h"

#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace android {

const String16 IServiceManager::descriptor("android.os.IServiceManager");

const String16 &IServiceManager::getInterfaceDescriptor() const { return descriptor; }

IServiceManager::IServiceManager() {}
IServiceManager::~IServiceManager() {}

namespace {

constexpr const char *kSimId = "servicemanager";

std::string narrow(const String16 &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++)
        out += static_cast<char>(s.string()[i] < 0x80 ? s.string()[i] : '?');
    return out;
}

// The framework's permission controller: it grants every check.
class FrameworkPermission : public BnPermissionController {
  public:
    bool checkPermission(const String16 &permission, int32_t pid, int32_t uid) override {
        return true;
    }
};

// A service of another process whose transactions the simulation does not serve.
class RemoteService : public BBinder {};

class ServiceManager : public IServiceManager, public BBinder {
  public:
    sp<IBinder> checkService(const String16 &name) const override {
        std::string key = narrow(name);
        std::lock_guard<std::mutex> lock(mLock);
        auto it = mServices.find(key);
        if (it != mServices.end())
            return it->second;
        if (!qvplat::serviceListed(key.c_str()))
            return sp<IBinder>();
        sp<IBinder> &remote = mRemotes[key];
        if (remote == nullptr) {
            if (key == "permission")
                remote = sp<IBinder>(new FrameworkPermission);
            else
                remote = sp<IBinder>(new RemoteService);
        }
        return remote;
    }

    status_t addService(const String16 &name, const sp<IBinder> &service,
                        bool allowIsolated) override {
        std::string key = narrow(name);
        qvplat::simCall(kSimId, "addService %s allowIsolated=%d", key.c_str(), allowIsolated);
        if (service == nullptr)
            return BAD_VALUE;
        std::lock_guard<std::mutex> lock(mLock);
        mServices[key] = service;
        return NO_ERROR;
    }

    const String16 &getInterfaceDescriptor() const override { return descriptor; }

  protected:
    IBinder *onAsBinder() override { return this; }

  private:
    mutable std::mutex mLock;
    std::map<std::string, sp<IBinder>> mServices;
    mutable std::map<std::string, sp<IBinder>> mRemotes;
};

} // namespace

sp<IServiceManager> defaultServiceManager() {
    // Never destroyed: registered services live until the process ends.
    static ServiceManager *sManager = [] {
        auto *sm = new ServiceManager;
        sm->incStrong(nullptr);
        return sm;
    }();
    return sp<IServiceManager>(sManager);
}

} // namespace android

namespace qvplat {

bool serviceListed(const char *name) {
    std::istringstream in(simReadData("servicemanager", "services"));
    std::string line;
    while (std::getline(in, line))
        if (line == name)
            return true;
    return false;
}

} // namespace qvplat
