#include "tarvik.h"

#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

#include "cmx_paths.h"
#include "cmx_settings.h"
#include "cmx_templates.h"
#include "tarvik_api.h"
#include "tarvik_api_jam.h"
#include "tarvik_api_pgm.h"
#include "tarvik_api_svf.h"
#include "tarvik_do_sdm_compact_cert.h"
#include "tarvik_do_sdm_fuse.h"
#include "tarvik_do_sdm_hps_cert.h"
#include "tarvik_do_sdm_puf.h"
#include "tarvik_do_sdm_configure.h"
#include "tarvik_do_sdm_qspi.h"
#include "tarvik_do_sdm_sdmmc.h"
#include "tarvik_do_sfl_qspi.h"
#include "tarvik_do_sdm_trace_log.h"
#include "tarvik_do_sdm_util.h"
#include "tarvik_do_test_engine.h"
#include "tarvik_do_shared.h"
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

// Some platforms open a directory for reading as if it were a file, then report its size as
// anything up to the largest offset; the library treats it as the file that is not there.
bool names_directory(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// `stream` is the standard side of one of the library's streams.
template <class STREAM>
void open_file(STREAM& stream, const std::filesystem::path& path, std::ios_base::openmode mode, int protection) {
    if (names_directory(path)) {
        stream.setstate(std::ios_base::failbit);
        return;
    }
#if defined(_MSC_VER)
    stream.open(path, mode, protection);
#else
    (void)protection;
    stream.open(path, mode);
#endif
    if (stream.is_open())
        stream.clear();
    else
        stream.setstate(std::ios_base::failbit);
}

}  // namespace

namespace std {

void korvel_ofstream::open(const std::string& path, std::ios_base::openmode mode, int protection) {
    if (is_open()) return;
    open_file<std::ofstream>(*this, full_path(path), mode | std::ios_base::out, protection);
}

void korvel_ofstream::open_private(const std::string& path, std::ios_base::openmode mode) {
    rvl_open_private_stream(*this, path, mode);
}

void korvel_ifstream::open(const std::string& path, std::ios_base::openmode mode, int protection) {
    if (is_open()) return;
    open_file<std::ifstream>(*this, full_path(path), mode | std::ios_base::in, protection);
}

}  // namespace std

// ---------------------------------------------------------------------------------------------
// The algorithm object

TARVIK::TARVIK(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain)
    : m_elements(elements), m_device_index(device_index), m_chain(chain) {}

void TARVIK::attach_api(TARVIK_API_TYPE api_type, PROGRESS_FUNC progress, bool* cancel, i32 tck_frequency,
                        std::korvel_ofstream* outfp) {
    TARVIK_ASSERT(m_api == nullptr);
    m_api = create_api_object(api_type, this, progress, cancel, tck_frequency, outfp);
}

TARVIK::~TARVIK() {
    // The back-end goes first: it may still refer to parameters the TARVIK_INFO owns.
    delete m_api;
    m_api = nullptr;
}

void TARVIK::gen_operation_keys(u32 op_mask, std::string key_prefix, TARVIK_ENGINE_TYPE engine_type,
                                std::map<std::string, TARVIK_ENGINE_TYPE>* keys) {
    TARVIK_DB::gen_operation_keys(op_mask, key_prefix, engine_type, keys);
}

bool TARVIK::attach_qv_sim(QV_SIM* sim) {
    TARVIK_API_PGM* const pgm = dynamic_cast<TARVIK_API_PGM*>(m_api);
    return pgm && pgm->set_qv_sim(sim);
}

TARVIK_DB_INFO TARVIK::get_algo_db_info(std::string key) { return TARVIK_DB::get_algo_db_info(key); }

bool TARVIK::is_algo_exist(std::string key) { return TARVIK_DB::is_algo_exist(key); }

// ---------------------------------------------------------------------------------------------
// Factories

