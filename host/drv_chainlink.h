// Chain service of the host: locking, rescanning and reading back a JTAG chain.
//
// The stand-in's chain handle is a simulated chain (sim_chain.h): whoever creates the
// SIM_CHAIN owns it and passes its address as the handle.
#pragma once
#include <cstdint>

#include "host_export.h"

class SIM_CHAIN;
typedef SIM_CHAIN* ZOJ_CHAIN;

// Result of every chain and engine operation: 0 success, anything else an error code.
typedef uint32_t ZOJ_ERROR;

// The codes the stand-in gives out itself; injected faults may use any other.
enum : ZOJ_ERROR {
    ZOJ_OK = 0,
    ZOJ_ERROR_INVALID_CHAIN = 33,       // "Invalid CHAIN_ID"
    ZOJ_ERROR_LOCKED_ALREADY = 34,      // "Locked already"
    ZOJ_ERROR_NOT_LOCKED = 35,          // "Not locked"
    ZOJ_ERROR_CHAIN_IN_USE = 36,        // "Chain in use"
    ZOJ_ERROR_BAD_TAP_POSITION = 39,    // "Bad TAP position"
    ZOJ_ERROR_DEVICE_MISMATCH = 40,     // "Device doesn't match"
    ZOJ_ERROR_IR_LENGTH = 41,           // "IR length error"
    ZOJ_ERROR_INVALID_PARAMETER = 45,   // "Invalid parameter"
    ZOJ_ERROR_TOO_MANY_DEVICES = 47,    // "Too many devices"
    ZOJ_ERROR_BAD_SEQUENCE = 49,        // "Bad sequence"
    ZOJ_ERROR_CHAIN_BROKEN = 87,        // "JTAG chain broken"
    ZOJ_ERROR_NOT_IMPLEMENTED = 126,    // "Feature not implemented or unavailable ..."
};

// Handed through to the engine unchanged; the stand-in only records them.
typedef uint32_t ZOJ_PACK_STYLE;
typedef uint32_t ZOJ_CLAIM_TYPE;

// One device of a chain read-back.
struct ZOJ_DEVICE {
    uint32_t idcode = 0;
    uint32_t ir_length = 0;
    // Device name, owned by the chain and valid until its next rescan; null when names were
    // not asked for.
    const char* name = nullptr;
    uint32_t family = 0;    // DEV_FAMILY_ENUM of the device library, 0 when unknown
    uint32_t position = 0;  // 0 is the device next to TDI
};

// Takes the chain for this client, waiting at most wait_ms milliseconds for another holder.
// A second lock without an unlock answers ZOJ_ERROR_LOCKED_ALREADY.
HOST_API ZOJ_ERROR zoj_lock_chain(ZOJ_CHAIN chain, uint32_t wait_ms);
HOST_API ZOJ_ERROR zoj_unlock_chain(ZOJ_CHAIN chain);

// Rescans the physical chain (the lock must be held): afterwards the read-back shows the devices
// as they are plugged now, and every TAP has been reset (instruction IDCODE, or BYPASS without one).
HOST_API ZOJ_ERROR zoj_scan_device_chain(ZOJ_CHAIN chain);

// Reads the chain as the last rescan found it. *count is the capacity of `devices` on entry (none
// when devices is null) and the number of devices on return; ZOJ_ERROR_TOO_MANY_DEVICES when the
// chain holds more devices than fit, the records that fit being filled.
HOST_API ZOJ_ERROR zoj_read_device_chain(ZOJ_CHAIN chain, uint32_t* count, ZOJ_DEVICE* devices, bool with_names);

// Chain parameters by name; "JtagClock" is the TCK frequency in hertz. Unsupported parameters
// answer ZOJ_ERROR_NOT_IMPLEMENTED, unknown names ZOJ_ERROR_INVALID_PARAMETER.
HOST_API ZOJ_ERROR zoj_get_parameter(ZOJ_CHAIN chain, const char* name, uint32_t* value);

// More detail on the chain's last error, or null when there is none.
HOST_API const char* zoj_get_error_info(ZOJ_CHAIN chain);
