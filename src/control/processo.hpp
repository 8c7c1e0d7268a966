#pragma once

namespace quro {

/// Process set-up before anything else runs: a closed standard output must
/// give write errors (which the output record remembers), not end the process;
/// the open-descriptor limit is raised as far as the system allows; libcrypto
/// reads no configuration file (see `semConfiguracaoCripto`).
void prepararProcesso();

/// Starts libcrypto without a configuration file. The protocol fixes every
/// algorithm, and a file the library would otherwise read (named by
/// OPENSSL_CONF, or the default one, whose path is fixed when the library is
/// built: on Windows it lies under the current drive's root, where any user
/// may create it) can make those algorithms unavailable or change how
/// randomness is drawn. Must run before any other use of the library.
void semConfiguracaoCripto();

/// Ends the process with `status` at once. Tasks still running (relays) are
/// not waited for: they end with the process.
[[noreturn]] void encerrarProcesso(int status);

}  // namespace quro