namespace {

// Engine classes by the object name of their database rows, in the order the factory compares
// them. An engine joins the library by filling in its `make`.
const TARVIK_ENGINE_CLASS engine_classes[] = {
    {"TEST_ENGINE", "TARVIK_DO_TEST_ENGINE", tarvik_engine_maker<TARVIK_DO_TEST_ENGINE>},
    {"SDM_CONFIGURE", "TARVIK_DO_SDM_CONFIGURE", tarvik_engine_maker<TARVIK_DO_SDM_CONFIGURE>},
    {"SDM_QSPI", "TARVIK_DO_SDM_QSPI", tarvik_engine_maker<TARVIK_DO_SDM_QSPI>},
    {"SDM_TRACE_LOG", "TARVIK_DO_SDM_TRACE_LOG", tarvik_engine_maker<TARVIK_DO_SDM_TRACE_LOG>},
    {"SDM_FUSE", "TARVIK_DO_SDM_FUSE", tarvik_engine_maker<TARVIK_DO_SDM_FUSE>},
    {"SFL_QSPI", "TARVIK_DO_SFL_QSPI", tarvik_engine_maker<TARVIK_DO_SFL_QSPI>},
    {"SDM_HPS_CERT", "TARVIK_DO_SDM_HPS_CERT", tarvik_engine_maker<TARVIK_DO_SDM_HPS_CERT>},
    {"SDM_SDMMC", "TARVIK_DO_SDM_SDMMC", tarvik_engine_maker<TARVIK_DO_SDM_SDMMC>},
    {"SDM_COMPACT_CERT", "TARVIK_DO_SDM_COMPACT_CERT", tarvik_engine_maker<TARVIK_DO_SDM_COMPACT_CERT>},
    {"SDM_PUF", "TARVIK_DO_SDM_PUF", tarvik_engine_maker<TARVIK_DO_SDM_PUF>},
    // No database row names the utility engine: it is reached by engine type only.
    {"SDM_UTIL", "TARVIK_DO_SDM_UTIL", tarvik_engine_maker<TARVIK_DO_SDM_UTIL>},
};

// The back-end classes by TARVIK_API_TYPE; a back-end joins the library by filling in its entry.
// The writers get the host's stream, the SVF writer also the TCK frequency.
typedef TARVIK_API* (*TARVIK_API_MAKER)(TARVIK* algo, i32 tck_frequency, std::korvel_ofstream* outfp);
struct TARVIK_API_CLASS {
    const char* class_name = "";
    TARVIK_API_MAKER make = nullptr;
};
TARVIK_API* make_api_pgm(TARVIK* algo, i32, std::korvel_ofstream*) { return tarvik_make_api_pgm(algo); }
TARVIK_API* make_api_jam(TARVIK* algo, i32, std::korvel_ofstream* outfp) { return new TARVIK_API_JAM(algo, outfp); }
TARVIK_API* make_api_svf(TARVIK* algo, i32 tck_frequency, std::korvel_ofstream* outfp) {
    return tarvik_make_api_svf(algo, tck_frequency, outfp);
}

const TARVIK_API_CLASS api_classes[TARVIK_API_TYPE_LAST] = {
    {"TARVIK_API_PGM", make_api_pgm},
    {"TARVIK_API_JAM", make_api_jam},
    {"TARVIK_API_SVF", make_api_svf},
};

// The engine create_custom_tarvik_object builds for an engine type.
const char* custom_object_name(TARVIK_ENGINE_TYPE engine_type) {
    switch (engine_type) {
    case TARVIK_ENGINE_TYPE_SDM_QSPI: return "SDM_QSPI";
    case TARVIK_ENGINE_TYPE_SFL_QSPI: return "SFL_QSPI";
    case TARVIK_ENGINE_TYPE_SDM_SDMMC: return "SDM_SDMMC";
    case TARVIK_ENGINE_TYPE_SDM_UTIL: return "SDM_UTIL";
    default: return "SDM_CONFIGURE";
    }
}

}  // namespace

