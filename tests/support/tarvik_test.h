// Shared test support: a fixture that resets every process-wide stand-in state, and helpers
// to expect internal errors and posted messages.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "cmx_messages.h"

namespace tarvik_test {

// Thrown by the internal-error handler the tests install.
struct InternalError : std::runtime_error {
    InternalError(const std::string& expression, std::string category, std::string file, int line)
        : std::runtime_error(expression), category(std::move(category)), file(std::move(file)), line(line) {}
    std::string category;
    std::string file;
    int line;
};

// Registers a reset run before every test of TarvikTest; returns true so it can initialise a static.
bool add_reset(std::function<void()> reset);
void reset_all();

class TarvikTest : public ::testing::Test {
protected:
    void SetUp() override { reset_all(); }
    void TearDown() override { reset_all(); }
};

// Messages posted since the last reset, one "L<id>:<text>" line each (L = E, I, W, O).
std::string posted_summary();

// Sets an environment variable for the rest of the process, on POSIX and Windows alike; a null
// value removes it.
void set_env(const char* name, const char* value);

}  // namespace tarvik_test

// Expects the statement to report an internal error whose text contains `needle`.
#define EXPECT_INTERNAL_ERROR(statement, needle)                                                        \
    do {                                                                                                \
        bool tarvik_caught_ = false;                                                                    \
        try {                                                                                           \
            statement;                                                                                  \
        } catch (const ::tarvik_test::InternalError& e) {                                               \
            tarvik_caught_ = true;                                                                      \
            EXPECT_NE(std::string(e.what()).find(needle), std::string::npos)                            \
                << "internal error text: " << e.what();                                                 \
            EXPECT_EQ(e.category, "TARVIK");                                                            \
        }                                                                                               \
        EXPECT_TRUE(tarvik_caught_) << "expected an internal error containing: " << needle;            \
    } while (0)
