#pragma once

// Stand-ins for the program's input and output in the control tests: a source
// that gives scripted chunks, and a writer that keeps every line.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control/escritor.hpp"
#include "control/fonte_entrada.hpp"

namespace quro {

/// Gives one scripted chunk per read (a chunk larger than the reader's room
/// over several reads); then the end of input, or an error.
class FonteRoteiro final : public FonteEntrada {
  public:
    explicit FonteRoteiro(std::vector<std::string> pedacos, std::string erroNoFim = "")
        : pedacos_(pedacos.begin(), pedacos.end()), erroNoFim_(std::move(erroNoFim)) {}

    std::expected<std::size_t, std::string> ler(std::span<char> destino) override {
        ++leituras;
        if (pedacos_.empty()) {
            if (!erroNoFim_.empty()) return std::unexpected(erroNoFim_);
            return 0;
        }
        std::string& pedaco = pedacos_.front();
        std::size_t n = std::min(pedaco.size(), destino.size());
        pedaco.copy(destino.data(), n);
        pedaco.erase(0, n);
        if (pedaco.empty()) pedacos_.pop_front();
        return n;
    }

    int leituras = 0;

  private:
    std::deque<std::string> pedacos_;
    std::string erroNoFim_;
};

/// Keeps every line; fails the writes numbered in `falharEm` (0-based).
/// Counts the writes that began while another was under way (before its own
/// lock, which only guards the record), and runs `naPrimeira` inside the
/// first write.
class EscritorGravador final : public Escritor {
  public:
    struct Estado {
        std::mutex trava;
        std::vector<std::string> linhas;
        int tentativas = 0;
        int falharEm = -1;
        std::atomic<int> dentro{0};
        std::atomic<int> sobrepostas{0};
        std::atomic<bool> primeira{true};
        std::function<void()> naPrimeira;

        /// The lines kept, one after the other.
        std::string texto() {
            std::scoped_lock guarda(trava);
            std::string tudo;
            for (const std::string& linha : linhas) tudo += linha;
            return tudo;
        }
    };

    explicit EscritorGravador(std::shared_ptr<Estado> estado) : estado_(std::move(estado)) {}

    bool escrever(std::string_view linha) override {
        if (estado_->dentro.fetch_add(1) > 0) ++estado_->sobrepostas;
        if (estado_->primeira.exchange(false) && estado_->naPrimeira) estado_->naPrimeira();
        bool escrita = false;
        {
            std::scoped_lock guarda(estado_->trava);
            if (estado_->tentativas++ != estado_->falharEm) {
                estado_->linhas.emplace_back(linha);
                escrita = true;
            }
        }
        --estado_->dentro;
        return escrita;
    }

  private:
    std::shared_ptr<Estado> estado_;
};

/// Keeps every line, but each write waits until `liberar()`, as a pipe that
/// nobody reads holds its writer.
class EscritorRetido final : public Escritor {
  public:
    struct Estado {
        std::mutex trava;
        std::condition_variable mudou;
        bool livre = false;
        std::vector<std::string> linhas;

        void liberar() {
            {
                std::scoped_lock guarda(trava);
                livre = true;
            }
            mudou.notify_all();
        }
        std::vector<std::string> escritas() {
            std::scoped_lock guarda(trava);
            return linhas;
        }
    };

    explicit EscritorRetido(std::shared_ptr<Estado> estado) : estado_(std::move(estado)) {}

    bool escrever(std::string_view linha) override {
        std::unique_lock guarda(estado_->trava);
        estado_->mudou.wait(guarda, [&] { return estado_->livre; });
        estado_->linhas.emplace_back(linha);
        return true;
    }

  private:
    std::shared_ptr<Estado> estado_;
};

}  // namespace quro
