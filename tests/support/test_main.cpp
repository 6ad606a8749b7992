// test_main.cpp - main() of every test executable: a child role when asked for one, else the tests.
#include <gtest/gtest.h>

#include <cstring>

#include "support/child_process.h"

int main(int argc, char** argv) {
    const std::size_t flagLength = std::strlen(pymtest::childRoleFlag);
    if (argc >= 2 && std::strncmp(argv[1], pymtest::childRoleFlag, flagLength) == 0)
        pymtest::runChildRole(argv[1] + flagLength, argc - 2, argv + 2);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
