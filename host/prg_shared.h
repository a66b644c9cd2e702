// Shared programmer services of the host: checksums, digests, little-endian words, the location
// of the firmware headers and the codec of trace-log files.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "host_export.h"

class HOST_API PRG_SHARED {
public:
    // CRC-32 over n_bits bits of data starting at bit start_bit. Bits are taken least significant
    // first (bit i is bit i mod 8 of byte i div 8), and the polynomial is given in that reflected
    // form: each bit is added into bit 0 of the register, which then shifts right, adding the
    // polynomial when a one falls out. The register starts at initial_value; at the end its 32
    // bits are reversed when reflect_result is set, then complemented when invert_result is set.
    // A null buffer with bits to read is an internal error "data".
    static uint32_t lsb_calculate_crc32(const uint8_t* data, uint32_t start_bit, uint32_t n_bits,
                                        uint32_t initial_value, uint32_t polynomial, bool reflect_result,
                                        bool invert_result);

    // The SHA-2 digest of n_bytes bytes of data, digest_bytes long: 28 (SHA-224), 32 (SHA-256),
    // 48 (SHA-384) or 64 (SHA-512), in the byte order the standard defines. Any other size is an
    // internal error "digest_bytes", a null buffer with bytes to read an internal error "data".
    static std::vector<uint8_t> get_block_sha(const uint8_t* data, uint64_t n_bytes, uint32_t digest_bytes);

    // The 32-bit little-endian word at data; null is an internal error "data".
    static uint32_t get_dword(const uint8_t* data);

    // The directory of the programmer's unshipped files (firmware headers among them), ending in a
    // separator. The argument is accepted and ignored.
    static std::string pgm_get_unshipped_programmer(bool create);
};

// The codec of trace-log files: AES-256-GCM under the programmer's own key (or `key`, 32 bytes,
// when given), a fresh nonce per call, written as base64 text. Altered or malformed text never
// decodes.
class HOST_API PRG_SHARED_SECURITY {
public:
    // The text for `size` bytes of data: non-empty and without a NUL byte. Empty when there is
    // nothing to encode or the cipher fails.
    static std::string encode_string_data(const uint8_t* data, uint32_t size, const uint8_t* key);
    // The data of `text_size` characters of text, in a buffer the caller frees with delete[], and
    // its size in *out_size; null (and 0) when the text is not one that encode_string_data made
    // under this key or decodes to nothing.
    static uint8_t* decode_string_data(const char* text, uint32_t text_size, uint32_t* out_size,
                                       const uint8_t* key = nullptr);
};

// The programmer's hidden switches, kept apart from the user's settings: a switch is on only when
// the programmer itself turned it on (here: a test). Switch 11 turns on virtual fusing for
// compact certificates.
class HOST_API PRG_SHARED_INI {
public:
    // The switch `number`, or `default_value` when it was never set. `reload` is accepted and
    // ignored: the switches are read where they are kept.
    static bool get_encrypted_boolean(int number, bool default_value, bool reload);
};

namespace prg_test {
// Points pgm_get_unshipped_programmer at a directory (a separator is added when missing); empty
// restores the default, the working directory.
HOST_API void set_unshipped_programmer(const std::string& directory);
// Sets a hidden switch; clear_encrypted_booleans forgets them all.
HOST_API void set_encrypted_boolean(int number, bool on);
HOST_API void clear_encrypted_booleans();
}  // namespace prg_test
