#include "control/ciclo_de_vida.hpp"

#include <string>

#include "control/configuracao_verificada.hpp"
#include "control/espacos.hpp"
#include "control/falhar.hpp"
#include "control/leitor_linhas.hpp"
#include "control/saida.hpp"
#include "control/texto_secreto.hpp"
#include "control/versao.hpp"

namespace quro {
namespace {

void exigir(std::expected<void, Falha> passo) {
    if (!passo) falhar(passo.error());
}

template <typename T>
T exigir(std::expected<T, Falha> passo) {
    if (!passo) falhar(passo.error());
    return std::move(*passo);
}

void responderVersao() {
    std::string linha(kNomePrograma);
    linha.append(" ").append(kVersaoPrograma).append("\n");
    saida().escreverLinha(linha);
}

ConfiguracaoVerificada lerConfiguracao(LeitorLinhas& leitor) {
    LinhaLida lida = leitor.lerLinha();
    if (lida.erro && lida.linha.empty()) falhar("configuração não recebida", *lida.erro);
    auto verificada = verificarConfiguracao(lida.linha);
    apagarTexto(lida.linha);
    return exigir(std::move(verificada));
}

void aguardarComandoSair(LeitorLinhas& leitor) {
    while (true) {
        LinhaLida lida = leitor.lerLinha();
        if (lida.erro) return;
        if (apararEspacos(lida.linha) == kComandoSair) return;
    }
}

}  // namespace

int executarCicloDeVida(std::span<const std::string_view> argumentos, FonteEntrada& entrada,
                        Tunel& tunel) {
    if (!argumentos.empty() && argumentos.front() == kOpcaoVersao) {
        responderVersao();
        return 0;
    }

    LeitorLinhas leitor(entrada);
    ConfiguracaoVerificada verificada = lerConfiguracao(leitor);  // positions 1 and 2

    exigir(tunel.construirPilha(verificada));                 // 3
    std::stop_source contextoExecucao;                        // 4
    exigir(tunel.criarDispositivoPacotes(contextoExecucao));  // 5
    exigir(tunel.criarWireGuard());                           // 6
    exigir(tunel.configurarWireGuard(verificada));            // 7
    exigir(tunel.ativarWireGuard());                          // 8
    Portas portas = exigir(tunel.iniciarEncaminhadores(verificada.registro.Encaminhar,
                                                       contextoExecucao.get_token()));  // 9
    emitir(eventoPronto(std::move(portas)));                                            // 10
    exigir(tunel.iniciarEstado(contextoExecucao.get_token()));                          // 11

    aguardarComandoSair(leitor);  // 12

    tunel.fecharWireGuard();
    contextoExecucao.request_stop();
    return 0;
}

}  // namespace quro
