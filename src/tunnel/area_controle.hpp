#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quro {

/// One control message's header in the layout Winsock fills in (and Linux on
/// 64-bit systems): the message's length counted from the header's start,
/// then its level and type; the data follows at the next multiple of
/// kAlinhamentoControle, and the next header at the next multiple after the data.
struct CabecalhoControle {
    std::size_t comprimento;
    int nivel;
    int tipo;
};

inline constexpr std::size_t kAlinhamentoControle = alignof(CabecalhoControle);

/// The 32-bit value of the first control message of `nivel` and `tipo` in
/// `area` (the bytes the system reported filling). Nothing when the system
/// said it cut the area short (`truncada`), when no such message is there,
/// or when the walk meets a header whose length is shorter than a header or
/// reaches past the area: the rest cannot be trusted, and a zero length
/// would hold a walk on the same header for ever.
std::optional<std::uint32_t> valorControle(std::span<const std::byte> area, bool truncada,
                                           int nivel, int tipo);

}  // namespace quro