const TARVIK_ENGINE_CLASS* tarvik_find_engine_class(const std::string& object_name) {
    for (const TARVIK_ENGINE_CLASS& engine : engine_classes)
        if (object_name == engine.object_name) return &engine;
    return nullptr;
}

TARVIK* tarvik_make_engine(const TARVIK_ENGINE_CLASS& engine, const TARVIK_ENGINE_ARGS& args,
                           const std::string& subject) {
    if (engine.make == nullptr) {
        tarvik_debug_printf(2, "No algorithm object for %s: %s is not part of this library", subject.c_str(),
                            engine.class_name);
        return nullptr;
    }
    TARVIK* const algo = engine.make(args);
    TARVIK_ASSERT(algo);
    // create_api_object has said which back-end is missing.
    if (algo->get_api() == nullptr) {
        delete algo;
        return nullptr;
    }
    return algo;
}

TARVIK* TARVIK::create_algo_object(std::string key, std::vector<TARVIK_ELEMENT*>* elements, u32 device_index,
                                   ZOJ_CHAIN chain, TARVIK_ENGINE_TYPE engine_type, TARVIK_API_TYPE api_type,
                                   PROGRESS_FUNC progress, bool* cancel, i32 tck_frequency,
                                   std::korvel_ofstream* outfp) {
    TARVIK_ASSERT(!key.empty());
    TARVIK_ASSERT(elements != NULL);
    return TARVIK_DB::create_object(key, elements, device_index, chain, engine_type, api_type, progress, cancel,
                                    tck_frequency, outfp);
}

TARVIK_API* TARVIK::create_api_object(TARVIK_API_TYPE api_type, TARVIK* algo, PROGRESS_FUNC progress, bool* cancel,
                                      i32 tck_frequency, std::korvel_ofstream* outfp) {
    TARVIK_ASSERT(api_type < TARVIK_API_TYPE_LAST);
    if (api_type != TARVIK_API_TYPE_PGM) TARVIK_ASSERT(outfp);
    TARVIK_ASSERT(algo);

    const TARVIK_API_CLASS& back_end = api_classes[api_type];
    if (back_end.make == nullptr) {
        tarvik_debug_printf(2, "No back-end of type %d: %s is not part of this library", static_cast<int>(api_type),
                            back_end.class_name);
        return nullptr;
    }
    TARVIK_API* const api = back_end.make(algo, tck_frequency, outfp);
    TARVIK_ASSERT(api);
    if (api_type == TARVIK_API_TYPE_PGM) {
        TARVIK_API_CALLBACK* const callback = api->get_callback();
        TARVIK_ASSERT(callback);
        callback->set_function(progress);
        callback->set_cancel_flag(cancel);
    }
    return api;
}

TARVIK* TARVIK::create_custom_tarvik_object(TARVIK_ENGINE_TYPE engine_type, std::vector<TARVIK_ELEMENT*>* elements,
                                            u32 device_index, ZOJ_CHAIN chain) {
    TARVIK_ASSERT(elements != NULL);
    TARVIK_ASSERT(device_index < elements->size());

    const TARVIK_ENGINE_CLASS* const engine = tarvik_find_engine_class(custom_object_name(engine_type));
    TARVIK_ASSERT(engine);
    std::string subject;
    MEM_DETAIL::stl_raw_sprintf(subject, "engine type %s (%d)", TARVIK_STRING::get_engine_type_name(engine_type).c_str(),
                                static_cast<int>(engine_type));
    TARVIK* const algo =
        tarvik_make_engine(*engine, {elements, device_index, chain, engine_type, TARVIK_API_TYPE_PGM}, subject);
    if (algo == nullptr) return nullptr;
    algo->m_info.set_engine_type(engine_type);
    return algo;
}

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
        TARVIK_INTERNAL_ERROR("The file %s named by pgm_qv_use_rbf_file has %llu bytes, more than the 4294967295 "
                              "a bitstream size can count",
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
