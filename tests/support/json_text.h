// A JSON text read into a SuperValue by tests, the test failing when it does
// not parse.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "data/super_value.h"

namespace gnss::testing {

inline SuperValue ParsedJson(const std::string& text) {
  auto [value, err] = NewSVFromBuf(text);
  EXPECT_FALSE(err) << text;
  return value;
}

}  // namespace gnss::testing
