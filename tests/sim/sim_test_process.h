// Each scenario runs in a child process of its own, as a seed does under
// stunc-sim: what a run leaves in the library's statics never reaches
// another scenario, in whatever order they come. The test process itself
// never runs the library, so every child starts from a clean one.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

// In the child: runs body and exits with its failures written out, which
// the parent shows.
template <typename Body>
[[noreturn]] void run_as_child(Body body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    body();
  }
  int failed = 0;
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& r = results.GetTestPartResult(i);
    if (!r.failed()) continue;
    ++failed;
    std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
  }
  std::fflush(stderr);
  std::exit(failed != 0 ? 1 : 0);
}

template <typename Body>
void in_own_process(Body body) {
  EXPECT_EXIT(run_as_child(body), ::testing::ExitedWithCode(0), "");
}
