// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ENGINE_TESTSUPPORT_H
#define ENGINE_TESTSUPPORT_H

// Shared pieces of the engine tests: an isolated settings folder, and a strict reader of the
// mbox files the engine writes.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "applicationidentity.h"
#include "eas/initialize.hpp"
#include "mailboxstate.h"
#include "mboxsink.h"

// Test support only: the engine's names unqualified.
using namespace engine;

namespace enginetest {

// Every engine test process (and every child process it starts) keeps its settings in a
// temporary folder: the parent creates it, children inherit it through XDG_CONFIG_HOME.
inline void isolateSettings(std::unique_ptr<QTemporaryDir>& holder) {
    if (qEnvironmentVariableIsEmpty("QUILLMERE_TEST_CONFIG_ISOLATED")) {
        holder.reset(new QTemporaryDir());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(holder->path()));
        qputenv("QUILLMERE_TEST_CONFIG_ISOLATED", "1");
    }
    setApplicationIdentity();
}

// main() of an engine test that talks to a server: settings kept in a temporary folder, and the
// client library initialised for the whole run.
template <typename Test> int runWithClientLibrary(int argc, char** argv) {
    std::unique_ptr<QTemporaryDir> config;
    isolateSettings(config);
    eas::initialize();
    int result = 0;
    {
        QCoreApplication app(argc, argv);
        Test test;
        result = QTest::qExec(&test, argc, argv);
    }
    eas::cleanup();
    return result;
}

inline QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

inline void writeFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(contents), contents.size());
}

// The name of the hidden folder that keeps the download state in a destination directory.
const char* const stateFolder = ".quillmere";

// Everything in a directory but "." and "..", sorted; the state folder is left out (see
// stateEntries).
// Every file below a directory (hidden ones too) with its contents, by relative path.
inline QMap<QString, QByteArray> filesBelow(const QString& root) {
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path), readAll(path));
    }
    return files;
}

// The mailboxes below a destination (every file outside its state folder), with their
// contents, by path relative to the destination.
inline QMap<QString, QByteArray> mailboxesBelow(const QString& root) {
    QMap<QString, QByteArray> files = filesBelow(root);
    for (auto it = files.begin(); it != files.end();)
        it = it.key().startsWith(QLatin1String(stateFolder) + QLatin1Char('/')) ? files.erase(it)
                                                                                : std::next(it);
    return files;
}

// What Python's own mailbox.mbox reads from each of `paths` (testing/engine_read_mbox.py): by
// path, the messages' From_ lines and bytes. Empty when the reader could not be run or failed.
inline QJsonObject readWithPython(const QStringList& paths) {
    QString sources = qEnvironmentVariable("QUILLMERE_SOURCE_DIR");
    if (sources.isEmpty())
        return QJsonObject();
    QProcess python;
    python.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    python.start(QStringLiteral("python3"),
                 QStringList{sources + QStringLiteral("/testing/engine_read_mbox.py")} + paths);
    if (!python.waitForFinished(60000) || python.exitStatus() != QProcess::NormalExit ||
        python.exitCode() != 0)
        return QJsonObject();
    return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
}

inline QStringList entries(const QString& directory) {
    QStringList names = QDir(directory).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    names.removeAll(QLatin1String(stateFolder));
    return names;
}

// What the state folder holds besides the state files, the journals and its lock file, such as
// a temporary file left behind; empty when there is nothing else.
inline QStringList strayStateEntries(const QString& directory) {
    QStringList stray;
    const QStringList names =
        QDir(directory + QLatin1Char('/') + QLatin1String(stateFolder))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDir::Name);
    for (const QString& name : names) {
        if (name != QLatin1String("lock") && !name.endsWith(QLatin1String(".state")) &&
            !name.endsWith(QLatin1String(".ids")) && !name.endsWith(QLatin1String(".batch")))
            stray << name;
    }
    return stray;
}

