// The Bluetooth HAL: the module "bluetooth" opens a device whose interface switches the adapter
// on and off and runs a discovery; the stack reports back through the callback table handed to
// `init`, on a thread of its own. The tables are the 4.4 release's, member for member; types
// the daemon does not use are declared only as far as the tables need them.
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

typedef struct {
    uint8_t address[6];
} bt_bdaddr_t;

// Used through pointers or as plain values only.
typedef struct bt_uuid_t bt_uuid_t;
typedef struct bt_pin_code_t bt_pin_code_t;
typedef int bt_ssp_variant_t;

// The callbacks the daemon implements.
typedef void (*adapter_state_changed_callback)(bt_state_t state);
typedef void (*device_found_callback)(int num_properties, bt_property_t *properties);
typedef void (*discovery_state_changed_callback)(bt_discovery_state_t state);
// The slots the daemon leaves empty; their parameters do not matter to it.
typedef void (*adapter_properties_callback)(void);
typedef void (*remote_device_properties_callback)(void);
typedef void (*pin_request_callback)(void);
typedef void (*ssp_request_callback)(void);
typedef void (*bond_state_changed_callback)(void);
typedef void (*acl_state_changed_callback)(void);
typedef void (*callback_thread_event)(void);
typedef void (*dut_mode_recv_callback)(void);
typedef void (*le_test_mode_callback)(void);

// The callback table: `size` holds sizeof(bt_callbacks_t), which the stack checks. Later
// releases append slots: fill it by member name, never by position.
typedef struct {
    size_t size;
    adapter_state_changed_callback adapter_state_changed_cb;
    adapter_properties_callback adapter_properties_cb;
    remote_device_properties_callback remote_device_properties_cb;
    device_found_callback device_found_cb;
    discovery_state_changed_callback discovery_state_changed_cb;
    pin_request_callback pin_request_cb;
    ssp_request_callback ssp_request_cb;
    bond_state_changed_callback bond_state_changed_cb;
    acl_state_changed_callback acl_state_changed_cb;
    callback_thread_event thread_evt_cb;
    dut_mode_recv_callback dut_mode_recv_cb;
    le_test_mode_callback le_test_mode_cb;
} bt_callbacks_t;

typedef struct {
    size_t size;
    int (*init)(bt_callbacks_t *callbacks);
    int (*enable)(void);
    int (*disable)(void);
    void (*cleanup)(void);
    int (*get_adapter_properties)(void);
    int (*get_adapter_property)(bt_property_type_t type);
    int (*set_adapter_property)(const bt_property_t *property);
    int (*get_remote_device_properties)(bt_bdaddr_t *remote_addr);
    int (*get_remote_device_property)(bt_bdaddr_t *remote_addr, bt_property_type_t type);
    int (*set_remote_device_property)(bt_bdaddr_t *remote_addr, const bt_property_t *property);
    int (*get_remote_service_record)(bt_bdaddr_t *remote_addr, bt_uuid_t *uuid);
    int (*get_remote_services)(bt_bdaddr_t *remote_addr);
    int (*start_discovery)(void);
    int (*cancel_discovery)(void);
    int (*create_bond)(const bt_bdaddr_t *bd_addr);
    int (*remove_bond)(const bt_bdaddr_t *bd_addr);
    int (*cancel_bond)(const bt_bdaddr_t *bd_addr);
    int (*pin_reply)(const bt_bdaddr_t *bd_addr, uint8_t accept, uint8_t pin_len,
                     bt_pin_code_t *pin_code);
    int (*ssp_reply)(const bt_bdaddr_t *bd_addr, bt_ssp_variant_t variant, uint8_t accept,
                     uint32_t passkey);
    const void *(*get_profile_interface)(const char *profile_id);
    int (*dut_mode_configure)(uint8_t enable);
    int (*dut_mode_send)(uint16_t opcode, uint8_t *buf, uint8_t len);
    int (*le_test_mode)(uint16_t opcode, uint8_t *buf, uint8_t len);
    int (*config_hci_snoop_log)(uint8_t enable);
} bt_interface_t;

typedef struct {
    struct hw_device_t common;
    const bt_interface_t *(*get_bluetooth_interface)(void);
} bluetooth_device_t;

#ifdef __cplusplus
}
#endif
