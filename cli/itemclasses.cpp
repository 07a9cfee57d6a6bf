// SPDX-License-Identifier: GPL-3.0-or-later
#include "itemclasses.h"

#include "mailfolders.h"

#include <QStringList>

using namespace engine;

namespace {

// Turns a comma-separated list of class names into a bit set of item classes. Names are matched
// against this table through itemClassName(), so a class missing here is reported as unknown. One
// unknown name makes the whole list fail.
const ItemClass everyClass[] = {MailClass, ContactsClass, CalendarClass, TasksClass};

} // namespace

unsigned parseItemClasses(const QString& list, QString* error) {
    unsigned classes = NoClass;
    QStringList unknown;
    const QStringList names = list.split(QLatin1Char(','));
    for (const QString& given : names) {
        const QString name = given.trimmed();
        // Empty parts are skipped, so "mail,,contacts," reads the same as "mail,contacts".
        if (name.isEmpty())
            continue;
        bool known = false;
        for (const ItemClass c : everyClass) {
            // The match is case-sensitive: " mail " is trimmed and accepted, "Mail" is not.
            if (name == QLatin1String(itemClassName(c))) {
                classes |= c;
                known = true;
            }
        }
        if (!known)
            unknown << QLatin1Char('"') + name + QLatin1Char('"');
    }
    // Checked after the loop so that one message names every unknown entry.
    if (!unknown.isEmpty()) {
        if (error)
            *error = QStringLiteral("unknown item class %1; the classes are mail, contacts, "
                                    "calendar and tasks")
                         .arg(unknown.join(QStringLiteral(", ")));
        return NoClass;
    }
    // Reached with no class for an empty list or one like " , ".
    if (classes == NoClass && error)
        *error = QStringLiteral("no item class given; the classes are mail, contacts, calendar "
                                "and tasks");
    return classes;
}
