#include "tarvik_jam_program.h"

#include <deque>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>

#include "tarvik_info.h"
#include "tarvik_param.h"

namespace {

// Makes a recorded procedure the active one for a scope and gives the object's procedure back
// afterwards, also when the engine's procedure does not return normally.
class ACTIVE_PROC {
public:
    ACTIVE_PROC(TARVIK_INFO* info, TARVIK_INFO_PROC* proc) : m_info(info), m_root(info->get_active_proc()) {
        m_info->clear_active_proc();
        m_info->set_active_proc(proc);
    }
    ~ACTIVE_PROC() {
        m_info->clear_active_proc();
        if (m_root) m_info->set_active_proc(m_root);
    }
    ACTIVE_PROC(const ACTIVE_PROC&) = delete;
    ACTIVE_PROC& operator=(const ACTIVE_PROC&) = delete;

private:
    TARVIK_INFO* m_info = nullptr;
    TARVIK_INFO_PROC* m_root = nullptr;
};

// Sends a stream's text to another buffer for a scope.
class REDIRECT {
public:
    REDIRECT(std::ostream& stream, std::streambuf* buffer) : m_stream(stream), m_saved(stream.rdbuf(buffer)) {}
    ~REDIRECT() { m_stream.rdbuf(m_saved); }
    REDIRECT(const REDIRECT&) = delete;
    REDIRECT& operator=(const REDIRECT&) = delete;

private:
    std::ostream& m_stream;
    std::streambuf* m_saved = nullptr;
};

const char* type_name(TARVIK_PARAM_TYPE type) {
    switch (type) {
    case TARVIK_PARAM_TYPE_DWORD:
        return "DWORD";
    case TARVIK_PARAM_TYPE_DWORD_LIST:
        return "DWORD_LIST";
    case TARVIK_PARAM_TYPE_BOOL:
        return "BOOL";
    case TARVIK_PARAM_TYPE_BOOL_ARRAY:
        return "BOOL_ARRAY";
    case TARVIK_PARAM_TYPE_COMMANDS:
        return "COMMANDS";
    case TARVIK_PARAM_TYPE_RESPONSES:
        return "RESPONSES";
    }
    return "UNKNOWN";
}

// Bits of a variable the host declares: a dword list counts entries, the buffers' own parameters
// carry nothing (their companions are the variables).
u32 size_of(const TARVIK_PARAM* p) {
    switch (p->get_type()) {
    case TARVIK_PARAM_TYPE_DWORD:
        return 32;
    case TARVIK_PARAM_TYPE_BOOL:
        return 1;
    case TARVIK_PARAM_TYPE_BOOL_ARRAY:
        return p->get_bool_array().m_n_bits;
    case TARVIK_PARAM_TYPE_DWORD_LIST:
        return static_cast<u32>(p->get_value_list()->size());
    default:
        return 0;
    }
}

std::string static_value(const TARVIK_PARAM* p) {
    if (!p->is_static()) return "-";
    switch (p->get_type()) {
    case TARVIK_PARAM_TYPE_DWORD:
    case TARVIK_PARAM_TYPE_BOOL:
    case TARVIK_PARAM_TYPE_BOOL_ARRAY:
        return p->to_jam_format();
    case TARVIK_PARAM_TYPE_DWORD_LIST: {
        std::string values;
        for (const TARVIK_PARAM_VALUE& v : *p->get_value_list())
            values += (values.empty() ? "" : ",") + std::to_string(static_cast<i32>(v.m_value));
        return values.empty() ? "-" : values;
    }
    default:
        return "-";
    }
}

void list_params(std::ostream& out, const std::string& owner, const std::vector<TARVIK_PARAM*>& params) {
    for (const TARVIK_PARAM* p : params)
        out << "' PARAM " << owner << ' ' << p->get_jstr() << ' ' << type_name(p->get_type()) << ' ' << size_of(p)
            << ' ' << static_value(p) << " EXCLUDE " << (p->is_exclude() ? 1 : 0) << '\n';
}

void list_proc(std::ostream& out, const TARVIK_INFO_PROC* proc, const std::string& parent) {
    out << "' PROC " << proc->get_jstr() << ' ' << proc->get_name() << ' ' << parent << " INPUTS";
    for (const TARVIK_PARAM* p : proc->get_input_param_list()) out << ' ' << p->get_jstr();
    out << '\n';
    for (const JSTR_MAP_ELEMENT& api : proc->get_api_list()) {
        const std::string name = api.jstr.empty() ? TARVIK_DYN_JSTR::get_instance()->find_jstr(
                                                        TARVIK_JSTR_PREFIX::DO_UNI_API + api.key, false)
                                                  : api.jstr;
        out << "' API " << proc->get_jstr() << ' ' << api.key << ' ' << name << '\n';
    }
    list_params(out, proc->get_jstr(), proc->get_local_param_list());
    for (const TARVIK_INFO_PROC* child : proc->get_proc_list()) list_proc(out, child, proc->get_jstr());
}

// The records, one comment line each:
//   ' OBJECT <object name> <object jstr> <key> <action>
//   ' PROC <jstr> <name> <parent jstr or -> INPUTS <jstr>...     every node of the procedure tree
//   ' API <procedure jstr> <operation> <procedure it calls>
//   ' ACTION <action> <procedure jstr>
//   ' OPTIONAL <action> <flag>
//   ' PARAM <owner jstr or -> <jstr> <type> <bits> <static value or -> EXCLUDE <0 or 1>
//   ' JSTR <key> <jstr>                                           the registry's dynamic names
void list_records(std::ostream& out, const TARVIK_INFO* info) {
    out << "' RECORDS\n";
    out << "' OBJECT " << info->get_object_name() << ' ' << info->get_object_jstr() << ' ' << info->get_key() << ' '
        << info->get_action_name() << '\n';
    if (info->get_active_proc()) list_proc(out, info->get_active_proc(), "-");
    for (const auto& action : info->get_action_to_proc_map())
        out << "' ACTION " << action.first << ' ' << action.second << '\n';
    for (const auto& action : info->get_action_to_optional_flag_map())
        for (const std::string& flag : action.second) out << "' OPTIONAL " << action.first << ' ' << flag << '\n';
    list_params(out, "-", info->get_param_list());
    for (const JSTR_MAP_ELEMENT& row : TARVIK_DYN_JSTR::get_instance()->get_dynamic_table())
        out << "' JSTR " << row.key << ' ' << row.jstr << '\n';
}

}  // namespace

