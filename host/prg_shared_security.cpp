// Shared programmer services: the firmware-header location and the trace-log codec.
#include <gcrypt.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "prg_shared.h"

namespace {

// Allocated once and never deleted, so the string outlives static destruction; it stays empty, and
// the programmer lookup answers "./", until prg_test sets it.
std::string& unshipped_directory() {
    static auto* directory = new std::string;
    return *directory;
}

// Sealed data is laid out as nonce, then ciphertext as long as the plaintext, then tag; these
// sizes fix both offsets.
constexpr size_t KEY_SIZE = 32;
constexpr size_t NONCE_SIZE = 12;
constexpr size_t TAG_SIZE = 16;

// The programmer's own key of its trace-log files.
constexpr uint8_t PROGRAMMER_KEY[KEY_SIZE] = {
    0x6b, 0x3e, 0x91, 0x0c, 0xd4, 0x57, 0x2a, 0xf8, 0x13, 0xbe, 0x60, 0x9d, 0x45, 0x7a, 0xe2, 0x0f,
    0x88, 0x31, 0xc6, 0x5d, 0x29, 0xf0, 0xa3, 0x74, 0x1e, 0xcb, 0x52, 0x06, 0xb9, 0x67, 0xdd, 0x38,
};

// The static runs the setup once. False when the linked libgcrypt is older than the headers. If
// the process already finished libgcrypt initialization it is left alone; otherwise secure memory
// is disabled and initialization marked finished.
bool crypto_ready() {
    static const bool ready = [] {
        if (!gcry_check_version(GCRYPT_VERSION)) return false;
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
        return true;
    }();
    return ready;
}

// An AES-256-GCM handle keyed and set to `nonce`; null on any failure.
struct CIPHER_CLOSE {
    void operator()(gcry_cipher_hd_t h) const { gcry_cipher_close(h); }
};
using CIPHER = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, CIPHER_CLOSE>;

CIPHER open_cipher(const uint8_t* key, const uint8_t* nonce) {
    if (!crypto_ready()) return nullptr;
    gcry_cipher_hd_t h = nullptr;
    if (gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0) != 0) return nullptr;
    // Owned from here on, so each early return below closes the handle.
    CIPHER cipher(h);
    // A null key selects the programmer's own key.
    if (gcry_cipher_setkey(h, key ? key : PROGRAMMER_KEY, KEY_SIZE) != 0) return nullptr;
    if (gcry_cipher_setiv(h, nonce, NONCE_SIZE) != 0) return nullptr;
    return cipher;
}

constexpr char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes make four characters; a last group of one or two bytes is padded with '=', e.g. four
// bytes give eight characters ending "==".
std::string to_base64(const std::vector<uint8_t>& in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    for (size_t i = 0; i < in.size(); i += 3) {
        const size_t n = in.size() - i < 3 ? in.size() - i : 3;
        uint32_t v = uint32_t(in[i]) << 16;
        if (n > 1) v |= uint32_t(in[i + 1]) << 8;
        if (n > 2) v |= in[i + 2];
        out += BASE64[(v >> 18) & 63];
        out += BASE64[(v >> 12) & 63];
        out += n > 1 ? BASE64[(v >> 6) & 63] : '=';
        out += n > 2 ? BASE64[v & 63] : '=';
    }
    return out;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Canonical padded base64 only: anything else (stray characters, padding inside, bits left over
// in the last group) is refused, so one text has exactly one meaning.
bool from_base64(const char* text, size_t size, std::vector<uint8_t>& out) {
    // Empty text is refused as well as lengths not a multiple of four.
    if (size == 0 || size % 4 != 0) return false;
    out.clear();
    out.reserve(size / 4 * 3);
    for (size_t i = 0; i < size; i += 4) {
        const bool last = i + 4 == size;
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // '=' counts only in the third or fourth place of the last group; any other character
            // after it fails, so "AB=C" is refused.
            if (c == '=' && last && k >= 2) {
                ++pad;
                v[k] = 0;
                continue;
            }
            if (pad > 0) return false;
            v[k] = base64_value(c);
            if (v[k] < 0) return false;
        }
        const uint32_t word = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        // E.g. "QQ==" gives word 0x410000, whose low 16 bits are clear, so one byte 0x41; "QR=="
        // gives 0x411000 and is refused.
        if ((pad == 1 && (word & 0xFF)) || (pad == 2 && (word & 0xFFFF))) return false;
        out.push_back(uint8_t(word >> 16));
        if (pad < 2) out.push_back(uint8_t(word >> 8));
        if (pad < 1) out.push_back(uint8_t(word));
    }
    return true;
}

}  // namespace

