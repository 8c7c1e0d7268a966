#pragma once

#include <string_view>

namespace quro {

/// Where whole output lines go. One call per line; false on a write error.
class Escritor {
  public:
    virtual ~Escritor() = default;
    virtual bool escrever(std::string_view linha) = 0;
};

}  // namespace quro
