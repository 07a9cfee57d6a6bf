// SPDX-License-Identifier: GPL-3.0-or-later
#include "reasontext.h"

#include <QCoreApplication>
#include <QDir>
#include <QStorageInfo>

#include <cerrno>
#include <cstring>

namespace engine {

namespace {

// Looks the text up at run time by context and source wording, so a literal passed here has to
// match its catalogue entry exactly; with no match, translate() hands back the English text
// itself. The log clauses in stopReason() don't pass through here and stay English.
QString sentence(const char* text) {
    // Translated in the context of the wizard's transfer page, which shows them.
    return QCoreApplication::translate("TransferDialog", text);
}

// Less room than this is no room: a batch of records the sink writes at once is up to 4 MB, and
// the dropped batch hands its bytes back after the failure.
const qint64 fullBelowBytes = 16 * 1024 * 1024;

} // namespace

bool destinationFull(const QString& destination) {
    QStorageInfo storage(destination);
    // A path whose file system can't be examined counts as not full, which leaves stopReason()
    // with its general wording.
    if (!storage.isValid() || !storage.isReady())
        return false;
    const qint64 available = storage.bytesAvailable();
    // bytesAvailable() gives -1 when it has no figure, and the lower bound keeps that from passing
    // as a full disk. With the limit at 16777216 bytes, 10485760 free gives true and exactly
    // 16777216 gives false.
    return available >= 0 && available < fullBelowBytes;
}

QString diskFullText() {
    // strerror() returns bytes in the locale's encoding, hence the conversion from the local 8-bit
    // form rather than from UTF-8.
    return QString::fromLocal8Bit(std::strerror(ENOSPC));
}

// Each error kind either returns wording of its own or breaks out of the switch, and whatever
// breaks out ends with the worker's text.
QString stopReason(const Error& error, const QString& workerText, const QString& destination,
                   ReasonStyle style) {
    const bool whole = style == ReasonStyle::Sentence;
    const QString where = QDir::toNativeSeparators(destination);
    QString systemText;
    switch (error.kind) {
    case Error::Kind::Canceled:
        return whole ? sentence("Stopped — the next run continues from here.")
                     : QStringLiteral("stopped");
    case Error::Kind::Connection:
        return whole ? sentence("The connection to the server was lost. Check the network and "
                                "retry.")
                     : QStringLiteral("the connection to the server was lost");
    case Error::Kind::SignInRefused:
        return whole ? sentence("The server no longer accepts the password. Sign in again.")
                     : QStringLiteral("the server no longer accepts the password");
    case Error::Kind::Destination:
        // The sink's error number when it has one; else a file system with next to no room.
        systemText = error.systemError != 0
                         ? QString::fromLocal8Bit(std::strerror(error.systemError))
                         : diskFullText();
        // A used-up quota (EDQUOT) reads as a full disk even when the file system itself has room.
        // Free space is looked at only when there is no error number: a permission error on a
        // nearly full disk still gets the general message below. Both values go into one arg()
        // call, so a "%1" or "%2" inside the path isn't taken for a placeholder.
        if (error.systemError == ENOSPC || error.systemError == EDQUOT ||
            (error.systemError == 0 && destinationFull(destination)))
            return whole ? sentence("The disk is full (%1). Free some room on the disk that "
                                    "holds %2 and retry; the next run continues from here.")
                               .arg(systemText, where)
                         : QStringLiteral("the disk is full (%1) at %2").arg(systemText, where);
        // Only the clause carries the worker's text; the sentence gives advice in its place.
        return whole ? sentence("The mailbox could not be written to %1. Check that the folder "
                                "exists, can be written and has room.")
                           .arg(where)
                     : QStringLiteral("the mailbox could not be written to %1 (%2)")
                           .arg(where, workerText);
    case Error::Kind::FolderGone:
        return whole ? sentence("The folder is no longer on the server.")
                     : QStringLiteral("the folder is no longer on the server");
    case Error::Kind::ServerStatus:
        // Words first; the command and its status follow in parentheses for the log.
        if (error.command == "Sync")
            return whole ? sentence("The server would not list this folder's messages (status "
                                    "%1).")
                               .arg(error.serverStatus)
                         : QStringLiteral("the server would not list this folder's items (Sync "
                                          "status %1)")
                               .arg(error.serverStatus);
        if (error.command == "ItemOperations")
            return whole ? sentence("The server would not hand out a message (status %1).")
                               .arg(error.serverStatus)
                         : QStringLiteral("the server would not hand out an item "
                                          "(ItemOperations status %1)")
                               .arg(error.serverStatus);
        // Other commands are named only in the clause: FolderSync with status 9 gives "the server
        // refused the request (FolderSync status 9)". The sentence style, or an empty command in
        // either style, goes on to the worker's text.
        if (!whole && !error.command.empty())
            return QStringLiteral("the server refused the request (%1 status %2)")
                .arg(QString::fromStdString(error.command))
                .arg(error.serverStatus);
        break;
    case Error::Kind::ServerBusy:
        return whole ? sentence("The server is busy and asked us to wait; try again later.")
                     : QStringLiteral("the server is busy and asked us to wait; try again later");
    // These kinds have no fixed wording. They are listed instead of caught by a default label, so
    // a compiler can warn when a new kind isn't handled.
    case Error::Kind::DeviceRefused:
    case Error::Kind::None:
    case Error::Kind::Other:
        break;
    }
    return workerText;
}

} // namespace engine
