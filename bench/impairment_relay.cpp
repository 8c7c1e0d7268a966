// The test kit's impairment relay as a program, for bench/impairment_bench.sh:
//
//   impairment_relay <listen address> <gateway address> <gateway port>
//
// Prints "ready <address:port>" once it listens, then takes one command per
// line on standard input, for both directions at once:
//   loss <p> | duplicate <p> | reorder <p> | rate <bit/s>
//   delay <ms>             one way, fractions to the microsecond ("0.5")
//   queue <ms>             the rate limit's queue, in time waiting (default 50)
//   queue_datagrams <n>    and in datagrams (0: no such limit, the default)
//   in_flight <n>          the most datagrams held at once each way, delay line
//                          included; more are dropped on arrival, with no rate
//                          cap needed (0: no limit, the default)
//   block | unblock | clear
//   count      prints "count <datagrams to the gateway> <to the client>"
//   drops      prints "drops <to the gateway> <to the client>" three times
//              over: the tail drops (at the full queue or the full delay
//              line), the random losses, and the datagrams the system
//              dropped because the relay fell behind
// Each other command is answered with "ok" (or "?" when not understood). It
// ends with its standard input.
#include "testkit/impairment_relay.hpp"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: impairment_relay <listen address> <gateway address> <gateway port>\n";
        return 2;
    }
    auto relay = testkit::ImpairmentRelay::start(argv[1], argv[2],
                                                 static_cast<std::uint16_t>(std::atoi(argv[3])));
    if (!relay) {
        std::cerr << "impairment_relay: cannot open its sockets\n";
        return 1;
    }
    std::cout << "ready " << relay->endpoint() << std::endl;
    testkit::Impairment path;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream fields(line);
        std::string command;
        double value = 0;
        fields >> command >> value;
        bool understood = true;
        if (command == "loss") {
            path.loss = value;
        } else if (command == "duplicate") {
            path.duplicate = value;
        } else if (command == "reorder") {
            path.reorder = value;
        } else if (command == "delay") {
            path.delay = std::chrono::microseconds(std::lround(value * 1000));
        } else if (command == "rate") {
            path.rate = static_cast<std::uint64_t>(value);
        } else if (command == "queue") {
            path.queue_limit = std::chrono::milliseconds(static_cast<long>(value));
        } else if (command == "queue_datagrams") {
            path.queue_datagrams = static_cast<std::size_t>(value);
        } else if (command == "in_flight") {
            path.in_flight_limit = static_cast<std::size_t>(value);
        } else if (command == "block") {
            path.blocked = true;
        } else if (command == "unblock") {
            path.blocked = false;
        } else if (command == "clear") {
            path = {};
        } else if (command == "count") {
            using testkit::Direction;
            std::cout << "count " << relay->arrived(Direction::to_gateway) << ' '
                      << relay->arrived(Direction::to_client) << std::endl;
            continue;
        } else if (command == "drops") {
            using testkit::Direction;
            std::cout << "drops";
            for (auto counter :
                 {&testkit::ImpairmentRelay::tail_drops, &testkit::ImpairmentRelay::random_drops,
                  &testkit::ImpairmentRelay::socket_drops}) {
                std::cout << ' ' << ((*relay).*counter)(Direction::to_gateway) << ' '
                          << ((*relay).*counter)(Direction::to_client);
            }
            std::cout << std::endl;
            continue;
        } else {
            understood = false;
        }
        if (understood) relay->set_both(path);
        std::cout << (understood ? "ok" : "?") << std::endl;
    }
    return 0;
}
