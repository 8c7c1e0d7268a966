// The test kit's impairment relay as a program, for bench/impairment_bench.sh:
//
//   rele_impairment <listen address> <gateway address> <gateway port>
//
// Prints "pronto <address:port>" once it listens, then takes one command per
// line on standard input, for both directions at once:
//   perda <p> | duplicar <p> | reordenar <p> | atraso <ms> | taxa <bit/s>
//   fila <ms>              the rate limit's queue, in time waiting (default 50)
//   fila_datagramas <n>    and in datagrams (0: no such limit, the default)
//   bloquear | liberar | limpar
//   contar     prints "contagem <datagrams to the gateway> <to the client>"
//   descartes  prints "descartes <to the gateway> <to the client>" three times
//              over: the full queue's tail drops, the random losses, and the
//              datagrams the system dropped because the relay fell behind
// Each other command is answered with "ok" (or "?" when not understood). It
// ends with its standard input.
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "impairment_relay.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "uso: rele_impairment <escuta> <gateway> <porta>\n";
        return 2;
    }
    auto relay = quro::test::ImpairmentRelay::start(argv[1], argv[2],
                                                    static_cast<std::uint16_t>(std::atoi(argv[3])));
    if (!relay) {
        std::cerr << "rele_impairment: cannot open its sockets\n";
        return 1;
    }
    std::cout << "pronto " << relay->endpoint() << std::endl;
    quro::test::Impairment caminho;
    std::string linha;
    while (std::getline(std::cin, linha)) {
        std::istringstream campos(linha);
        std::string comando;
        double valor = 0;
        campos >> comando >> valor;
        bool entendido = true;
        if (comando == "perda") {
            caminho.loss = valor;
        } else if (comando == "duplicar") {
            caminho.duplicate = valor;
        } else if (comando == "reordenar") {
            caminho.reorder = valor;
        } else if (comando == "atraso") {
            caminho.delay = std::chrono::milliseconds(static_cast<long>(valor));
        } else if (comando == "taxa") {
            caminho.rate = static_cast<std::uint64_t>(valor);
        } else if (comando == "fila") {
            caminho.queue_limit = std::chrono::milliseconds(static_cast<long>(valor));
        } else if (comando == "fila_datagramas") {
            caminho.queue_datagrams = static_cast<std::size_t>(valor);
        } else if (comando == "bloquear") {
            caminho.blocked = true;
        } else if (comando == "liberar") {
            caminho.blocked = false;
        } else if (comando == "limpar") {
            caminho = {};
        } else if (comando == "contar") {
            using quro::test::Direction;
            std::cout << "contagem " << relay->arrived(Direction::to_gateway) << ' '
                      << relay->arrived(Direction::to_client) << std::endl;
            continue;
        } else if (comando == "descartes") {
            using quro::test::Direction;
            std::cout << "descartes";
            for (auto contagem : {&quro::test::ImpairmentRelay::tail_drops,
                                  &quro::test::ImpairmentRelay::random_drops,
                                  &quro::test::ImpairmentRelay::socket_drops}) {
                std::cout << ' ' << ((*relay).*contagem)(Direction::to_gateway) << ' '
                          << ((*relay).*contagem)(Direction::to_client);
            }
            std::cout << std::endl;
            continue;
        } else {
            entendido = false;
        }
        if (entendido) relay->set_both(caminho);
        std::cout << (entendido ? "ok" : "?") << std::endl;
    }
    return 0;
}
