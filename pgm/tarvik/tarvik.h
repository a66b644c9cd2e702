// The algorithm object every engine derives from, the factories that turn an algorithm key into
// an engine on a back-end, the editing of the host's element list, a few helpers, and the
// library's two file streams.
#pragma once
#include <fstream>
#include <ios>
#include <map>
#include <string>
#include <vector>

#include "drv_chainlink.h"
#include "tarvik_api.h"
#include "tarvik_db.h"
#include "tarvik_defs.h"
#include "tarvik_element.h"
#include "tarvik_info.h"
#include "tarvik_string.h"

class TARVIK_PARAM;
class QV_SIM;

// The library opens every file (element, JAM, SVF, debug and dump files) through these streams so
// that a relative path always means the host's idea of it. They live in std because the host's
// interfaces name them there. Not exported: outside the library only their standard-stream side
// is reachable, which is all a host needs to hand one in.
// The sharing mode a file is opened with where the platform has one: 64 lets other programs read
// and write it meanwhile. Platforms without sharing modes ignore it.
constexpr int TARVIK_FILE_SHARE_DEFAULT = 64;

namespace std {

class korvel_ofstream : public std::ofstream {
public:
    korvel_ofstream() = default;
    korvel_ofstream(const korvel_ofstream&) = delete;
    korvel_ofstream& operator=(const korvel_ofstream&) = delete;

    // Does nothing while a file is open. Otherwise opens the full path of `path` with `mode` plus
    // output; the stream state is cleared on success and the fail bit set on failure. A directory
    // is never opened, on any platform.
    void open(const std::string& path, std::ios_base::openmode mode = std::ios_base::out,
              int protection = TARVIK_FILE_SHARE_DEFAULT);
    // As open, for a file its owner alone may read (the debug files): the host's file-stream
    // service opens it without following a symbolic link in its place, for the owner alone.
    void open_private(const std::string& path, std::ios_base::openmode mode = std::ios_base::out);
};

class korvel_ifstream : public std::ifstream {
public:
    korvel_ifstream() = default;
    korvel_ifstream(const korvel_ifstream&) = delete;
    korvel_ifstream& operator=(const korvel_ifstream&) = delete;

    // As korvel_ofstream::open, with input instead of output.
    void open(const std::string& path, std::ios_base::openmode mode = std::ios_base::in,
              int protection = TARVIK_FILE_SHARE_DEFAULT);
};

}  // namespace std

// The algorithm object: one engine bound to one back-end, run by the host through init, execute
// and terminate, then deleted. The host keeps the element list; the object keeps its back-end.
class TARVIK_EXPORT TARVIK {
public:
    typedef void (*PROGRESS_FUNC)(unsigned percent);

    // Deletes the back-end (m_api) after the engine's own destructor has run: engine destructors
    // must not delete it themselves.
    virtual ~TARVIK();
    TARVIK(const TARVIK&) = delete;
    TARVIK& operator=(const TARVIK&) = delete;

    // A procedure of the engine, called back by name by the back-ends.
    virtual bool do_func(std::string name, std::vector<TARVIK_PARAM*> params) = 0;
    virtual bool execute() = 0;
    virtual bool init() = 0;
    virtual void terminate(bool result) = 0;

    TARVIK_INFO* get_info() { return &m_info; }
    const TARVIK_INFO* get_info() const { return &m_info; }
    std::vector<TARVIK_ELEMENT*>* elements() const { return m_elements; }
    u32 device_index() const { return m_device_index; }
    void set_device_index(u32 device_index) { m_device_index = device_index; }
    ZOJ_CHAIN chain_id() const { return m_chain; }
    bool debug_log() const { return m_debug_log; }
    std::korvel_ofstream* debug_log_outfp() { return &m_debug_log_outfp; }
    // The back-end the engine acts through (null only while an engine is being built).
    TARVIK_API* get_api() const { return m_api; }
    // Sends the scans of the hardware back-end to a device simulator the host owns (see
    // tarvik_qv_sim.h) instead of the chain; null sends them to the chain again. Before init
    // only: false on the JAM and SVF back-ends and while an action is open.
    bool attach_qv_sim(QV_SIM* sim);

    // The algorithm of `key` for the target element `device_index`, on the back-end `api_type`.
    // Null when the key is unknown, the back-end is not one the key allows, `engine_type` is not
    // the engine the key names, or this library has no engine for it. JAM and SVF write to
    // `outfp`; only SVF uses `tck_frequency`, only the hardware back-end `progress` and `cancel`.
    static TARVIK* create_algo_object(std::string key, std::vector<TARVIK_ELEMENT*>* elements, u32 device_index,
                                      ZOJ_CHAIN chain, TARVIK_ENGINE_TYPE engine_type, TARVIK_API_TYPE api_type,
                                      PROGRESS_FUNC progress, bool* cancel, i32 tck_frequency,
                                      std::korvel_ofstream* outfp);
    // The back-end an engine constructor attaches to itself; null when this library has no
    // back-end of that type.
    static TARVIK_API* create_api_object(TARVIK_API_TYPE api_type, TARVIK* algo, PROGRESS_FUNC progress, bool* cancel,
                                         i32 tck_frequency, std::korvel_ofstream* outfp);
    // An engine chosen by engine type alone, on the hardware back-end, without a database row:
    // SDM_QSPI, SFL_QSPI, SDM_SDMMC and SDM_UTIL have engines of their own, every other type
    // goes to the configuration engine. Null when this library has no engine for it.
    static TARVIK* create_custom_tarvik_object(TARVIK_ENGINE_TYPE engine_type, std::vector<TARVIK_ELEMENT*>* elements,
                                              u32 device_index, ZOJ_CHAIN chain);

