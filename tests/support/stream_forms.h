// The two forms the stream suites run at, as a test parameter ([streams] per_connection): the
// default, where streams share connections opened at "<base>/stream?streams=..." and later
// ones join by SUBSCRIBE, and 1, one connection per stream at "<base>/ws/<name>".
//
//   class Suite : public ::testing::TestWithParam<int> { ... state->perConnection = GetParam(); };
//   INSTANTIATE_TEST_SUITE_P(Forms, Suite, testsupport::kStreamForms, testsupport::streamFormName);
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "bridge/core/stream_limits.h"

namespace testsupport {

inline const auto kStreamForms = ::testing::Values(qex::kPerConnectionDefault, 1);

inline std::string streamFormName(const ::testing::TestParamInfo<int>& info) {
  return info.param == 1 ? "OnePerConnection" : "Shared";
}

// The [streams] line that sets the form in a vexil's config.ini ("" for the default).
inline std::string streamFormLine(int perConnection) {
  return perConnection == qex::kPerConnectionDefault
             ? ""
             : "per_connection=" + std::to_string(perConnection) + "\n";
}

}  // namespace testsupport
