#include "os_sockets.hpp"

#include <cstring>

namespace quro::os {

std::string resolver_error_text(int code, int saved_errno) {
    std::string text = code == EAI_SYSTEM ? std::strerror(saved_errno) : gai_strerror(code);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace quro::os
