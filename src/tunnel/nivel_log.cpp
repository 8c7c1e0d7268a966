#include "tunnel/nivel_log.hpp"

#include <cstdlib>

namespace quro {

wg::LogLevel nivelLog(std::optional<std::string_view> valorVariavel) {
    return valorVariavel == "1" ? wg::LogLevel::verbose : wg::LogLevel::error;
}

wg::LogLevel nivelLogDoAmbiente() {
    const char* valor = std::getenv("QURO_TUNEL_DEBUG");
    return nivelLog(valor ? std::optional<std::string_view>(valor) : std::nullopt);
}

}  // namespace quro
