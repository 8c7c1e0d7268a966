#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testkit {

/// Names a parameterized test after its case's `name` field.
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& param) const {
        return param.param.name;
    }
};

}  // namespace testkit
