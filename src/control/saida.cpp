#include "control/saida.hpp"

#include <utility>

#include "control/escritor_saida_padrao.hpp"

namespace quro {

Saida::Saida(std::unique_ptr<Escritor> escritor, std::size_t capacidade)
    : fila_(capacidade > kReservaEventos ? capacidade : kReservaEventos + 1),
      escritor_(std::move(escritor)),
      tarefa_([this](std::stop_token parar) { escreverFila(std::move(parar)); }) {}

Saida::~Saida() {
    tarefa_.request_stop();
    if (tarefa_.joinable()) tarefa_.join();
}

void Saida::emitir(const Evento& evento) {
    escreverLinha(codificarEvento(evento));
}

void Saida::escreverLinha(std::string_view linha) {
    enfileirar(linha, true);
}

void Saida::registrar(std::string_view linha) {
    enfileirar(linha, false);
}

void Saida::definirAviso(Aviso aviso) {
    std::scoped_lock trava(trava_);
    aviso_ = std::move(aviso);
}

void Saida::trocarEscritor(std::unique_ptr<Escritor> escritor) {
    std::unique_lock trava(trava_);
    andou_.wait(trava, [&] { return ocupadas_ == 0 && !escrevendo_; });
    escritor_ = std::move(escritor);
    falhou_ = false;
}

bool Saida::enfileirar(std::string_view linha, bool aguardar) {
    std::unique_lock trava(trava_);
    if (aguardar) {
        andou_.wait(trava, [&] { return ocupadas_ < fila_.size(); });
    } else if (ocupadas_ + kReservaEventos >= fila_.size()) {
        ++descartadas_;
        return false;
    }
    fila_[(inicio_ + ocupadas_) % fila_.size()].assign(linha);
    ++ocupadas_;
    const std::uint64_t minha = entregues_ + ocupadas_;
    haLinhas_.notify_one();
    if (aguardar) andou_.wait(trava, [&] { return entregues_ >= minha; });
    return true;
}

void Saida::escreverFila(std::stop_token parar) {
    std::unique_lock trava(trava_);
    // Once asked to stop, the writer still empties the queue.
    while (haLinhas_.wait(trava, parar, [&] { return ocupadas_ > 0; }) || ocupadas_ > 0) {
        // The line stays in its slot while it is written: no caller reuses
        // a slot still counted as taken.
        const std::string& linha = fila_[inicio_];
        const bool escrever = !falhou_;
        escrevendo_ = true;
        trava.unlock();
        const bool escrita = escrever && escritor_->escrever(linha);
        trava.lock();
        if (escrever && !escrita) falhou_ = true;
        inicio_ = (inicio_ + 1) % fila_.size();
        --ocupadas_;
        ++entregues_;
        // The output moves again: say what was lost while it did not.
        if (escrita && descartadas_ > 0 && aviso_) {
            const std::string aviso = aviso_(std::exchange(descartadas_, 0));
            trava.unlock();
            const bool avisado = escritor_->escrever(aviso);
            trava.lock();
            if (!avisado) falhou_ = true;
        }
        escrevendo_ = false;
        andou_.notify_all();
    }
}

Saida& saida() {
    static Saida instancia(std::make_unique<EscritorSaidaPadrao>());
    return instancia;
}

void emitir(const Evento& evento) {
    saida().emitir(evento);
}

}  // namespace quro
