// Entry of the end-to-end test programs: each runs in network namespaces of its own, so the
// daemons of tests running side by side never meet each other's server socket.
#include "handset.h"

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    handset::isolate();
    return RUN_ALL_TESTS();
}
