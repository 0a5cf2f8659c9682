// Names each case of a parameterised test after the case's own `name`, so
// that a failure says which case it was:
//   INSTANTIATE_TEST_SUITE_P(Files, LoopRules, ::testing::Values(...), ByName());
#pragma once

#include <string>

#include <gtest/gtest.h>

struct ByName {
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P>& i) const {
        return std::string(i.param.name);
    }
};