std::string PRG_SHARED::pgm_get_unshipped_programmer(bool) {
    const std::string& directory = unshipped_directory();
    return directory.empty() ? std::string("./") : directory;
}

// A fresh random nonce per call makes equal inputs encode differently. An empty result means
// failure, which includes null or empty data.
std::string PRG_SHARED_SECURITY::encode_string_data(const uint8_t* data, uint32_t size, const uint8_t* key) {
    if (!data || size == 0 || !crypto_ready()) return std::string();
    std::vector<uint8_t> sealed(NONCE_SIZE + size + TAG_SIZE);
    gcry_create_nonce(sealed.data(), NONCE_SIZE);
    CIPHER cipher = open_cipher(key, sealed.data());
    if (!cipher) return std::string();
    // gcry_cipher_final marks the following encrypt as the whole message, as GCM needs before its
    // tag; the tag then goes right after the ciphertext.
    if (gcry_cipher_final(cipher.get()) != 0 ||
        gcry_cipher_encrypt(cipher.get(), sealed.data() + NONCE_SIZE, size, data, size) != 0 ||
        gcry_cipher_gettag(cipher.get(), sealed.data() + NONCE_SIZE + size, TAG_SIZE) != 0)
        return std::string();
    return to_base64(sealed);
}

uint8_t* PRG_SHARED_SECURITY::decode_string_data(const char* text, uint32_t text_size, uint32_t* out_size,
                                                 const uint8_t* key) {
    // Zeroed first so every failure leaves *out_size at 0.
    if (out_size) *out_size = 0;
    if (!text || !out_size) return nullptr;
    std::vector<uint8_t> sealed;
    // At least one plaintext byte is required, matching encode's refusal of empty data.
    if (!from_base64(text, text_size, sealed) || sealed.size() <= NONCE_SIZE + TAG_SIZE) return nullptr;
    const size_t size = sealed.size() - NONCE_SIZE - TAG_SIZE;
    CIPHER cipher = open_cipher(key, sealed.data());
    if (!cipher) return nullptr;
    // nothrow, so a failed allocation returns null instead of throwing.
    std::unique_ptr<uint8_t[]> plain(new (std::nothrow) uint8_t[size]);
    if (!plain) return nullptr;
    // checktag fails when the key differs or any nonce, ciphertext or tag byte changed; the
    // decrypted bytes are then zeroed before the buffer is freed.
    if (gcry_cipher_final(cipher.get()) != 0 ||
        gcry_cipher_decrypt(cipher.get(), plain.get(), size, sealed.data() + NONCE_SIZE, size) != 0 ||
        gcry_cipher_checktag(cipher.get(), sealed.data() + NONCE_SIZE + size, TAG_SIZE) != 0) {
        std::memset(plain.get(), 0, size);
        return nullptr;
    }
    *out_size = uint32_t(size);
    // Allocated with new[], so the caller frees it with delete[].
    return plain.release();
}

namespace prg_test {
void set_unshipped_programmer(const std::string& directory) {
    std::string& d = unshipped_directory();
    d = directory;
    // E.g. "out" becomes "out/" and "out\" stays as is; an empty directory stays empty.
    if (!d.empty() && d.back() != '/' && d.back() != '\\') d += '/';
}
}  // namespace prg_test
