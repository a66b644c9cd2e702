#include <gtest/gtest.h>

#include "tarvik_test.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Every test, with or without the fixture, sees a throwing internal-error handler and a quiet console.
    tarvik_test::reset_all();
    return RUN_ALL_TESTS();
}
