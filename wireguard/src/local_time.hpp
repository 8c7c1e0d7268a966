#pragma once

#include <ctime>

namespace wg {

/// `t` as local calendar time; thread-safe.
std::tm local_time(std::time_t t);

}  // namespace wg
