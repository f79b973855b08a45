// The platform structs of platform/include against the handset's own layout (the 4.4
// platform on 32-bit ARM): each struct's size, and each member's offset, size and type, in the
// platform's order. The ARM build checks every row; a 64-bit host build checks the rows whose
// numbers do not depend on the size of a pointer (kAnyAbi), and every member's type. Also the
// strong pointer's comparisons, which are all the platform's sp<T> offers in place of a bool.
#include <hardware/bluetooth.h>
#include <hardware/gps.h>
#include <hardware/hardware.h>
#include <hardware/lights.h>
#include <hardware/sensors.h>
#include <utils/RefBase.h>

#include <gtest/gtest.h>
#include <stddef.h>
#include <type_traits>

namespace {

// Says on which builds a row's numbers can be compared. A row is kAnyAbi only if neither its
// offset nor its size changes with the pointer size. hw_module_t.module_api_version qualifies,
// since just a uint32_t precedes it. hw_module_t.id does not: it sits at offset 8 on a 64-bit
// build too, but is 8 bytes wide there instead of 4.
enum Abi { kArm32, kAnyAbi };

// One comparison, for a whole struct or for one member. QV_SIZE and QV_MEMBER fill the fields by
// position, so a change to the order here must be made in QV_SIZE and in member() as well.
struct Row {
    const char *what;
    // From offsetof and sizeof in the build that runs the test. A whole-struct row has offset 0 on
    // both sides, so only its size can differ.
    size_t offset, bytes;         // as built
    // Written by hand in the table as plain numbers. They must not be computed from the headers
    // under test, or the comparison would hold whatever the headers said.
    size_t wantOffset, wantBytes; // on the handset
    Abi abi;
};

// A member's row; its declared type must be the platform's.
template <typename Declared, typename Platform>
constexpr Row member(const char *what, size_t offset, size_t bytes, size_t wantOffset,
                     size_t wantBytes, Abi abi) {
    // Checked when the template is instantiated, so a wrong type stops the build on every ABI,
    // even for a kArm32 row that the test later skips. It also catches what sizes cannot: an int
    // declared where a float belongs has the same offset and width. Array bounds are part of the
    // type, so uint32_t[24] would not pass for uint32_t[25].
    static_assert(std::is_same<Declared, Platform>::value,
                  "member type differs from the platform's");
    // The numbers arrive as size_t parameters, so this brace initialisation has no narrowing
    // conversion to reject.
    return Row{what, offset, bytes, wantOffset, wantBytes, abi};
}

// The row for a whole struct. Its size catches what the member rows may miss, such as an extra
// member after the last one listed. No type is compared here, so it builds the Row directly and
// does not go through member().
#define QV_SIZE(abi, S, bytes)                                                                     \
    Row { #S, 0, sizeof(S), 0, bytes, abi }
// decltype, offsetof and sizeof work on the member's name alone, so no object of S is created. The
// literals #S "." #m join into one label, such as "hw_module_t.tag". The expected type comes last
// and is taken as __VA_ARGS__, so a type with a comma outside parentheses would still reach the
// template whole.
#define QV_MEMBER(abi, S, m, off, bytes, ...)                                                      \
    member<decltype(S::m), __VA_ARGS__>(#S "." #m, offsetof(S, m), sizeof(S::m), off, bytes, abi)

// Within a struct the numbers can be checked by adding up. hw_module_t.reserved starts at 28 and
// holds 25 words, so 28 + 100 gives the size of 128. GpsSvStatus has 32 entries of 20 bytes from
// offset 8, so ephemeris_mask is at 648. Gaps are padding: GpsLocation.flags ends at 6 but the
// double after it needs offset 8, and accuracy ends at 44 while timestamp starts at 48. A struct
// embedded as common sets the next offset: hw_device_t takes 64 bytes, so get_gps_interface is at
// 64.
const Row kRows[] = {
    QV_SIZE(kArm32, hw_module_t, 128),
    QV_MEMBER(kAnyAbi, hw_module_t, tag, 0, 4, uint32_t),
    QV_MEMBER(kAnyAbi, hw_module_t, module_api_version, 4, 2, uint16_t),
    QV_MEMBER(kAnyAbi, hw_module_t, hal_api_version, 6, 2, uint16_t),
    QV_MEMBER(kArm32, hw_module_t, id, 8, 4, const char *),
    QV_MEMBER(kArm32, hw_module_t, name, 12, 4, const char *),
    QV_MEMBER(kArm32, hw_module_t, author, 16, 4, const char *),
    QV_MEMBER(kArm32, hw_module_t, methods, 20, 4, struct hw_module_methods_t *),
    QV_MEMBER(kArm32, hw_module_t, dso, 24, 4, void *),
    QV_MEMBER(kArm32, hw_module_t, reserved, 28, 100, uint32_t[25]),

    QV_SIZE(kArm32, hw_module_methods_t, 4),
    QV_MEMBER(kArm32, hw_module_methods_t, open, 0, 4,
              int (*)(const struct hw_module_t *, const char *, struct hw_device_t **)),

    QV_SIZE(kArm32, hw_device_t, 64),
    QV_MEMBER(kAnyAbi, hw_device_t, tag, 0, 4, uint32_t),
    QV_MEMBER(kAnyAbi, hw_device_t, version, 4, 4, uint32_t),
    QV_MEMBER(kArm32, hw_device_t, module, 8, 4, struct hw_module_t *),
    QV_MEMBER(kArm32, hw_device_t, reserved, 12, 48, uint32_t[12]),
    QV_MEMBER(kArm32, hw_device_t, close, 60, 4, int (*)(struct hw_device_t *)),

    QV_SIZE(kAnyAbi, light_state_t, 20),
    QV_MEMBER(kAnyAbi, light_state_t, color, 0, 4, unsigned int),
    QV_MEMBER(kAnyAbi, light_state_t, flashMode, 4, 4, int),
    QV_MEMBER(kAnyAbi, light_state_t, flashOnMS, 8, 4, int),
    QV_MEMBER(kAnyAbi, light_state_t, flashOffMS, 12, 4, int),
    QV_MEMBER(kAnyAbi, light_state_t, brightnessMode, 16, 4, int),

    QV_SIZE(kArm32, light_device_t, 68),
    QV_MEMBER(kArm32, light_device_t, common, 0, 64, struct hw_device_t),
    QV_MEMBER(kArm32, light_device_t, set_light, 64, 4,
              int (*)(struct light_device_t *, const struct light_state_t *)),

    QV_SIZE(kArm32, bt_callbacks_t, 52),
    QV_MEMBER(kArm32, bt_callbacks_t, size, 0, 4, size_t),
    QV_MEMBER(kArm32, bt_callbacks_t, adapter_state_changed_cb, 4, 4,
              adapter_state_changed_callback),
    QV_MEMBER(kArm32, bt_callbacks_t, adapter_properties_cb, 8, 4, adapter_properties_callback),
    QV_MEMBER(kArm32, bt_callbacks_t, remote_device_properties_cb, 12, 4,
              remote_device_properties_callback),
    QV_MEMBER(kArm32, bt_callbacks_t, device_found_cb, 16, 4, device_found_callback),
    QV_MEMBER(kArm32, bt_callbacks_t, discovery_state_changed_cb, 20, 4,
              discovery_state_changed_callback),
    QV_MEMBER(kArm32, bt_callbacks_t, pin_request_cb, 24, 4, pin_request_callback),
    QV_MEMBER(kArm32, bt_callbacks_t, ssp_request_cb, 28, 4, ssp_request_callback),
    QV_MEMBER(kArm32, bt_callbacks_t, bond_state_changed_cb, 32, 4, bond_state_changed_callback),
    QV_MEMBER(kArm32, bt_callbacks_t, acl_state_changed_cb, 36, 4, acl_state_changed_callback),
    QV_MEMBER(kArm32, bt_callbacks_t, thread_evt_cb, 40, 4, callback_thread_event),
    QV_MEMBER(kArm32, bt_callbacks_t, dut_mode_recv_cb, 44, 4, dut_mode_recv_callback),
    QV_MEMBER(kArm32, bt_callbacks_t, le_test_mode_cb, 48, 4, le_test_mode_callback),

    QV_SIZE(kArm32, bt_interface_t, 100),
    QV_MEMBER(kArm32, bt_interface_t, size, 0, 4, size_t),
    QV_MEMBER(kArm32, bt_interface_t, init, 4, 4, int (*)(bt_callbacks_t *)),
    QV_MEMBER(kArm32, bt_interface_t, enable, 8, 4, int (*)(void)),
    QV_MEMBER(kArm32, bt_interface_t, disable, 12, 4, int (*)(void)),
    QV_MEMBER(kArm32, bt_interface_t, cleanup, 16, 4, void (*)(void)),
    QV_MEMBER(kArm32, bt_interface_t, get_adapter_properties, 20, 4, int (*)(void)),
    QV_MEMBER(kArm32, bt_interface_t, get_adapter_property, 24, 4, int (*)(bt_property_type_t)),
    QV_MEMBER(kArm32, bt_interface_t, set_adapter_property, 28, 4, int (*)(const bt_property_t *)),
    QV_MEMBER(kArm32, bt_interface_t, get_remote_device_properties, 32, 4, int (*)(bt_bdaddr_t *)),
    QV_MEMBER(kArm32, bt_interface_t, get_remote_device_property, 36, 4,
              int (*)(bt_bdaddr_t *, bt_property_type_t)),
    QV_MEMBER(kArm32, bt_interface_t, set_remote_device_property, 40, 4,
              int (*)(bt_bdaddr_t *, const bt_property_t *)),
    QV_MEMBER(kArm32, bt_interface_t, get_remote_service_record, 44, 4,
              int (*)(bt_bdaddr_t *, bt_uuid_t *)),
    QV_MEMBER(kArm32, bt_interface_t, get_remote_services, 48, 4, int (*)(bt_bdaddr_t *)),
    QV_MEMBER(kArm32, bt_interface_t, start_discovery, 52, 4, int (*)(void)),
    QV_MEMBER(kArm32, bt_interface_t, cancel_discovery, 56, 4, int (*)(void)),
    QV_MEMBER(kArm32, bt_interface_t, create_bond, 60, 4, int (*)(const bt_bdaddr_t *)),
    QV_MEMBER(kArm32, bt_interface_t, remove_bond, 64, 4, int (*)(const bt_bdaddr_t *)),
    QV_MEMBER(kArm32, bt_interface_t, cancel_bond, 68, 4, int (*)(const bt_bdaddr_t *)),
    QV_MEMBER(kArm32, bt_interface_t, pin_reply, 72, 4,
              int (*)(const bt_bdaddr_t *, uint8_t, uint8_t, bt_pin_code_t *)),
    QV_MEMBER(kArm32, bt_interface_t, ssp_reply, 76, 4,
              int (*)(const bt_bdaddr_t *, bt_ssp_variant_t, uint8_t, uint32_t)),
    QV_MEMBER(kArm32, bt_interface_t, get_profile_interface, 80, 4, const void *(*)(const char *)),
    QV_MEMBER(kArm32, bt_interface_t, dut_mode_configure, 84, 4, int (*)(uint8_t)),
    QV_MEMBER(kArm32, bt_interface_t, dut_mode_send, 88, 4, int (*)(uint16_t, uint8_t *, uint8_t)),
    QV_MEMBER(kArm32, bt_interface_t, le_test_mode, 92, 4, int (*)(uint16_t, uint8_t *, uint8_t)),
    QV_MEMBER(kArm32, bt_interface_t, config_hci_snoop_log, 96, 4, int (*)(uint8_t)),

    QV_SIZE(kArm32, bluetooth_device_t, 68),
    QV_MEMBER(kArm32, bluetooth_device_t, common, 0, 64, struct hw_device_t),
    QV_MEMBER(kArm32, bluetooth_device_t, get_bluetooth_interface, 64, 4,
              const bt_interface_t *(*)(void)),

    QV_SIZE(kArm32, bt_property_t, 12),
    QV_MEMBER(kAnyAbi, bt_property_t, type, 0, 4, bt_property_type_t),
    QV_MEMBER(kAnyAbi, bt_property_t, len, 4, 4, int),
    QV_MEMBER(kArm32, bt_property_t, val, 8, 4, void *),

    QV_SIZE(kAnyAbi, bt_bdaddr_t, 6),
    QV_MEMBER(kAnyAbi, bt_bdaddr_t, address, 0, 6, uint8_t[6]),

    QV_SIZE(kArm32, GpsCallbacks, 40),
    QV_MEMBER(kArm32, GpsCallbacks, size, 0, 4, size_t),
    QV_MEMBER(kArm32, GpsCallbacks, location_cb, 4, 4, gps_location_callback),
    QV_MEMBER(kArm32, GpsCallbacks, status_cb, 8, 4, gps_status_callback),
    QV_MEMBER(kArm32, GpsCallbacks, sv_status_cb, 12, 4, gps_sv_status_callback),
    QV_MEMBER(kArm32, GpsCallbacks, nmea_cb, 16, 4, gps_nmea_callback),
    QV_MEMBER(kArm32, GpsCallbacks, set_capabilities_cb, 20, 4, gps_set_capabilities),
    QV_MEMBER(kArm32, GpsCallbacks, acquire_wakelock_cb, 24, 4, gps_acquire_wakelock),
    QV_MEMBER(kArm32, GpsCallbacks, release_wakelock_cb, 28, 4, gps_release_wakelock),
    QV_MEMBER(kArm32, GpsCallbacks, create_thread_cb, 32, 4, gps_create_thread),
    QV_MEMBER(kArm32, GpsCallbacks, request_utc_time_cb, 36, 4, gps_request_utc_time),

    QV_SIZE(kArm32, GpsInterface, 40),
    QV_MEMBER(kArm32, GpsInterface, size, 0, 4, size_t),
    QV_MEMBER(kArm32, GpsInterface, init, 4, 4, int (*)(GpsCallbacks *)),
    QV_MEMBER(kArm32, GpsInterface, start, 8, 4, int (*)(void)),
    QV_MEMBER(kArm32, GpsInterface, stop, 12, 4, int (*)(void)),
    QV_MEMBER(kArm32, GpsInterface, cleanup, 16, 4, void (*)(void)),
    QV_MEMBER(kArm32, GpsInterface, inject_time, 20, 4, int (*)(GpsUtcTime, int64_t, int)),
    QV_MEMBER(kArm32, GpsInterface, inject_location, 24, 4, int (*)(double, double, float)),
    QV_MEMBER(kArm32, GpsInterface, delete_aiding_data, 28, 4, void (*)(GpsAidingData)),
    QV_MEMBER(kArm32, GpsInterface, set_position_mode, 32, 4,
              int (*)(GpsPositionMode, GpsPositionRecurrence, uint32_t, uint32_t, uint32_t)),
    QV_MEMBER(kArm32, GpsInterface, get_extension, 36, 4, const void *(*)(const char *)),

    QV_SIZE(kArm32, GpsLocation, 56),
    QV_MEMBER(kArm32, GpsLocation, size, 0, 4, size_t),
    QV_MEMBER(kArm32, GpsLocation, flags, 4, 2, uint16_t),
    QV_MEMBER(kArm32, GpsLocation, latitude, 8, 8, double),
    QV_MEMBER(kArm32, GpsLocation, longitude, 16, 8, double),
    QV_MEMBER(kArm32, GpsLocation, altitude, 24, 8, double),
    QV_MEMBER(kArm32, GpsLocation, speed, 32, 4, float),
    QV_MEMBER(kArm32, GpsLocation, bearing, 36, 4, float),
    QV_MEMBER(kArm32, GpsLocation, accuracy, 40, 4, float),
    QV_MEMBER(kArm32, GpsLocation, timestamp, 48, 8, GpsUtcTime),

    QV_SIZE(kArm32, GpsSvStatus, 660),
    QV_MEMBER(kArm32, GpsSvStatus, size, 0, 4, size_t),
    QV_MEMBER(kArm32, GpsSvStatus, num_svs, 4, 4, int),
    QV_MEMBER(kArm32, GpsSvStatus, sv_list, 8, 640, GpsSvInfo[32]),
    QV_MEMBER(kArm32, GpsSvStatus, ephemeris_mask, 648, 4, uint32_t),
    QV_MEMBER(kArm32, GpsSvStatus, almanac_mask, 652, 4, uint32_t),
    QV_MEMBER(kArm32, GpsSvStatus, used_in_fix_mask, 656, 4, uint32_t),

    QV_SIZE(kArm32, GpsSvInfo, 20),
    QV_MEMBER(kArm32, GpsSvInfo, size, 0, 4, size_t),
    QV_MEMBER(kArm32, GpsSvInfo, prn, 4, 4, int),
    QV_MEMBER(kArm32, GpsSvInfo, snr, 8, 4, float),
    QV_MEMBER(kArm32, GpsSvInfo, elevation, 12, 4, float),
    QV_MEMBER(kArm32, GpsSvInfo, azimuth, 16, 4, float),

    QV_SIZE(kArm32, GpsStatus, 8),
    QV_MEMBER(kArm32, GpsStatus, size, 0, 4, size_t),
    QV_MEMBER(kArm32, GpsStatus, status, 4, 2, GpsStatusValue),

    QV_SIZE(kArm32, gps_device_t, 68),
    QV_MEMBER(kArm32, gps_device_t, common, 0, 64, struct hw_device_t),
    QV_MEMBER(kArm32, gps_device_t, get_gps_interface, 64, 4,
              const GpsInterface *(*)(struct gps_device_t *)),

    QV_SIZE(kArm32, sensors_module_t, 132),
    QV_MEMBER(kArm32, sensors_module_t, common, 0, 128, struct hw_module_t),
    QV_MEMBER(kArm32, sensors_module_t, get_sensors_list, 128, 4,
              int (*)(struct sensors_module_t *, const struct sensor_t **)),

    QV_SIZE(kArm32, sensor_t, 68),
    QV_MEMBER(kArm32, sensor_t, name, 0, 4, const char *),
    QV_MEMBER(kArm32, sensor_t, vendor, 4, 4, const char *),
    QV_MEMBER(kArm32, sensor_t, version, 8, 4, int),
    QV_MEMBER(kArm32, sensor_t, handle, 12, 4, int),
    QV_MEMBER(kArm32, sensor_t, type, 16, 4, int),
    QV_MEMBER(kArm32, sensor_t, maxRange, 20, 4, float),
    QV_MEMBER(kArm32, sensor_t, resolution, 24, 4, float),
    QV_MEMBER(kArm32, sensor_t, power, 28, 4, float),
    QV_MEMBER(kArm32, sensor_t, minDelay, 32, 4, int32_t),
    QV_MEMBER(kArm32, sensor_t, fifoReservedEventCount, 36, 4, uint32_t),
    QV_MEMBER(kArm32, sensor_t, fifoMaxEventCount, 40, 4, uint32_t),
    QV_MEMBER(kArm32, sensor_t, reserved, 44, 24, void *[6]),

    QV_SIZE(kArm32, sensors_poll_device_t, 76),
    QV_MEMBER(kArm32, sensors_poll_device_t, common, 0, 64, struct hw_device_t),
    QV_MEMBER(kArm32, sensors_poll_device_t, activate, 64, 4,
              int (*)(struct sensors_poll_device_t *, int, int)),
    QV_MEMBER(kArm32, sensors_poll_device_t, setDelay, 68, 4,
              int (*)(struct sensors_poll_device_t *, int, int64_t)),
    QV_MEMBER(kArm32, sensors_poll_device_t, poll, 72, 4,
              int (*)(struct sensors_poll_device_t *, sensors_event_t *, int)),
};

// The callbacks the daemon implements, as the platform types them.
static_assert(std::is_same<adapter_state_changed_callback, void (*)(bt_state_t)>::value, "");
// The table's rows for callback members name these typedefs, so they prove only that a member uses
// the typedef. The signature behind the name is pinned here; a typedef with other parameters would
// still be a 4-byte pointer and pass its row.
static_assert(std::is_same<device_found_callback, void (*)(int, bt_property_t *)>::value, "");
// is_same tells an enum from an int of the same width, so replacing the state type by a plain int
// would not compile.
static_assert(std::is_same<discovery_state_changed_callback, void (*)(bt_discovery_state_t)>::value,
              "");
static_assert(std::is_same<gps_location_callback, void (*)(GpsLocation *)>::value, "");
static_assert(std::is_same<gps_status_callback, void (*)(GpsStatus *)>::value, "");
static_assert(std::is_same<gps_sv_status_callback, void (*)(GpsSvStatus *)>::value, "");
// A wrong width here would shift the later arguments. GpsUtcTime is 8 bytes, so under the 32-bit
// ARM calling convention it fills r0 and r1, the text pointer goes in r2 and the length in r3.
static_assert(std::is_same<gps_nmea_callback, void (*)(GpsUtcTime, const char *, int)>::value, "");
static_assert(std::is_same<gps_set_capabilities, void (*)(uint32_t)>::value, "");
// In C++ empty parentheses mean no parameters, so this is the same type as void (*)(void).
static_assert(std::is_same<gps_acquire_wakelock, void (*)()>::value, "");
static_assert(std::is_same<gps_release_wakelock, void (*)()>::value, "");
static_assert(std::is_same<gps_request_utc_time, void (*)()>::value, "");
// The thread's start function returns void, whereas pthread_create wants one returning void *. An
// implementation therefore needs an adapter between the two and cannot simply pass the pointer on.
static_assert(
    std::is_same<gps_create_thread, pthread_t (*)(const char *, void (*)(void *), void *)>::value,
    "");

// The platform's strong pointer has no conversion to bool; it compares with another strong
// pointer, a weak one and a plain pointer.
using android::RefBase;
using android::sp;
using android::wp;
// is_constructible also sees an explicit operator bool, which is_convertible would miss. So
// neither "bool b = p" nor "if (p)" may compile, and callers have to compare with a null pointer
// instead.
static_assert(!std::is_constructible<bool, sp<RefBase>>::value, "sp<T> converts to bool");
// The operands of decltype are never evaluated: no pointer object is made, and only the
// declarations of the operators are used.
static_assert(std::is_same<decltype(sp<RefBase>() == sp<RefBase>()), bool>::value, "");
static_assert(std::is_same<decltype(sp<RefBase>() != wp<RefBase>()), bool>::value, "");
// The cast gives the null the type RefBase *, so this tries the comparison with a typed plain
// pointer.
static_assert(std::is_same<decltype(sp<RefBase>() == static_cast<RefBase *>(nullptr)), bool>::value,
              "");
// The literal 0 is an int that converts to a pointer only as a null pointer constant. A template
// deducing U from a U * parameter cannot match it, so this form needs its own check beside the
// typed pointer above.
static_assert(std::is_same<decltype(sp<RefBase>() != 0), bool>::value, "");

#if defined(__arm__) && !defined(__aarch64__)
// Lets the test compare every row. The compiler's target decides this, not the machine the build
// runs on, so a cross build for 32-bit ARM counts.
constexpr bool kHandsetAbi = true;
#else
// Covers 32-bit x86 too, and a 4-byte pointer alone would not be enough to match. On Linux that
// ABI aligns 8-byte members to 4 inside a struct, so GpsLocation.timestamp would follow accuracy
// at 44 instead of 48.
constexpr bool kHandsetAbi = false;
#endif

// Only the numbers are left for run time. Types and callback signatures have already been settled
// by the time this compiles.
TEST(PlatformLayout, StructsAsOnTheHandset) {
    int checked = 0;
    for (const Row &r : kRows) {
        // Skipping is not a failure. On other ABIs a kArm32 row would report a difference that
        // says nothing about the headers.
        if (r.abi == kArm32 && !kHandsetAbi)
            continue;
        // EXPECT rather than ASSERT lets the loop go on, so one run lists every row that differs.
        // After one wrongly sized member, the rows following it in the same struct often fail as
        // well; the first one reported is the place to look.
        EXPECT_EQ(r.offset, r.wantOffset) << r.what << ": offset";
        EXPECT_EQ(r.bytes, r.wantBytes) << r.what << ": size";
        checked++;
    }
    // Shows how much a pass is worth: a host build succeeds with only the kAnyAbi rows compared.
    // The total is the array's size divided by that of one element, so it follows the table as
    // rows are added.
    printf("%d of %zu rows checked (%s)\n", checked, sizeof kRows / sizeof kRows[0],
           kHandsetAbi ? "32-bit ARM: every row" : "the rows that hold on every ABI");
}

} // namespace
