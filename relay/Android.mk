# qvrelay, the station's relay over the debug bridge, in the handset's platform build
# (system/bin/qvrelay). It links the C library and nothing else; the PC build is CMake
# (CMakeLists.txt here).
LOCAL_PATH := $(call my-dir)

include $(CLEAR_VARS)

LOCAL_MODULE := qvrelay
LOCAL_MODULE_TAGS := optional

LOCAL_CPP_EXTENSION := .cpp
LOCAL_SRC_FILES := $(patsubst $(LOCAL_PATH)/%,%,$(sort $(wildcard $(LOCAL_PATH)/*.cpp)))

# The build identity, as CMakeLists.txt computes it: the first 16 hex digits of the SHA-256
# of the sources (*.cpp and *.h here, by name, one after the other, then ../common/*.h by name).
QVRELAY_BUILD := $(shell cd $(LOCAL_PATH) && \
    cat $(sort $(notdir $(wildcard $(LOCAL_PATH)/*.cpp $(LOCAL_PATH)/*.h))) \
        $(addprefix ../common/,$(sort $(notdir $(wildcard $(LOCAL_PATH)/../common/*.h)))) | \
    sha256sum | cut -c1-16)

# The daemon's socket name and hello, as the daemon and the station hold them (../common).
LOCAL_C_INCLUDES := $(LOCAL_PATH) $(LOCAL_PATH)/../common
LOCAL_CFLAGS := -Wall -Wextra -Wno-unused-parameter -D__STDC_LIMIT_MACROS \
    -DQVRELAY_BUILD=\"$(QVRELAY_BUILD)\"
# The handset dialect, the same flags as every PC build (../dialect.mk). No C++ runtime at all:
# no guarded statics either.
include $(LOCAL_PATH)/../dialect.mk
LOCAL_CPPFLAGS := $(QV_DIALECT_CPPFLAGS) -fno-threadsafe-statics

# Only the C library, instead of the default set (libc, libstdc++, libm).
LOCAL_SYSTEM_SHARED_LIBRARIES := libc
LOCAL_SHARED_LIBRARIES :=

include $(BUILD_EXECUTABLE)
