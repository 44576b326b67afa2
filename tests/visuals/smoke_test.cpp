/*
 * Runs one small script without assets or a model cache, expecting success.
 */
#include <gtest/gtest.h>
#include "visuals/runner/run_visual.hpp"
TEST(VisualSmoke, Runs) {
  auto r = tessarin::visuals::run_visual("print('hi', 1/3) return ui.text 'x'", 1, nullptr, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error();
}
