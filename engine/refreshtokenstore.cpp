// SPDX-License-Identifier: GPL-3.0-or-later
#include "refreshtokenstore.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <qt6keychain/keychain.h>

namespace engine {

namespace {

// Addresses compare without regard to case; the key is the address as the user would write it
// in lower case.
QString keyFor(const QString& address) {
    // " Me@Host " becomes "me@host". Reading, writing and removing all build their keys through
    // this, so a change to the rule would leave entries already stored out of reach.
    return address.trimmed().toLower();
}

// Callers may pass a null message when they want the status alone.
void say(QString* message, const QString& text) {
    if (message) {
        *message = text;
    }
}

// Whether a secret store can answer at all: a session bus, and on it (running, or started on
// demand) one of the services QtKeychain talks to. Without this check a machine without a
// desktop session gets nothing but QtKeychain's "Unknown error".
bool secretServiceOnTheBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // interface() can be null without a connection, and it is dereferenced below.
    if (!bus.isConnected() || !bus.interface()) {
        return false;
    }
    const QStringList services = {
        QStringLiteral("org.freedesktop.secrets"), // GNOME Keyring, KeePassXC, newer KWallet
        QStringLiteral("org.kde.kwalletd6"),
        QStringLiteral("org.kde.kwalletd5"),
        QStringLiteral("org.kde.kwalletd"),
    };
    const QDBusReply<QStringList> running = bus.interface()->registeredServiceNames();
    // Activatable names cover a service that isn't running yet but that the bus starts on the
    // first call to it.
    const QDBusReply<QStringList> startable = bus.interface()->activatableServiceNames();
    for (const QString& name : services) {
        // A query that failed has an invalid reply and counts as not listing the name. One match
        // in either list is enough; if both queries fail, the answer is false.
        if ((running.isValid() && running.value().contains(name)) ||
            (startable.isValid() && startable.value().contains(name))) {
            return true;
        }
    }
    return false;
}

// Runs `job` (which deletes itself once finished) and waits for it. The job's own message is
// QtKeychain's or the desktop service's wording and never contains the secret.
// `onFinished` sees the job when it answers in time.
RefreshTokenStore::Status run(QKeychain::Job* job, QString* message, int timeoutMs,
                              const std::function<void(QKeychain::Job*)>& onFinished = {}) {
    // The job and the nested event loop below rely on the application's event loop, so a call from
    // another thread, or before the application object exists, is turned away before anything
    // starts.
    if (!QCoreApplication::instance() ||
        QThread::currentThread() != QCoreApplication::instance()->thread()) {
        // Auto-deletion works only for a job that has run, so the early exits have to delete it
        // themselves.
        delete job;
        say(message, QObject::tr("The secret store can only be used from the program's main "
                                 "thread."));
        return RefreshTokenStore::Failed;
    }
    if (!secretServiceOnTheBus()) {
        delete job;
        say(message, QObject::tr("No secret store (such as GNOME Keyring or KWallet) is "
                                 "available in this session."));
        return RefreshTokenStore::Unavailable;
    }
    // Never fall back to keeping the secret in a plain settings file.
    job->setInsecureFallback(false);
    // From here the job frees itself after it has finished. Its results must therefore be copied
    // inside the finished handler, and nothing below may touch the job once the loop has ended.
    job->setAutoDelete(true);

    // The handler captures these by reference. They are declared before `loop`, so they are
    // destroyed after it, and the connection is gone before they are.
    bool finished = false;
    QKeychain::Error error = QKeychain::NoError;
    QString errorText;
    QEventLoop loop;
    // The connection ends with `loop`: a job that answers after the timeout finds nobody here.
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* done) {
        finished = true;
        error = done->error();
        errorText = done->errorString();
        // Called before the loop is told to quit, so whatever the callback copies out is in place
        // when run() returns its status.
        if (onFinished) {
            onFinished(done);
        }
        loop.quit();
    });
    // The loop ends on whichever comes first, the answer or this timer. A negative timeout is
    // raised to 0, which leaves the job next to no time to answer.
    QTimer::singleShot(std::max(0, timeoutMs), &loop, &QEventLoop::quit);
    job->start();
    // Clicks and key presses are held back until the wait is over, so the user can't start a
    // second action in the middle of this one. Timers, sockets and D-Bus traffic are still
    // handled, so other code of the program can run during the call.
    loop.exec(QEventLoop::ExcludeUserInputEvents);

    // Still false means the timer ended the wait. The job isn't cancelled and deletes itself when
    // it does finish, so a write or removal reported as Unavailable may yet take effect.
    if (!finished) {
        say(message, QObject::tr("The desktop's secret store did not answer."));
        return RefreshTokenStore::Unavailable;
    }
    switch (error) {
    case QKeychain::NoError:
        // Success empties the message, so a text left from an earlier call isn't shown with it.
        say(message, QString());
        return RefreshTokenStore::Ok;
    case QKeychain::EntryNotFound:
        say(message, QObject::tr("The secret store keeps no sign-in for this account."));
        return RefreshTokenStore::NotFound;
    // Both codes mean there is nothing to talk to, so callers get the same status as when the bus
    // check fails.
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        say(message, QObject::tr("No secret store is available on this desktop."));
        return RefreshTokenStore::Unavailable;
    case QKeychain::AccessDeniedByUser:
    case QKeychain::AccessDenied:
        say(message, QObject::tr("The secret store refused access."));
        return RefreshTokenStore::Failed;
    // These have no wording of their own and share the ending below, which adds the job's error
    // text when there is one.
    case QKeychain::CouldNotDeleteEntry:
    case QKeychain::OtherError:
        break;
    }
    say(message, errorText.isEmpty() ? QObject::tr("The secret store failed.")
                                     : QObject::tr("The secret store failed: %1").arg(errorText));
    return RefreshTokenStore::Failed;
}

} // namespace

