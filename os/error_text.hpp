#pragma once
// What both systems' error texts share.

#include <string>

namespace quro::os {

/// `text` with a leading capital letter in lower case: the system's error
/// texts read that way inside this program's messages.
inline std::string lowercase_first(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace quro::os
