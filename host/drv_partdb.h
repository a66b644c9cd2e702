// Device library of the host: device families and device types.
#pragma once
#include <cstdint>

enum DEV_FAMILY_ENUM : uint32_t {
    DEV_FAMILY_UNKNOWN = 0,
    DEV_FAMILY_QSPI_FLASH = 10,   // serial and QSPI configuration flash
    DEV_FAMILY_SDMMC = 53,        // SD/MMC cards
    DEV_FAMILY_ORMELT = 101,
    DEV_FAMILY_BRISKWATER = 102,
    DEV_FAMILY_COPPERGLADE = 103,
    DEV_FAMILY_GENERIC = 104,
};

typedef uint32_t DEV_DEVICE_ENUM;
