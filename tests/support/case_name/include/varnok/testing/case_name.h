// Name generators for INSTANTIATE_TEST_SUITE_P that keep ctest lines short.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace varnok::testing {

// `text` as a test name: every character gtest does not allow in one becomes '_'.
inline std::string test_name_of(std::string_view text) {
  std::string name;
  for (char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// For tables of cases that carry their own short `name`.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return test_name_of(info.param.name);
  }
};

// For cases that are themselves short texts (paths, flags).
struct TextName {
  template <class Text>
  std::string operator()(const ::testing::TestParamInfo<Text>& info) const {
    return test_name_of(info.param);
  }
};

// The case's index, then at most kMaxLetters letters, digits and underscores of its printed
// value: readable in `ctest -N`, unique through the index, and never hundreds of characters
// long when a case holds a large input.
struct ShortCaseName {
  static constexpr size_t kMaxLetters = 32;

  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    std::string name = std::to_string(info.index);
    bool gap = true;
    for (char c : ::testing::PrintToString(info.param)) {
      if (name.size() >= kMaxLetters) break;
      if (std::isalnum(static_cast<unsigned char>(c))) {
        if (gap) name += '_';
        name += c;
        gap = false;
      } else {
        gap = true;
      }
    }
    return name;
  }
};

}  // namespace varnok::testing
