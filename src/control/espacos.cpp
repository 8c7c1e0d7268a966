#include "control/espacos.hpp"

#include <array>

namespace quro {
namespace {

// Each white-space character as its UTF-8 bytes. A valid sequence found at
// either end can only be that character, so plain prefix and suffix
// comparison is enough.
constexpr std::array<std::string_view, 25> kEspacos = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::size_t espacoNoInicio(std::string_view texto) {
    for (std::string_view espaco : kEspacos) {
        if (texto.starts_with(espaco)) return espaco.size();
    }
    return 0;
}

std::size_t espacoNoFim(std::string_view texto) {
    for (std::string_view espaco : kEspacos) {
        if (texto.ends_with(espaco)) return espaco.size();
    }
    return 0;
}

}  // namespace

std::string_view apararEspacos(std::string_view texto) {
    while (std::size_t n = espacoNoInicio(texto)) texto.remove_prefix(n);
    while (std::size_t n = espacoNoFim(texto)) texto.remove_suffix(n);
    return texto;
}

}  // namespace quro