TARVIK_JAM_GENERATION tarvik_generate_jam(const std::string& key, std::vector<TARVIK_ELEMENT*>* elements,
                                          u32 device_index, ZOJ_CHAIN chain, TARVIK_ENGINE_TYPE engine_type,
                                          std::korvel_ofstream* out) {
    TARVIK_JAM_GENERATION generation;
    // Short names restart for every program: the object's name must be new to the registry.
    TARVIK_DYN_JSTR::get_instance()->clear_jstr();
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(key, elements, device_index, chain, engine_type,
                                                            TARVIK_API_TYPE_JAM, nullptr, nullptr, 0, out));
    if (!algo) return generation;
    generation.created = true;
    TARVIK_INFO* const info = algo->get_info();
    TARVIK_INFO_PROC* const root = info->get_active_proc();

    std::ostream& text = *out;
    // The object's short name is known once its action has started: its body is held back until then.
    std::stringbuf object_body;
    bool result = false;
    {
        const REDIRECT redirect(text, &object_body);
        result = algo->init();
        result = result && algo->execute();
        algo->terminate(result);
    }
    const std::string object_jstr = root ? root->get_jstr() : std::string();
    text << "' PROCEDURE " << object_jstr << ' ' << info->get_object_name() << '\n' << object_body.str();
    generation.bodies.emplace_back(object_jstr, info->get_object_name());

    // Every recorded procedure once by its short name (a name recorded with other inputs has a
    // short name of its own), in the order they were first recorded, breadth first.
    std::set<std::string> written;
    std::deque<TARVIK_INFO_PROC*> pending;
    if (root) pending.assign(root->get_proc_list().begin(), root->get_proc_list().end());
    while (!pending.empty()) {
        TARVIK_INFO_PROC* const proc = pending.front();
        pending.pop_front();
        if (!written.insert(proc->get_jstr()).second) continue;
        text << "' PROCEDURE " << proc->get_jstr() << ' ' << proc->get_name() << '\n';
        {
            const ACTIVE_PROC active(info, proc);
            algo->do_func(proc->get_name(), proc->get_input_param_list());
        }
        generation.bodies.emplace_back(proc->get_jstr(), proc->get_name());
        pending.insert(pending.end(), proc->get_proc_list().begin(), proc->get_proc_list().end());
    }

    list_records(text, info);
    text.flush();
    generation.result = result && !text.fail();
    return generation;
}
