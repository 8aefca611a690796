// Tests of one process share the library's one module context: a case that
// starts the library, changes a setting, attaches a log or arms a failure
// takes the fixture below, so the next case finds the library as loaded.
#pragma once

#include <gtest/gtest.h>

namespace testnet {

// Stops the library through its own calls (also after phases run one by one
// or a start that failed) and undoes the test switches: the allocation
// failure, the time scale, queued notifications. The log stays as it is.
void StopLibrary();
// StopLibrary, then no log sink and the level at load.
void ReturnLibraryToLoad();

// A fixture's own log capture may be attached before SetUp runs, so only
// the end of a case detaches the log.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override { StopLibrary(); }
    void TearDown() override { ReturnLibraryToLoad(); }
};

template <class Param>
class LibraryTestWithParam : public LibraryTest, public ::testing::WithParamInterface<Param> {};

}  // namespace testnet
