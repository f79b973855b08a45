# quilvent, the factory test daemon, in the handset's platform build (system/bin/quilvent).
# The PC build is CMake (../CMakeLists.txt); there platform/ stands in for the libraries below,
# here the platform's own are linked and platform/'s sources take no part.
LOCAL_PATH := $(call my-dir)

include $(CLEAR_VARS)

LOCAL_MODULE := quilvent
LOCAL_MODULE_TAGS := optional

# Every source of the daemon's layers, new ones included.
LOCAL_CPP_EXTENSION := .cpp
LOCAL_SRC_FILES := $(patsubst $(LOCAL_PATH)/%,%,$(sort $(wildcard \
    $(LOCAL_PATH)/core/*.cpp \
    $(LOCAL_PATH)/drv/*.cpp \
    $(LOCAL_PATH)/media/*.cpp \
    $(LOCAL_PATH)/conn/*.cpp)))

# The layers include each other as "core/log.h", "drv/drv.h", ...; the link's names are the
# ones the relay and the station hold (../common).
LOCAL_C_INCLUDES := $(LOCAL_PATH) $(LOCAL_PATH)/../common
# <kmodule.h> declares the C library's init_module/delete_module, which have no header of the
# platform's, and <nothrow_new.h> the C++ runtime's non-throwing new, whose header <new> the
# dialect leaves out. They are searched after the platform's headers, so that none of
# platform/include's stand-in declarations (android/log.h, cutils/...) can take the place of the
# real ones.
LOCAL_CFLAGS := -Wall -Wextra -Wno-unused-parameter \
    -idirafter $(LOCAL_PATH)/../platform/include
# The handset dialect, the same flags as every PC build (../dialect.mk): C++11 without the C++
# library, exceptions or RTTI.
include $(LOCAL_PATH)/../dialect.mk
LOCAL_CPPFLAGS := $(QV_DIALECT_CPPFLAGS)

# The platform's libraries the daemon calls: log, cutils (sockets, properties, load_file),
# the hardware module loader, hardware_legacy (wake locks, vibrator, Wi-Fi; the screen where a
# vendor's still has set_screen_state, which the daemon references weakly), the media
# client (AudioTrack, AudioRecord, AudioSystem), binder and utils (the permission service),
# gui (SensorManager) and the dynamic loader (camera library, hardware modules).
LOCAL_SHARED_LIBRARIES := \
    liblog \
    libcutils \
    libhardware \
    libhardware_legacy \
    libmedia \
    libbinder \
    libutils \
    libgui \
    libdl

include $(BUILD_EXECUTABLE)
