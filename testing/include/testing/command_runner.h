// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef COMMAND_RUNNER_H
#define COMMAND_RUNNER_H

// The command (quillmere-backup) run as a user runs it, against a local server the test started:
// the test binary named by QUILLMERE_BACKUP_BINARY, without a display, with the fixture
// account's password in its environment.

#include "testing/engine_accountfixture.h"

#include <QByteArray>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace enginetest {

struct CommandResult {
    int code = -1;
    QByteArray out;
    QByteArray err;

    // The --json summary on standard output.
    QJsonObject json() const { return QJsonDocument::fromJson(out).object(); }
};

// The command under test; empty (and the test fails) when the build did not name it.
inline QString commandProgram() {
    const QString program = qEnvironmentVariable("QUILLMERE_BACKUP_BINARY");
    return QFileInfo(program).isExecutable() ? program : QString();
}

// The arguments that back the fixture's account on `server` up into `destination`.
inline QStringList accountArguments(const localserver::server& server, const QString& destination) {
    return {QStringLiteral("--user"), QString::fromLatin1(testUser), QStringLiteral("--server"),
            QString::fromStdString(server.base_url()), destination};
}

// Runs the command to its end (killed after two minutes).
inline CommandResult runCommand(const QString& program, const QStringList& arguments) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("QUILLMERE_PASSWORD"), QString::fromLatin1(testPassword));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    process.closeWriteChannel();
    CommandResult result;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
    }
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

} // namespace enginetest

#endif
