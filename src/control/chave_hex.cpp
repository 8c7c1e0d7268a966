#include "control/chave_hex.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "control/base64_padrao.hpp"
#include "control/espacos.hpp"

namespace quro {
namespace {

constexpr std::size_t kTamanhoChave = 32;

/// Zeroes the key bytes however the conversion ends.
struct BytesDeChave {
    // One spare byte tells a 33-byte text from a 32-byte one.
    std::array<std::uint8_t, kTamanhoChave + 1> bytes{};
    ~BytesDeChave() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace

std::expected<std::string, std::string> chaveHex(std::string_view texto) {
    BytesDeChave chave;
    std::optional<std::size_t> tamanho = decodificarBase64(apararEspacos(texto), chave.bytes);
    if (!tamanho || *tamanho != kTamanhoChave) return std::unexpected(std::string(kChaveInvalida));

    std::string hex(kTamanhoChave * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), chave.bytes.data(), kTamanhoChave);
    hex.pop_back();
    return hex;
}

}  // namespace quro
