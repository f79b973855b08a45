// Shared memory handed to the media server; the daemon passes none.
#pragma once

#include <binder/IInterface.h>

namespace android {

class IMemory : public IInterface {
  public:
    IMemory();
    virtual ~IMemory();
};

} // namespace android