// The saved state of the folder whose mailbox is at `mailboxPath` (in the destination's tree,
// whose state folder is found in the nearest directory above that has one); false when there
// is none.
inline bool savedState(const QString& mailboxPath, engine::MailboxState& state) {
    const QFileInfo mailbox(mailboxPath);
    QDir destination(mailbox.absolutePath());
    while (!destination.exists(QLatin1String(stateFolder)) && !destination.isRoot())
        destination.cdUp();
    const QString file = destination.relativeFilePath(mailbox.absoluteFilePath());
    const QDir dir(destination.filePath(QLatin1String(stateFolder)));
    for (const QString& name : dir.entryList(QStringList() << QStringLiteral("*.state"))) {
        engine::MailboxState s;
        if (engine::MailboxState::read(dir.filePath(name), s) == engine::MailboxState::Read::Ok &&
            s.mailboxFile == file) {
            state = s;
            return true;
        }
    }
    return false;
}

// The sync key saved with the mailbox at `mailboxPath` ("0" when nothing is saved).
inline QString savedSyncKey(const QString& mailboxPath) {
    engine::MailboxState state;
    if (!savedState(mailboxPath, state))
        return QStringLiteral("0");
    return QString::fromStdString(state.syncKey);
}

// One message of an mbox file as a strict reader sees it.
struct MboxMessage {
    QByteArray address; // the sender token of the From_ line
    QByteArray date;    // the 24-character date of the From_ line
    QByteArray body;    // the lines up to the next From_ line, mboxrd quoting removed
};

// The From_ line of a strict reader: "From ", one token without blanks, control or non-ASCII
// bytes, one blank and an asctime date with English names ("Sun Mar 04 05:06:07 2012").
inline bool isFromLine(const QByteArray& line) {
    static const QRegularExpression pattern(
        QStringLiteral("^From [\\x21-\\x7e]+ (Mon|Tue|Wed|Thu|Fri|Sat|Sun) "
                       "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-3][0-9] "
                       "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] [0-9]{4}$"));
    return pattern.match(QString::fromLatin1(line)).hasMatch();
}

inline QByteArray mboxrdUnquote(const QByteArray& line) {
    int quotes = 0;
    while (quotes < line.size() && line[quotes] == '>')
        ++quotes;
    if (quotes > 0 && line.mid(quotes).startsWith("From "))
        return line.mid(1);
    return line;
}

// Splits a whole mbox file strictly: it must start with a From_ line, every "From " line must be
// a valid separator preceded by an empty line, and the file must end with a newline after an
// empty line. Each body loses that empty line (the record's terminator) and its mboxrd quoting.
// Returns false (with a reason) on any deviation.
inline bool parseMbox(const QByteArray& file, std::vector<MboxMessage>& messages, QString& reason) {
    messages.clear();
    if (file.isEmpty())
        return true;
    if (!file.endsWith('\n')) {
        reason = QStringLiteral("file does not end with a newline");
        return false;
    }
    QList<QByteArray> lines = file.split('\n');
    lines.removeLast(); // the empty piece after the final newline
    QList<QByteArray> body;
    auto finish = [&]() -> bool {
        if (messages.empty())
            return true;
        if (body.isEmpty() || !body.last().isEmpty()) {
            reason =
                QStringLiteral("message %1 lacks its terminating empty line").arg(messages.size());
            return false;
        }
        body.removeLast();
        QByteArray text;
        for (const QByteArray& line : body)
            text += mboxrdUnquote(line) + '\n';
        messages.back().body = text;
        body.clear();
        return true;
    };
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        if (line.startsWith("From ")) {
            if (!isFromLine(line)) {
                reason = QStringLiteral("line %1 is not a strict From_ line: %2")
                             .arg(i + 1)
                             .arg(QString::fromLatin1(line));
                return false;
            }
            if (!finish())
                return false;
            const QList<QByteArray> parts = line.split(' ');
            MboxMessage message;
            message.address = parts[1];
            message.date = line.mid(5 + parts[1].size() + 1);
            messages.push_back(message);
            continue;
        }
        if (messages.empty()) {
            reason = QStringLiteral("file does not start with a From_ line");
            return false;
        }
        body.push_back(line);
    }
    return finish();
}

// What a message's body must read back as: the MIME text with its line ends made LF (CR LF, and
// the CR CR LF of damaged lines, become LF), and the line end the mbox layout gives its last
// line.
inline QByteArray expectedBody(const QByteArray& mimeText) {
    QByteArray text;
    for (const QByteArray& line : mimeText.split('\n')) {
        int end = line.size();
        while (end > 0 && line[end - 1] == '\r')
            --end;
        text += line.left(end) + '\n';
    }
    return text;
}

} // namespace enginetest

#endif
