#include "testkit/thread_wait.hpp"

#include <windows.h>

#include <thread>

namespace testkit {

ThreadRef this_thread() {
    return {static_cast<std::int64_t>(::GetCurrentThreadId())};
}

bool blocked(ThreadRef) {
    return true;
}

bool wait_until_blocked(ThreadRef, std::chrono::milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
}

}  // namespace testkit
