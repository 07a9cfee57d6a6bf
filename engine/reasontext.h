#ifndef ENGINE_REASONTEXT_H
#define ENGINE_REASONTEXT_H

#include "error.h"

#include <QString>

namespace engine {

// How a view words why a folder's download stopped: the wizard in whole sentences, the command
// in the short lower-case clauses of its log lines.
enum class ReasonStyle { Sentence, Clause };

// Why a folder's download stopped, said the way a user understands it: from what stopped it,
// the worker's own text (used where it says it best) and the destination it was written to.
// The result may hold outside text: show it through displayText().
QString stopReason(const Error& error, const QString& workerText, const QString& destination,
                   ReasonStyle style);

} // namespace engine

#endif
