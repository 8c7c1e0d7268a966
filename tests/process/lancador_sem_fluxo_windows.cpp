// Windows test helper: starts a program with one standard stream given no
// handle at all, as a Windows parent may start it, the other two passed on,
// and ends with the program's exit status. Under Wine a program started from
// Linux gets a handle for each standard stream even when the descriptor is
// closed, so only a Windows parent can leave one out.
//
//   quro_lancador_sem_fluxo.exe <0|1|2> <program> [arguments...]
//
// 0 is standard input, 1 standard output, 2 standard error. Ends with 125
// when the program cannot be started.
#include <windows.h>

#include <string>
#include <string_view>

namespace {

constexpr int kNaoIniciado = 125;

/// The words as one command line, each quoted as the C runtime splits them.
std::string linhaDeComando(int argc, char** argv) {
    std::string linha;
    for (int i = 0; i < argc; ++i) {
        if (!linha.empty()) linha += ' ';
        linha += '"';
        std::size_t barras = 0;
        for (const char c : std::string_view(argv[i])) {
            if (c == '\\') {
                ++barras;
                continue;
            }
            // Backslashes are literal except right before a quote.
            linha.append(c == '"' ? 2 * barras + 1 : barras, '\\');
            barras = 0;
            linha += c;
        }
        linha.append(2 * barras, '\\');
        linha += '"';
    }
    return linha;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return kNaoIniciado;
    const std::string_view fluxo(argv[1]);
    if (fluxo != "0" && fluxo != "1" && fluxo != "2") return kNaoIniciado;

    STARTUPINFOA inicio{};
    inicio.cb = sizeof inicio;
    inicio.dwFlags = STARTF_USESTDHANDLES;
    inicio.hStdInput = fluxo == "0" ? nullptr : GetStdHandle(STD_INPUT_HANDLE);
    inicio.hStdOutput = fluxo == "1" ? nullptr : GetStdHandle(STD_OUTPUT_HANDLE);
    inicio.hStdError = fluxo == "2" ? nullptr : GetStdHandle(STD_ERROR_HANDLE);

    std::string linha = linhaDeComando(argc - 2, argv + 2);
    PROCESS_INFORMATION processo{};
    if (!CreateProcessA(nullptr, linha.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &inicio,
                        &processo)) {
        return kNaoIniciado;
    }
    CloseHandle(processo.hThread);
    WaitForSingleObject(processo.hProcess, INFINITE);
    DWORD status = kNaoIniciado;
    GetExitCodeProcess(processo.hProcess, &status);
    CloseHandle(processo.hProcess);
    return static_cast<int>(status);
}
