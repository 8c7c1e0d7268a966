#pragma once

namespace quro {

/// Raises the process's soft limit on open descriptors to its hard limit, so
/// that a parent's low default does not cap how many connections the
/// forwarders can hold. Linux only: Windows sockets are handles with no
/// per-process soft limit to raise. Failure is harmless (the old limit stays) and is not reported.
void elevarLimiteDescritores();

}  // namespace quro
