#include "control/evento.hpp"

#include "control/escapar.hpp"
#include "control/versao.hpp"

namespace quro {
namespace {

void acrescentarInteiro(std::string& destino, std::int64_t valor) {
    destino += std::to_string(valor);
}

void acrescentarObjeto(std::string& destino, const ObjetoInteiros& objeto) {
    destino += '{';
    bool primeiro = true;
    for (const auto& [chave, valor] : objeto) {
        if (!primeiro) destino += ',';
        primeiro = false;
        acrescentarTextoJson(destino, chave);
        destino += ':';
        acrescentarInteiro(destino, valor);
    }
    destino += '}';
}

}  // namespace

std::string codificarEvento(const Evento& evento) {
    std::string linha = "{";
    bool primeiro = true;
    for (const auto& [chave, valor] : evento) {
        if (!primeiro) linha += ',';
        primeiro = false;
        acrescentarTextoJson(linha, chave);
        linha += ':';
        if (const auto* texto = std::get_if<std::string>(&valor)) {
            acrescentarTextoJson(linha, *texto);
        } else if (const auto* inteiro = std::get_if<std::int64_t>(&valor)) {
            acrescentarInteiro(linha, *inteiro);
        } else {
            acrescentarObjeto(linha, std::get<ObjetoInteiros>(valor));
        }
    }
    linha += "}\n";
    return linha;
}

Evento eventoErro(std::string mensagem) {
    return {{"evento", std::string("erro")}, {"mensagem", std::move(mensagem)}};
}

Evento eventoPronto(ObjetoInteiros portas) {
    return {{"evento", std::string("pronto")},
            {"portas", std::move(portas)},
            {"versao", std::string(kVersaoPrograma)}};
}

Evento eventoEstado(std::int64_t ultimoHandshake) {
    return {{"evento", std::string("estado")}, {"ultimo_handshake", ultimoHandshake}};
}

}  // namespace quro
