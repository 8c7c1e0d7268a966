#include "tcpip/error.hpp"

namespace tcpip {

std::string Error::message() const {
    switch (code) {
        case Errc::would_block:
            return "operation would block";
        case Errc::connection_refused:
            return "connection was refused";
        case Errc::connection_reset:
            return "connection reset by peer";
        case Errc::connection_aborted:
            return "connection aborted";
        case Errc::timed_out:
            return "connection timed out";
        case Errc::cancelled:
            return "operation cancelled";
        case Errc::closed:
            return "endpoint is closed";
        case Errc::not_connected:
            return "endpoint not connected";
        case Errc::duplicate_address:
            return "duplicate address";
        case Errc::unknown_nic:
            return "unknown nic";
        case Errc::duplicate_nic:
            return "duplicate nic id";
        case Errc::no_route:
            return "no route to host";
        case Errc::no_ports:
            return "no ports are available";
        case Errc::invalid_argument:
            return "invalid argument";
    }
    return "unknown error";
}

}  // namespace tcpip
