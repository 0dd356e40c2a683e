// Movira: the statistics reporter's place in the player.

#include "core/Movira.h"
#include "core/MoviraInternal.h"

namespace movira {

// ---------------------------------------------------------------------------
// Statistics

// The statistics reporter comes with the network services.
void Movira::CreateStatistic() {}

void Movira::StartStatistic() {}
void Movira::StopStatistic() {}

} // namespace movira
