// Shared programmer services: checksums, digests and little-endian words.
#include "prg_shared.h"

#include <gcrypt.h>

#include <algorithm>
#include <array>

#include "cmx_messages.h"

namespace {

// The polynomial the programmer's own file and table checksums use; it gets a byte table.
constexpr uint32_t TABLE_POLYNOMIAL = 0xC8DF352F;

// Adds one input bit into bit 0, then shifts right. The polynomial is XORed in when the bit that
// falls out is a one. For example, crc 1 with bit 0 gives the polynomial itself.
uint32_t shift_bit(uint32_t crc, uint32_t bit, uint32_t polynomial) {
    crc ^= bit;
    return (crc & 1) ? (crc >> 1) ^ polynomial : crc >> 1;
}

// Entry i is register value i after eight zero bits have been shifted in. XORing a data byte into
// the low byte of the register and then indexing the table therefore equals eight single-bit
// steps.
const std::array<uint32_t, 256>& byte_table() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t crc = i;
            for (int k = 0; k < 8; ++k) crc = shift_bit(crc, 0, TABLE_POLYNOMIAL);
            t[i] = crc;
        }
        return t;
    }();
    return table;
}

uint32_t reverse32(uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; i < 32; ++i, v >>= 1) r = (r << 1) | (v & 1);
    return r;
}

}  // namespace

uint32_t PRG_SHARED::lsb_calculate_crc32(const uint8_t* data, uint32_t start_bit, uint32_t n_bits,
                                         uint32_t initial_value, uint32_t polynomial, bool reflect_result,
                                         bool invert_result) {
    if (!data && n_bits > 0) MSG_INTERNAL_ERROR::report("data", "PRG_SHARED", "host/prg_shared", __LINE__);
    uint32_t crc = initial_value;
    uint64_t bit = start_bit;
    // Kept in 64 bits so that start_bit plus n_bits cannot wrap around.
    const uint64_t end = uint64_t(start_bit) + n_bits;
    auto bit_at = [data](uint64_t i) -> uint32_t { return (data[i / 8] >> (i % 8)) & 1; };

    // Only this polynomial has a byte table; any other polynomial goes bit by bit in the final
    // loop.
    if (polynomial == TABLE_POLYNOMIAL) {
        // Loose bits up to a byte boundary one at a time, whole bytes by table, then the tail.
        while (bit < end && bit % 8 != 0) crc = shift_bit(crc, bit_at(bit++), polynomial);
        const auto& table = byte_table();
        for (; end - bit >= 8; bit += 8) crc = (crc >> 8) ^ table[(crc ^ data[bit / 8]) & 0xFF];
    }
    // Handles the tail of fewer than 8 bits, or the whole range when no table applies.
    for (; bit < end; ++bit) crc = shift_bit(crc, bit_at(bit), polynomial);

    if (reflect_result) crc = reverse32(crc);
    if (invert_result) crc = ~crc;
    return crc;
}

// Bytes 78 56 34 12 give 0x12345678.
uint32_t PRG_SHARED::get_dword(const uint8_t* data) {
    if (!data) MSG_INTERNAL_ERROR::report("data", "PRG_SHARED", "host/prg_shared", __LINE__);
    return uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
}

std::vector<uint8_t> PRG_SHARED::get_block_sha(const uint8_t* data, uint64_t n_bytes, uint32_t digest_bytes) {
    int algorithm = GCRY_MD_NONE;
    switch (digest_bytes) {
    case 28: algorithm = GCRY_MD_SHA224; break;
    case 32: algorithm = GCRY_MD_SHA256; break;
    case 48: algorithm = GCRY_MD_SHA384; break;
    case 64: algorithm = GCRY_MD_SHA512; break;
    default: MSG_INTERNAL_ERROR::report("digest_bytes", "PRG_SHARED", "host/prg_shared", __LINE__);
    }
    if (!data && n_bytes > 0) MSG_INTERNAL_ERROR::report("data", "PRG_SHARED", "host/prg_shared", __LINE__);

    // The library must be told it is initialised before its first use; the check is cheap after that.
    static const bool initialised = [] {
        // Initialises the library. If the host has already finished initialisation, its settings
        // are left as they are.
        gcry_check_version(nullptr);
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
        return true;
    }();
    (void)initialised;

    std::vector<uint8_t> digest(digest_bytes);
    gcry_md_hd_t md = nullptr;
    if (gcry_md_open(&md, algorithm, 0) != 0 || !md)
        MSG_INTERNAL_ERROR::report("gcry_md_open", "PRG_SHARED", "host/prg_shared", __LINE__);
    // Fed in pieces so that sizes beyond what one call takes are digested whole.
    constexpr uint64_t piece = uint64_t(1) << 30;
    // Each write takes at most 2^30 bytes. For example, 3·2^30+5 bytes take four writes, and zero
    // bytes take none, which gives the digest of empty input.
    for (uint64_t done = 0; done < n_bytes; done += piece)
        gcry_md_write(md, data + done, static_cast<size_t>(n_bytes - done < piece ? n_bytes - done : piece));
    const unsigned char* result = gcry_md_read(md, algorithm);
    if (!result) MSG_INTERNAL_ERROR::report("gcry_md_read", "PRG_SHARED", "host/prg_shared", __LINE__);
    // The switch above pairs each size with its algorithm, so digest_bytes is the digest's full
    // length. The copy must come before close, because result points into the handle.
    std::copy(result, result + digest_bytes, digest.begin());
    gcry_md_close(md);
    return digest;
}
