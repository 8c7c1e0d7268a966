#include "testkit/thread_wait.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace testkit {
namespace {

std::string task_file(ThreadRef thread, const char* name) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread.id) + "/" + name);
    std::string text;
    std::getline(in, text);
    return text;
}

/// Sleeping (state S, after the command name in parentheses) inside the
/// futex system call (the first number of the task's syscall file).
bool blocked_now(ThreadRef thread) {
    const std::string stat = task_file(thread, "stat");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
    if (stat[name_end + 2] != 'S') return false;
    const std::string syscall = task_file(thread, "syscall");
    return syscall.starts_with(std::to_string(SYS_futex) + " ");
}

}  // namespace

bool blocked(ThreadRef thread) {
    return blocked_now(thread);
}

ThreadRef this_thread() {
    return {static_cast<std::int64_t>(::gettid())};
}

bool wait_until_blocked(ThreadRef thread, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // Seen twice in a row: a thread passing through a lock on its way does
    // not count as waiting.
    int seen = 0;
    while (std::chrono::steady_clock::now() < until) {
        seen = blocked_now(thread) ? seen + 1 : 0;
        if (seen == 2) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace testkit