    // The database's key queries.
    static void gen_operation_keys(u32 op_mask, std::string key_prefix, TARVIK_ENGINE_TYPE engine_type,
                                   std::map<std::string, TARVIK_ENGINE_TYPE>* keys);
    static TARVIK_DB_INFO get_algo_db_info(std::string key);
    static bool is_algo_exist(std::string key);

    // The element at `index`, or null past the end of the list.
    static TARVIK_ELEMENT* get_element(std::vector<TARVIK_ELEMENT*>* elements, u32 index);
    // Makes an element from what a chain scan found and inserts it before the element now at
    // `position` (so `position` must be below the count), moving the later elements' positions up
    // by one. False, with the list unchanged, when there is no element at `position`.
    static bool insert_element(std::vector<TARVIK_ELEMENT*>* elements, std::string dev_name, u32 idcode, u32 n_ir_bits,
                               u32 position);
    // Deletes the element at `index` and moves the later elements' positions down by one, so that
    // positions keep matching indexes. False, with the list unchanged, past the end of the list.
    static bool remove_element(std::vector<TARVIK_ELEMENT*>* elements, u32 index);
    // Bit-reverses every byte, keeping the byte order. src and dst may be the same buffer or any
    // two overlapping ones.
    static void reverse_data_bytes(const u8* src, u8* dst, u64 n_bytes);
    // A simulation aid of the configuration flow: the whole file named by the setting
    // "pgm_qv_use_rbf_file" in a buffer the caller frees with delete[]; null and 0 when the setting
    // is empty.
    static void create_emu_bitstream(u8** bv, u32* bv_n_bytes);

protected:
    TARVIK(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain);

    // The last step of every engine constructor: creates the back-end of `api_type` for this
    // object. It stays null when the library has no such back-end; the factories then drop the
    // engine.
    void attach_api(TARVIK_API_TYPE api_type, PROGRESS_FUNC progress, bool* cancel, i32 tck_frequency,
                    std::korvel_ofstream* outfp);

    // The engine's back-end, set by the engine constructor through create_api_object and deleted
    // with the object (by this class: engines do not delete it).
    TARVIK_API* m_api = nullptr;
    TARVIK_INFO m_info;
    // The host's list; the object never frees it or its elements.
    std::vector<TARVIK_ELEMENT*>* m_elements = nullptr;
    u32 m_device_index = 0;
    ZOJ_CHAIN m_chain = nullptr;
    // Set by engines from their debug setting.
    bool m_debug_log = false;
    // Closed until a back-end opens a debug file.
    std::korvel_ofstream m_debug_log_outfp;
};

// ---------------------------------------------------------------------------------------------
// The factories' tables (internal to the library).

// Everything an engine constructor takes.
struct TARVIK_ENGINE_ARGS {
    std::vector<TARVIK_ELEMENT*>* elements = nullptr;
    u32 device_index = 0;
    ZOJ_CHAIN chain = nullptr;
    TARVIK_ENGINE_TYPE engine_type = TARVIK_ENGINE_TYPE_UNKNOWN;
    TARVIK_API_TYPE api_type = TARVIK_API_TYPE_PGM;
    TARVIK::PROGRESS_FUNC progress = nullptr;
    bool* cancel = nullptr;
    i32 tck_frequency = 0;
    std::korvel_ofstream* outfp = nullptr;
};

typedef TARVIK* (*TARVIK_ENGINE_MAKER)(const TARVIK_ENGINE_ARGS& args);

// An engine class and the object name the database rows give it. `make` is null while the
// library has no such engine: the factories then return no object.
struct TARVIK_ENGINE_CLASS {
    const char* object_name = "";
    const char* class_name = "";
    TARVIK_ENGINE_MAKER make = nullptr;
};

// The engine class of an object name, or null when no engine goes by that name.
const TARVIK_ENGINE_CLASS* tarvik_find_engine_class(const std::string& object_name);

// Constructs the engine with `args`; null, with a debug line naming `subject` (the key or the
// engine type asked for), while the library has no such engine; null too when the engine came out
// without a back-end (the library lacks the one asked for).
TARVIK* tarvik_make_engine(const TARVIK_ENGINE_CLASS& engine, const TARVIK_ENGINE_ARGS& args,
                           const std::string& subject);
