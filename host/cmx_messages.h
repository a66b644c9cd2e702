// Message service of the host: message objects, posting, the message index, id registration,
// the internal-error report and the debug print.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>
#include "host_export.h"

enum MSG_POST_TYPE { MSG_POST_TYPE_ERROR = 0, MSG_POST_TYPE_INFO = 1, MSG_POST_TYPE_WARNING = 2 };

enum MSG_LEVEL { MSG_LEVEL_ERROR, MSG_LEVEL_INFO, MSG_LEVEL_WARNING, MSG_LEVEL_PROMPT };

class HOST_API MSG_BASE {
public:
    explicit MSG_BASE(MSG_LEVEL level) : m_level(level) {}
    virtual ~MSG_BASE();
    MSG_BASE(const MSG_BASE&) = delete;
    MSG_BASE& operator=(const MSG_BASE&) = delete;

    // Numbered placeholders "%n!s!" (C string) and "%n!d!" (32-bit integer), n = 1..3; the values
    // follow in placeholder-number order. Argument text is inserted verbatim, never expanded again.
    void fill_args(const char* format, ...);
    void vfill_args(const char* format, va_list args);
    virtual void set_id(int id) { m_id = id; }

    int get_id() const { return m_id; }
    MSG_LEVEL get_level() const { return m_level; }
    const std::string& get_text() const { return m_text; }
    // An empty message shows nothing when posted.
    virtual bool is_empty() const { return false; }

private:
    MSG_LEVEL m_level = MSG_LEVEL_ERROR;
    int m_id = 0;
    std::string m_text;
};

class HOST_API MSG_POST : public MSG_BASE {
public:
    using MSG_BASE::MSG_BASE;
    // Shows the message in the active report; the result is the number of messages shown.
    int post();
};

class HOST_API MSG_E : public MSG_POST {
public:
    explicit MSG_E(void* report = nullptr) : MSG_POST(MSG_LEVEL_ERROR) { (void)report; }
};
class HOST_API MSG_I : public MSG_POST {
public:
    explicit MSG_I(void* report = nullptr) : MSG_POST(MSG_LEVEL_INFO) { (void)report; }
};
class HOST_API MSG_W : public MSG_POST {
public:
    explicit MSG_W(void* report = nullptr) : MSG_POST(MSG_LEVEL_WARNING) { (void)report; }
};
class HOST_API MSG_I_NULL : public MSG_I {
public:
    bool is_empty() const override { return true; }
};
class HOST_API MSG_W_NULL : public MSG_W {
public:
    bool is_empty() const override { return true; }
};
class HOST_API MSG_O : public MSG_POST {
public:
    explicit MSG_O(void* report = nullptr) : MSG_POST(MSG_LEVEL_PROMPT) { (void)report; }
    // Asks the user; the stand-in shows the prompt like a posted message and answers 0.
    int prompt(void* report = nullptr);
};

class HOST_API MSG_INDEX {
public:
    virtual ~MSG_INDEX() = default;
    static MSG_INDEX* get_default_index();
    // True when information or warning messages of this id are not to be shown.
    virtual bool is_msg_suppressed(int id) const;
};

class HOST_API MSG_ID_REGISTRAR {
public:
    MSG_ID_REGISTRAR(const uint32_t* ids, const MSG_POST_TYPE* types, int count);
    ~MSG_ID_REGISTRAR();
    MSG_ID_REGISTRAR(const MSG_ID_REGISTRAR&) = delete;
    MSG_ID_REGISTRAR& operator=(const MSG_ID_REGISTRAR&) = delete;

private:
    std::vector<uint32_t> m_ids;
};

class HOST_API MSG_INTERNAL_ERROR {
public:
    using HANDLER = void (*)(const char* expression, const char* category, const char* file, int line);
    // Never returns: the installed handler runs (tests throw from it); the default prints and aborts.
    [[noreturn]] static void report(const char* expression, const char* category, const char* file, int line);
    // Returns the previous handler; nullptr restores the default.
    static HANDLER set_handler(HANDLER handler);
};

// Debug print. Formats only when debug output is on; returns whether anything was printed.
HOST_API bool msg_local_vdebug(const char* category, int level, const char* format, va_list args);
HOST_API bool msg_local_debug_is_on(const char* category, int level);

// Controls of the stand-in, for the reference host and for tests.
namespace msg_test {
struct POSTED {
    MSG_LEVEL level = MSG_LEVEL_ERROR;
    int id = 0;
    std::string text;
};
HOST_API const std::vector<POSTED>& posted();
HOST_API void clear_posted();
HOST_API void set_console(bool on);
HOST_API void suppress(int id, bool on = true);
HOST_API void clear_suppressed();
HOST_API bool is_registered(uint32_t id);
HOST_API MSG_POST_TYPE registered_type(uint32_t id);
HOST_API size_t registered_count();
// Debug capture: while on, debug lines are kept (and printed to stderr only when echo is set).
HOST_API void set_debug(bool on, bool echo = false);
HOST_API const std::vector<std::string>& debug_lines();
HOST_API void clear_debug();
}  // namespace msg_test
