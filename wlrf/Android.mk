# wlrf, the WLAN RF test tool, in the handset's platform build (system/bin/wlrf). It links the
# C library and nothing else; the PC build is CMake (CMakeLists.txt here).
LOCAL_PATH := $(call my-dir)

include $(CLEAR_VARS)

LOCAL_MODULE := wlrf
LOCAL_MODULE_TAGS := optional

# The command line, table, NPI exchange and handlers, and the netlink layer in nl/.
LOCAL_CPP_EXTENSION := .cpp
LOCAL_SRC_FILES := $(patsubst $(LOCAL_PATH)/%,%,$(sort $(wildcard \
    $(LOCAL_PATH)/*.cpp \
    $(LOCAL_PATH)/nl/*.cpp)))

LOCAL_C_INCLUDES := $(LOCAL_PATH)
LOCAL_CFLAGS := -Wall -Wextra -Wno-unused-parameter
# The handset dialect, the same flags as every PC build (../dialect.mk). No C++ runtime at all:
# no guarded statics either. The command table lists its commands in definition order, which
# GCC keeps only without top-level reordering.
include $(LOCAL_PATH)/../dialect.mk
LOCAL_CPPFLAGS := $(QV_DIALECT_CPPFLAGS) -fno-threadsafe-statics -fno-toplevel-reorder

# Only the C library, instead of the default set (libc, libstdc++, libm).
LOCAL_SYSTEM_SHARED_LIBRARIES := libc
LOCAL_SHARED_LIBRARIES :=

include $(BUILD_EXECUTABLE)
