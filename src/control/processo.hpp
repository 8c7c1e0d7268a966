#pragma once

namespace quro {

/// Process set-up before anything else runs: a closed standard output must
/// give write errors (which the output record remembers), not end the process;
/// the open-descriptor limit is raised as far as the system allows.
void prepararProcesso();

/// Ends the process with `status` at once. Tasks still running (relays) are
/// not waited for: they end with the process.
[[noreturn]] void encerrarProcesso(int status);

}  // namespace quro
