#pragma once
// What both systems' error texts share.

#include <string>

namespace quro::os {

/// `text` with a leading capital letter in lower case: the system's error
/// texts read that way inside this program's messages.
std::string lowercase_first(std::string text);

}  // namespace quro::os
