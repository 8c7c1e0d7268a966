#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "tunnel/monitor_estado.hpp"

namespace quro {
namespace {

using namespace std::chrono_literals;

TEST(MonitorEstado, RelataACadaPeriodoAteSerCancelado) {
    std::stop_source contexto;
    std::mutex mutex;
    std::condition_variable mudou;
    std::vector<std::int64_t> relatos;
    std::atomic<std::int64_t> leituras{0};
    {
        MonitorEstado monitor(
            contexto.get_token(), [&] { return ++leituras; },
            [&](std::int64_t valor) {
                std::lock_guard guarda(mutex);
                relatos.push_back(valor);
                mudou.notify_all();
            },
            10ms);
        std::unique_lock trava(mutex);
        ASSERT_TRUE(mudou.wait_for(trava, 10s, [&] { return relatos.size() >= 3; }));
        trava.unlock();
        contexto.request_stop();
    }
    // After cancellation the task has ended: no report may follow.
    std::size_t depois = relatos.size();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(relatos.size(), depois);
    EXPECT_EQ(relatos.front(), 1);
    EXPECT_EQ(relatos[1], 2);
}

TEST(MonitorEstado, NenhumRelatoNoTempoZeroECancelarTerminaDeImediato) {
    std::stop_source contexto;
    std::atomic<int> relatos{0};
    {
        MonitorEstado monitor(
            contexto.get_token(), [] { return 0; }, [&](std::int64_t) { ++relatos; }, 1h);
        contexto.request_stop();
    }
    EXPECT_EQ(relatos.load(), 0);
}

// Dropping the monitor while the run context is still alive (the tunnel torn
// down on its own) must end the task at once, with no report. Should the task
// keep going, the report stops the context after a few rounds so the test
// fails instead of hanging.
TEST(MonitorEstado, PararProprioEncerraATarefaComOContextoVivo) {
    std::stop_source contexto;
    std::atomic<int> relatos{0};
    {
        MonitorEstado monitor(
            contexto.get_token(), [] { return 0; },
            [&](std::int64_t) {
                if (++relatos >= 3) contexto.request_stop();
            },
            1h);
    }
    EXPECT_FALSE(contexto.stop_requested());
    EXPECT_EQ(relatos.load(), 0);
}

}  // namespace
}  // namespace quro
