#pragma once

#include <string>
#include <string_view>

namespace quro {

/// The entry in double quotes with backslash escapes, as shown in messages.
std::string citarEntrada(std::string_view texto);

}  // namespace quro
