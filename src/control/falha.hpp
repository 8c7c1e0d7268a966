#pragma once

#include <string>

namespace quro {

/// A start-up fault: the step's context text and the error's text. The
/// lifecycle turns it into the `erro` event "<contexto>: <erro>".
struct Falha {
    std::string contexto;
    std::string erro;
};

}  // namespace quro
