#pragma once

#include <gtest/gtest.h>

#include <functional>

namespace testkit {

/// Runs an action on scope exit when the current test has failed, e.g. to
/// unblock threads the scope is about to join.
class OnFailure {
  public:
    explicit OnFailure(std::function<void()> action) : action_(std::move(action)) {}
    ~OnFailure() {
        if (::testing::Test::HasFailure()) action_();
    }
    OnFailure(const OnFailure&) = delete;
    OnFailure& operator=(const OnFailure&) = delete;

  private:
    std::function<void()> action_;
};

}  // namespace testkit
