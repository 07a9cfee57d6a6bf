// SPDX-License-Identifier: GPL-3.0-or-later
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
//
// A mailbox that could not be written on a file system with no room left is said to be on a
// full disk, with the system's own words for it.
QString stopReason(const Error& error, const QString& workerText, const QString& destination,
                   ReasonStyle style);

// True when the file system that holds `destination` has no room left to speak of: less than a
// batch of records, so that a write there fails for want of room (the failed batch's own bytes,
// given back when it is dropped, are not enough to go on). False when it cannot be looked at.
bool destinationFull(const QString& destination);

// The system's words for a full disk ("No space left on device", in its language).
QString diskFullText();

} // namespace engine

#endif
