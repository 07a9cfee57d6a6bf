// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ITEMCLASSES_H
#define ITEMCLASSES_H

#include <QString>

// The item classes named on the command line or in the configuration file: a comma-separated
// list of "mail", "contacts", "calendar" and "tasks" (spaces around the names are allowed, a
// name given twice counts once). Returns the engine::ItemClass bits, or 0 with `error` saying
// what is wrong.
// engine::itemClassList() names them back.
unsigned parseItemClasses(const QString& list, QString* error);

#endif
