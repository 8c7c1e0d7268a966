#pragma once

namespace quro {

/// Hands memory the allocator holds free back to the system, so that a quiet
/// process shrinks again after a burst of connections.
void devolverMemoriaLivre();

}  // namespace quro
