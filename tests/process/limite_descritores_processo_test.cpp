#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "program_process.hpp"

namespace {

using quro::test::start_program;
using namespace std::chrono_literals;

/// The soft open-file limit of process `pid`, from its limits file.
std::optional<std::string> limiteSuave(pid_t pid) {
    std::ifstream arquivo("/proc/" + std::to_string(pid) + "/limits");
    for (std::string linha; std::getline(arquivo, linha);) {
        if (!linha.starts_with("Max open files")) continue;
        std::istringstream campos(linha.substr(sizeof "Max open files" - 1));
        std::string suave;
        campos >> suave;
        return suave;
    }
    return std::nullopt;
}

/// Lowers this process's soft limit for as long as it lives (children
/// inherit it), and puts the old one back.
class LimiteBaixo {
  public:
    explicit LimiteBaixo(rlim_t suave) {
        ::getrlimit(RLIMIT_NOFILE, &antes_);
        rlimit baixo = antes_;
        baixo.rlim_cur = suave;
        ::setrlimit(RLIMIT_NOFILE, &baixo);
    }
    ~LimiteBaixo() { ::setrlimit(RLIMIT_NOFILE, &antes_); }
    rlim_t duro() const { return antes_.rlim_max; }
    rlim_t suaveAntes() const { return antes_.rlim_cur; }

  private:
    rlimit antes_{};
};

/// A limit as the limits file writes it.
std::string texto(rlim_t limite) {
    return limite == RLIM_INFINITY ? "unlimited" : std::to_string(limite);
}

// A parent that starts the program with a low soft limit does not cap its
// connections: the program lifts the soft limit to the hard one at start-up.
TEST(LimiteDescritores, ProgramaElevaOLimiteSuaveAoDuro) {
    std::string duro;
    std::string suaveAntes;
    std::unique_ptr<testkit::ChildProcess> p;
    {
        LimiteBaixo baixo(128);
        if (baixo.duro() <= 128) GTEST_SKIP() << "hard limit too low to show a change";
        duro = texto(baixo.duro());
        suaveAntes = texto(baixo.suaveAntes());
        ASSERT_EQ(limiteSuave(::getpid()), "128") << "the test's own limit was not lowered";
        p = start_program({QURO_TUNEL_PATH});  // waits for its configuration line
    }
    ASSERT_EQ(limiteSuave(::getpid()), suaveAntes) << "the test's own limit was not put back";
    std::optional<std::string> visto;
    for (auto fim = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < fim;
         std::this_thread::sleep_for(10ms)) {
        visto = limiteSuave(p->pid());
        if (visto == duro) break;
    }
    EXPECT_EQ(visto, duro);
    p->close_stdin();
    p->wait(30s);
}

}  // namespace