QString RefreshTokenStore::serviceName() {
    // Tokens and passwords are both filed under this name; changing it would leave the existing
    // entries unfound.
    return QStringLiteral("Quillmere");
}

RefreshTokenStore::Status RefreshTokenStore::read(const QString& address, QString* token,
                                                  QString* message, int timeoutMs) {
    // run() takes over the job on every path, so it is neither kept nor deleted here.
    auto* job = new QKeychain::ReadPasswordJob(serviceName());
    job->setKey(keyFor(address));
    QString secret;
    // The secret has to be taken out in the callback, as the job may be gone once run() returns.
    // The cast holds because run() passes back the very job it was given.
    const Status status = run(job, message, timeoutMs, [&secret](QKeychain::Job* done) {
        if (done->error() == QKeychain::NoError) {
            secret = static_cast<QKeychain::ReadPasswordJob*>(done)->textData();
        }
    });
    // The token is assigned only on Ok, so the caller's earlier value survives a failure. With a
    // null token the call just tells whether an entry can be read.
    if (status == Ok && token) {
        *token = secret;
    }
    return status;
}

RefreshTokenStore::Status RefreshTokenStore::write(const QString& address, const QString& token,
                                                   QString* message, int timeoutMs) {
    auto* job = new QKeychain::WritePasswordJob(serviceName());
    job->setKey(keyFor(address));
    job->setTextData(token);
    // No callback is needed, since the status says all there is to know about a write.
    return run(job, message, timeoutMs);
}

RefreshTokenStore::Status RefreshTokenStore::remove(const QString& address, QString* message,
                                                    int timeoutMs) {
    auto* job = new QKeychain::DeletePasswordJob(serviceName());
    job->setKey(keyFor(address));
    // A store that reports a missing entry gives NotFound here, which a caller that only wants the
    // token gone can treat like Ok.
    return run(job, message, timeoutMs);
}

namespace {

// The prefix keeps this entry apart from the refresh token, whose key is the bare address under
// the same service name. " Me@Host " with "Srv " gives "password me@host Srv": the server is
// trimmed but keeps its case, so "Srv" and "srv" are two entries.
QString passwordKey(const QString& address, const QString& server) {
    return QStringLiteral("password ") + keyFor(address) + QLatin1Char(' ') + server.trimmed();
}

} // namespace

PasswordStore::Status PasswordStore::read(const QString& address, const QString& server,
                                          QString* password, QString* message, int timeoutMs) {
    auto* job = new QKeychain::ReadPasswordJob(RefreshTokenStore::serviceName());
    job->setKey(passwordKey(address, server));
    QString secret;
    // Copies the password out while the job still exists, as the token read does.
    const Status status = run(job, message, timeoutMs, [&secret](QKeychain::Job* done) {
        if (done->error() == QKeychain::NoError) {
            secret = static_cast<QKeychain::ReadPasswordJob*>(done)->textData();
        }
    });
    // As with the token, `password` changes only on Ok and may be null.
    if (status == RefreshTokenStore::Ok && password) {
        *password = secret;
    }
    return status;
}

PasswordStore::Status PasswordStore::write(const QString& address, const QString& server,
                                           const QString& password, QString* message,
                                           int timeoutMs) {
    auto* job = new QKeychain::WritePasswordJob(RefreshTokenStore::serviceName());
    // The server is part of the key, so one address can have a separate password for each server.
    job->setKey(passwordKey(address, server));
    job->setTextData(password);
    return run(job, message, timeoutMs);
}

PasswordStore::Status PasswordStore::remove(const QString& address, const QString& server,
                                            QString* message, int timeoutMs) {
    auto* job = new QKeychain::DeletePasswordJob(RefreshTokenStore::serviceName());
    // Address and server must both match what was given on writing, apart from outer spaces and
    // the address's case; the refresh token of the same address stays.
    job->setKey(passwordKey(address, server));
    return run(job, message, timeoutMs);
}

} // namespace engine
