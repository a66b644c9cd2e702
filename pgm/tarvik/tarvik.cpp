#include "tarvik.h"

#include <filesystem>
#include <memory>
#include <new>

#include "cmx_paths.h"
#include "cmx_settings.h"
#include "tarvik_string.h"
#include "tarvik_util.h"

TARVIK_MEM_CATEGORY

// ---------------------------------------------------------------------------------------------
// File streams

namespace {

// The host's full path, as the file system wants it (wide characters where the platform uses them).
std::filesystem::path full_path(const std::string& path) {
    return std::filesystem::u8path(fio_get_unc_full_path(path));
}

}  // namespace

namespace std {

void korvel_ofstream::open(const std::string& path, std::ios_base::openmode mode) {
    if (is_open()) return;
    std::ofstream::open(full_path(path), mode | std::ios_base::out);
    if (is_open())
        clear();
    else
        setstate(std::ios_base::failbit);
}

void korvel_ifstream::open(const std::string& path, std::ios_base::openmode mode) {
    if (is_open()) return;
    std::ifstream::open(full_path(path), mode | std::ios_base::in);
    if (is_open())
        clear();
    else
        setstate(std::ios_base::failbit);
}

}  // namespace std

// ---------------------------------------------------------------------------------------------
// The host's element list

TARVIK_ELEMENT* TARVIK::get_element(std::vector<TARVIK_ELEMENT*>* elements, u32 index) {
    TARVIK_ASSERT(elements);
    return index < elements->size() ? elements->at(index) : nullptr;
}

bool TARVIK::insert_element(std::vector<TARVIK_ELEMENT*>* elements, std::string dev_name, u32 idcode,
                            u32 n_ir_bits, u32 position) {
    TARVIK_ASSERT(elements);
    if (position >= elements->size()) return false;

    std::unique_ptr<TARVIK_ELEMENT> algo_element(
        new (std::nothrow) TARVIK_ELEMENT(std::move(dev_name), idcode, n_ir_bits, position));
    TARVIK_ASSERT(algo_element);
    elements->insert(elements->begin() + position, algo_element.get());
    algo_element.release();

    // Positions are chain indexes: everything behind the new device moved one place down the chain.
    for (size_t i = size_t(position) + 1; i < elements->size(); ++i) {
        TARVIK_ELEMENT* const later = elements->at(i);
        if (later->get_position() == i - 1) later->set_position(u32(i));
        TARVIK_ASSERT(elements->at(i)->get_position() == i);
    }
    return true;
}

bool TARVIK::remove_element(std::vector<TARVIK_ELEMENT*>* elements, u32 index) {
    TARVIK_ASSERT(elements);
    if (index >= elements->size()) return false;

    delete elements->at(index);
    elements->erase(elements->begin() + index);

    // The back-end's identity check and the SVF writer find elements by position: keep positions
    // equal to indexes for the devices that moved up the chain.
    for (size_t i = index; i < elements->size(); ++i) {
        TARVIK_ELEMENT* const later = elements->at(i);
        if (later->get_position() == i + 1) later->set_position(u32(i));
        TARVIK_ASSERT(elements->at(i)->get_position() == i);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Helpers

void TARVIK::reverse_data_bytes(const u8* src_ptr, u8* dst_ptr, u64 n_bytes) {
    TARVIK_ASSERT(src_ptr != NULL);
    TARVIK_ASSERT(dst_ptr != NULL);
    // Each byte is read before its own slot is written; walking from the far end when the
    // destination starts inside the source keeps unread source bytes intact.
    if (dst_ptr > src_ptr && dst_ptr < src_ptr + n_bytes) {
        for (u64 i = n_bytes; i-- > 0;) dst_ptr[i] = TARVIK_UTIL::reverse_byte_bits(src_ptr[i]);
    } else {
        for (u64 i = 0; i < n_bytes; ++i) dst_ptr[i] = TARVIK_UTIL::reverse_byte_bits(src_ptr[i]);
    }
}

void TARVIK::create_emu_bitstream(u8** bv, u32* bv_n_bytes) {
    TARVIK_ASSERT(bv != NULL);
    TARVIK_ASSERT(bv_n_bytes != NULL);
    *bv = nullptr;
    *bv_n_bytes = 0;

    const std::string path = cfg_get_value("pgm_qv_use_rbf_file");
    if (path.empty()) return;

    std::korvel_ifstream file;
    file.open(path, std::ios_base::binary | std::ios_base::ate);
    if (!file.is_open()) {
        tarvik_debug_printf(2, "QV_SIM: %s does not exist", path.c_str());
        TARVIK_INTERNAL_ERROR("You use pgm_qv_use_rbf_file INI and the specified file, %s does not exist",
                              path.c_str());
    }

    const std::streamoff end = file.tellg();
    // A bitstream size is a u32; an empty file would mean a zero-size buffer handed on as data.
    if (end <= 0)
        TARVIK_INTERNAL_ERROR("The file %s named by pgm_qv_use_rbf_file is empty or its size cannot be read",
                              path.c_str());
    if (static_cast<u64>(end) > 0xFFFFFFFFull)
        TARVIK_INTERNAL_ERROR("The file %s named by pgm_qv_use_rbf_file has %llu bytes, more than 4 GiB",
                              path.c_str(), static_cast<unsigned long long>(end));
    const u32 size = static_cast<u32>(end);

    u8* const bv_tmp = tarvik_alloc_zeroed(size);
    TARVIK_ASSERT(bv_tmp != NULL);
    std::unique_ptr<u8[]> buffer(bv_tmp);
    file.seekg(0, std::ios_base::beg);
    file.read(reinterpret_cast<char*>(bv_tmp), static_cast<std::streamsize>(size));
    if (!file || static_cast<u64>(file.gcount()) != size) {
        // The file changed under us or could not be read: the same report as a missing one.
        tarvik_debug_printf(2, "QV_SIM: %s does not exist", path.c_str());
        TARVIK_INTERNAL_ERROR("You use pgm_qv_use_rbf_file INI and the specified file, %s does not exist",
                              path.c_str());
    }
    tarvik_debug_printf(2, "QV_SIM: %s size %u bytes, status %d", path.c_str(), size, 1);
    file.close();
    *bv = buffer.release();
    *bv_n_bytes = size;
}
