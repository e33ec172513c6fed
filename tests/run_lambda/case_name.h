// Names parameterised cases after their `name` member.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace varnok::run_lambda_testing {

struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

}  // namespace varnok::run_lambda_testing
