#pragma once

namespace kavro {

// Hands the allocator's free memory back to the system: the arenas of threads that have ended keep
// what they freed resident otherwise. Costs a walk over every arena; for moments when much was
// just freed, not for a hot path.
void ReturnFreeMemory();

}  // namespace kavro
