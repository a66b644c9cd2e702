// A stream buffer that takes writes whole until `limit` bytes are reached; a write that does not
// fit is refused whole, as a full disk refuses a block. For tests of writers on a failing stream.
#pragma once
#include <cstddef>
#include <streambuf>
#include <string>

namespace tarvik_test {

class LIMITED_BUFFER : public std::streambuf {
public:
    explicit LIMITED_BUFFER(size_t limit) : m_limit(limit) {}
    std::string text;

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (text.size() + size_t(n) > m_limit) return 0;
        text.append(s, size_t(n));
        return n;
    }
    int_type overflow(int_type c) override {
        // Nothing is held back, so there is nothing to flush.
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        if (text.size() + 1 > m_limit) return traits_type::eof();
        text += traits_type::to_char_type(c);
        return c;
    }

private:
    size_t m_limit = 0;
};

}  // namespace tarvik_test
