/*
 * Implements the chain calls over a simulated chain's state. After the null-handle check, each
 * call opens an operation record with begin, passing its arguments; a nonzero begin result is
 * returned unchanged. Every later return closes that record through end, with the result and, on
 * error, a message. The lock depth gates rescans, a rescan copies the physical devices into the
 * known list, and reads report that list.
 */
#include "drv_chainlink.h"

#include <cstring>
#include <string>

#include "sim_chain_state.h"

// On 64-bit builds the fields take 4+4 bytes, then the 8-byte pointer, then 4+4, giving 24 bytes
// with no padding.
static_assert(sizeof(void*) != 8 || sizeof(ZOJ_DEVICE) == 24, "a device record is 24 bytes");

ZOJ_ERROR zoj_lock_chain(ZOJ_CHAIN chain, uint32_t wait_ms) {
    if (!chain) return ZOJ_ERROR_INVALID_CHAIN;
    SIM_CHAIN::STATE& st = chain->state();
    size_t rec = 0;
    if (ZOJ_ERROR e = st.begin(SIM_OP_LOCK_CHAIN, {wait_ms}, rec)) return e;
    // The lock does not nest: lock_depth is only ever 0 or 1.
    if (st.lock_depth != 0) return st.end(rec, ZOJ_ERROR_LOCKED_ALREADY, "the chain is locked by this client already");
    st.lock_depth = 1;
    ++st.lock_count;
    return st.end(rec, ZOJ_OK);
}

ZOJ_ERROR zoj_unlock_chain(ZOJ_CHAIN chain) {
    if (!chain) return ZOJ_ERROR_INVALID_CHAIN;
    SIM_CHAIN::STATE& st = chain->state();
    size_t rec = 0;
    if (ZOJ_ERROR e = st.begin(SIM_OP_UNLOCK_CHAIN, {}, rec)) return e;
    if (st.lock_depth == 0) return st.end(rec, ZOJ_ERROR_NOT_LOCKED, "the chain is not locked");
    st.lock_depth = 0;
    ++st.unlock_count;
    return st.end(rec, ZOJ_OK);
}

ZOJ_ERROR zoj_scan_device_chain(ZOJ_CHAIN chain) {
    if (!chain) return ZOJ_ERROR_INVALID_CHAIN;
    SIM_CHAIN::STATE& st = chain->state();
    size_t rec = 0;
    if (ZOJ_ERROR e = st.begin(SIM_OP_SCAN_DEVICE_CHAIN, {}, rec)) return e;
    if (st.lock_depth == 0) return st.end(rec, ZOJ_ERROR_NOT_LOCKED, "rescanning the chain needs its lock");
    // The known list is rebuilt from scratch, so names handed out by earlier reads point into
    // strings destroyed here.
    st.known.clear();
    for (const auto& dev : st.physical) {
        SIM_KNOWN_DEVICE k;
        k.idcode = dev->get_idcode();
        k.ir_length = dev->get_ir_length();
        k.name = dev->get_name();
        k.family = dev->get_family();
        st.known.push_back(std::move(k));
        dev->reset_tap();
    }
    // Test-Logic-Reset, then one data scan through every IDCODE register.
    st.advance_cycles(5 + 5 + 32 * static_cast<uint64_t>(st.physical.size()));
    return st.end(rec, ZOJ_OK);
}

ZOJ_ERROR zoj_read_device_chain(ZOJ_CHAIN chain, uint32_t* count, ZOJ_DEVICE* devices, bool with_names) {
    if (!chain) return ZOJ_ERROR_INVALID_CHAIN;
    SIM_CHAIN::STATE& st = chain->state();
    size_t rec = 0;
    // A null devices pointer or count means capacity 0, so a call with null devices only reports
    // the count.
    const uint32_t capacity = devices && count ? *count : 0;
    if (ZOJ_ERROR e = st.begin(SIM_OP_READ_DEVICE_CHAIN, {capacity, devices != nullptr, with_names}, rec)) return e;
    if (!count) return st.end(rec, ZOJ_ERROR_INVALID_PARAMETER, "no count given");
    const uint32_t n = static_cast<uint32_t>(st.known.size());
    for (uint32_t i = 0; i < n && i < capacity; ++i) {
        const SIM_KNOWN_DEVICE& k = st.known[i];
        devices[i] = ZOJ_DEVICE();
        devices[i].idcode = k.idcode;
        devices[i].ir_length = k.ir_length;
        devices[i].name = with_names ? k.name.c_str() : nullptr;
        devices[i].family = k.family;
        devices[i].position = i;
    }
    *count = n;
    // Example: with 5 known devices and capacity 3, records 0 to 2 are filled, *count becomes 5
    // and the result is ZOJ_ERROR_TOO_MANY_DEVICES.
    if (n > capacity)
        return st.end(rec, ZOJ_ERROR_TOO_MANY_DEVICES,
                      "the chain holds " + std::to_string(n) + " devices, room for " + std::to_string(capacity));
    return st.end(rec, ZOJ_OK);
}

ZOJ_ERROR zoj_get_parameter(ZOJ_CHAIN chain, const char* name, uint32_t* value) {
    if (!chain) return ZOJ_ERROR_INVALID_CHAIN;
    SIM_CHAIN::STATE& st = chain->state();
    size_t rec = 0;
    if (ZOJ_ERROR e = st.begin(SIM_OP_GET_PARAMETER, {}, rec)) return e;
    // The name check comes before the clock check, so a null value pointer gives
    // ZOJ_ERROR_INVALID_PARAMETER even on a cable without a clock.
    if (!name || !value || std::strcmp(name, "JtagClock") != 0)
        return st.end(rec, ZOJ_ERROR_INVALID_PARAMETER, std::string("unknown parameter ") + (name ? name : "(none)"));
    if (!st.clock_supported)
        return st.end(rec, ZOJ_ERROR_NOT_IMPLEMENTED, "the cable does not report its clock");
    *value = st.tck_hz;
    return st.end(rec, ZOJ_OK);
}

const char* zoj_get_error_info(ZOJ_CHAIN chain) {
    if (!chain) return nullptr;
    const SIM_CHAIN::STATE& st = chain->state();
    return st.has_error_info && !st.error_info.empty() ? st.error_info.c_str() : nullptr;
}
