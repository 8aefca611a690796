// Tests of one process share the library's one module context: a case that
// starts the library, changes a setting, attaches a log or arms a failure
// takes the fixture below, so the next case finds the library as loaded.
#pragma once

#include <gtest/gtest.h>

namespace testnet {

// Stops the library through its own calls (also after phases run one by one
// or a start that failed) and undoes the test switches: the allocation
// failure, the time scale, the log sink and its level, queued notifications.
void ReturnLibraryToLoad();

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override { ReturnLibraryToLoad(); }
    void TearDown() override { ReturnLibraryToLoad(); }
};

template <class Param>
class LibraryTestWithParam : public LibraryTest, public ::testing::WithParamInterface<Param> {};

}  // namespace testnet
