#include "control/versao.hpp"

namespace quro {

const std::string_view kVersaoPrograma = QURO_VERSAO;

}  // namespace quro
