// The Bluetooth HAL: what the daemon uses of it. The module "bluetooth" opens a device whose
// interface switches the adapter on and off and runs a discovery; the stack reports back through
// the callback table handed to `init`, on a thread of its own.
#pragma once

#include <hardware/hardware.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BT_HARDWARE_MODULE_ID "bluetooth"
#define BT_STACK_MODULE_ID "bluetooth"

// Status of an interface call: 0 accepted; `init` answers BT_STATUS_DONE when the stack is
// already initialised, which is no failure.
typedef int bt_status_t;
#define BT_STATUS_SUCCESS 0
#define BT_STATUS_DONE 5

typedef enum {
    BT_STATE_OFF = 0,
    BT_STATE_ON = 1,
} bt_state_t;

typedef enum {
    BT_DISCOVERY_STOPPED = 0,
    BT_DISCOVERY_STARTED = 1,
} bt_discovery_state_t;

// Property types of a device report; only the address is looked at. An address property's
// value is 6 bytes, in the stack's order.
typedef int bt_property_type_t;
#define BT_PROPERTY_BDNAME 1
#define BT_PROPERTY_BDADDR 2

typedef struct {
    bt_property_type_t type;
    int len;   // bytes at val
    void *val; // may be null
} bt_property_t;

typedef void (*adapter_state_changed_callback)(bt_state_t state);
typedef void (*device_found_callback)(int num_properties, bt_property_t *properties);
typedef void (*discovery_state_changed_callback)(bt_discovery_state_t state);
// A slot the daemon leaves empty: its type does not matter to it.
typedef void (*bt_unused_callback)(void);

// The callback table: `size` holds sizeof(bt_callbacks_t), which the stack checks. The table is
// filled positionally (slots 1, 4 and 5).
typedef struct {
    size_t size;
    adapter_state_changed_callback adapter_state_changed_cb;
    bt_unused_callback slot2;
    bt_unused_callback slot3;
    device_found_callback device_found_cb;
    discovery_state_changed_callback discovery_state_changed_cb;
    bt_unused_callback slot6;
    bt_unused_callback slot7;
    bt_unused_callback slot8;
    bt_unused_callback slot9;
    bt_unused_callback slot10;
    bt_unused_callback slot11;
    bt_unused_callback slot12;
    bt_unused_callback slot13;
} bt_callbacks_t;

#ifdef __cplusplus
static_assert(sizeof(void *) != 4 || sizeof(bt_callbacks_t) == 56, "bt_callbacks_t layout");
#else
_Static_assert(sizeof(void *) != 4 || sizeof(bt_callbacks_t) == 56, "bt_callbacks_t layout");
#endif

typedef struct {
    size_t size;
    int (*init)(bt_callbacks_t *callbacks);
    int (*enable)(void);
    int (*disable)(void);
    int (*start_discovery)(void);
} bt_interface_t;

typedef struct {
    struct hw_device_t common;
    const bt_interface_t *(*get_bluetooth_interface)(void);
} bluetooth_device_t;

#ifdef __cplusplus
}
#endif
