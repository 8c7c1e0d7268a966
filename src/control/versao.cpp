#include "control/versao.hpp"

namespace quro {

const std::string_view versao_programa = QURO_VERSAO;

}  // namespace quro
