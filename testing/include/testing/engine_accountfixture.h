// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ENGINE_ACCOUNTFIXTURE_H
#define ENGINE_ACCOUNTFIXTURE_H

// A small account on disk served by the local ActiveSync server, and a way to run one download
// worker against it and collect what it reports.

#include <localserver/mail_store.hpp>
#include <localserver/server.hpp>

#include "syncthread.h"
#include "testing/engine_testsupport.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <functional>

// Test support only: the engine's names unqualified.
using namespace engine;

namespace enginetest {

const char* const testUser = "reader@quillmere.test";
const char* const testPassword = "secret-42";

// The MIME text of test message n of a folder: CR LF lines, a body with lines a mailbox must
// quote ("From ..." and ">From ..."), non-ASCII bytes, and sometimes no final line end.
inline std::string testMessage(const std::string& folder, int n, std::size_t padding = 0) {
    char date[64];
    std::snprintf(date, sizeof date, "Sun, %d Mar 2012 %02d:%02d:07 +0000", 1 + n % 28, n % 24,
                  n % 60);
    std::string text;
    text += "From: \"Sender " + std::to_string(n) + "\" <sender" + std::to_string(n) +
            "@example.test>\r\n";
    text += "To: reader@quillmere.test\r\n";
    text += "Subject: Message " + std::to_string(n) + " of " + folder + "\r\n";
    text += std::string("Date: ") + date + "\r\n";
    text += "Message-ID: <" + std::to_string(n) + "." + folder + "@example.test>\r\n";
    text += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    text += "Hello number " + std::to_string(n) + ",\r\n";
    text += "From the desk of folder " + folder + "\r\n";
    text += ">From an earlier message\r\n";
    text += "Gr\xc3\xbc\xc3\x9f"
            "e aus M\xc3\xbc"
            "nchen\r\n";
    for (std::size_t written = 0; written < padding; written += 76)
        text += std::string(74, char('a' + (written / 76) % 26)) + "\r\n";
    if (n % 3 != 0)
        text += "Bye.\r\n";
    else
        text += "-- \r\nno final line end";
    return text;
}

// An account of a few folders, written into a temporary directory with a manifest.
class TestAccount {
public:
    struct Folder {
        std::string id;
        std::string name;
        std::vector<std::string> messages; // in the order the server reports them
        std::string parent = "0";          // the parent folder's id ("0": the top level)
        std::string directory;             // its messages' directory in the account
    };

    TestAccount() { QVERIFY(root.isValid()); }

    // A folder named name with count messages; its id is its position, from 1.
    void addFolder(const std::string& name, int count, std::size_t padding = 0) {
        addSubfolder(name, std::string("0"), count, padding);
    }
    // The same inside the folder `parent` (an id, "0": the top level). Before the server starts.
    void addSubfolder(const std::string& name, const std::string& parent, int count,
                      std::size_t padding = 0) {
        Folder folder;
        folder.id = std::to_string(folders.size() + 1);
        folder.name = name;
        folder.parent = parent;
        folder.directory = "f" + folder.id;
        const QString dir = root.path() + QStringLiteral("/f") + QString::fromStdString(folder.id);
        QVERIFY(QDir().mkpath(dir));
        for (int n = 1; n <= count; ++n) {
            folder.messages.push_back(testMessage(name, n, padding));
            writeFile(dir + QStringLiteral("/m%1.eml").arg(n, 5, 10, QLatin1Char('0')),
                      QByteArray::fromStdString(folder.messages.back()));
        }
        folders.push_back(folder);
        QByteArray manifest;
        for (const Folder& f : folders)
            manifest += QByteArray::fromStdString(f.id + "\t" + f.parent + "\t12\tf" + f.id + "\t" +
                                                  f.name + "\n");
        writeFile(root.path() + QStringLiteral("/folders.txt"), manifest);
    }

    // Makes message n (from 1) of a folder about `padding` bytes longer. Before the server starts.
    void padMessage(std::size_t folderIndex, int n, std::size_t padding) {
        Folder& folder = folders[folderIndex];
        folder.messages[std::size_t(n - 1)] = testMessage(folder.name, n, padding);
        writeFile(root.path() + QStringLiteral("/f") + QString::fromStdString(folder.id) +
                      QStringLiteral("/m%1.eml").arg(n, 5, 10, QLatin1Char('0')),
                  QByteArray::fromStdString(folder.messages[std::size_t(n - 1)]));
    }

    // A message written while the server runs; the next Sync of the folder reports it.
    void addMessage(localserver::server& server, std::size_t folderIndex) {
        Folder& folder = folders[folderIndex];
        const int n = int(folder.messages.size()) + 1;
        folder.messages.push_back(testMessage(folder.name, n));
        server.add_message(folder.id,
                           QStringLiteral("m%1.eml").arg(n, 5, 10, QLatin1Char('0')).toStdString(),
                           folder.messages.back());
    }

    // After the server gave its folders new ids (server::reset_device()), or renamed or moved
    // one: the folders as the server has them now (ids, names and parents), so that the
    // fixture's folders go on matching the server's.
    void follow(const localserver::server& server) {
        const std::vector<localserver::store_folder> now = server.folders();
        for (Folder& folder : folders) {
            for (const localserver::store_folder& f : now)
                if (f.directory == folder.directory) {
                    folder.id = f.server_id;
                    folder.name = f.display_name;
                    folder.parent = f.parent_id;
                }
        }
    }

    localserver::options options(bool echoKeyAtEnd = false) const {
        localserver::options o;
        o.user = testUser;
        o.password = testPassword;
        o.mail_directory = root.path().toStdString();
        o.echo_sync_key_at_end = echoKeyAtEnd;
        o.keep_alive_timeout_s = 1;
        return o;
    }

    QTemporaryDir root;
    std::vector<Folder> folders;
};

inline engine::LoginCredentials credentialsFor(const localserver::server& server,
                                               const std::string& password = testPassword) {
    return engine::LoginCredentials{server.base_url(), testUser, password, "100200300400"};
}

// What one worker run reported, in the order it arrived on the GUI thread.
struct RunReport {
    QList<int> counts;
    QStringList errors;
    QStringList notices;
    bool finished = false;
};

// Connects to a worker so that its signals are recorded on this thread; onMessage, when given,
// runs on the worker's thread right when a message is announced (before its fetch).
inline void record(engine::SyncThread& worker, RunReport& report,
                   std::function<void(int)> onMessage = std::function<void(int)>()) {
    QObject::connect(&worker, &engine::SyncThread::currentFolderMessage, &worker,
                     [&report](int count) { report.counts.push_back(count); });
    QObject::connect(&worker, &engine::SyncThread::downloadError, &worker,
                     [&report](const QString& text) { report.errors.push_back(text); });
    QObject::connect(&worker, &engine::SyncThread::folderNotice, &worker,
                     [&report](const QString& text) { report.notices.push_back(text); });
    QObject::connect(&worker, &QThread::finished, &worker, [&report]() { report.finished = true; });
    if (onMessage)
        QObject::connect(&worker, &engine::SyncThread::currentFolderMessage, &worker, onMessage,
                         Qt::DirectConnection);
}

// Waits (processing events) until every report has seen its worker's finished().
inline bool waitFor(const std::vector<RunReport*>& reports, int timeoutMs = 60000) {
    QEventLoop loop;
    QTimer poll;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&]() {
        if (std::all_of(reports.begin(), reports.end(), [](RunReport* r) { return r->finished; }))
            loop.quit();
    });
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start(5);
    deadline.start(timeoutMs);
    loop.exec();
    return std::all_of(reports.begin(), reports.end(), [](RunReport* r) { return r->finished; });
}

// Runs one worker to its end.
inline RunReport runWorker(const engine::LoginCredentials& credentials,
                           const TestAccount::Folder& folder, const QString& directory, bool resume,
                           std::function<void(int)> onMessage = std::function<void(int)>(),
                           bool cancelFirst = false) {
    RunReport report;
    engine::SyncThread worker(credentials, folder.id, folder.name, directory, resume);
    record(worker, report, onMessage);
    if (cancelFirst)
        worker.cancel();
    worker.start();
    if (!waitFor({&report}))
        qFatal("download worker did not finish");
    worker.wait();
    return report;
}

inline QList<int> countsFrom(int first, int last) {
    QList<int> counts;
    for (int i = first; i <= last; ++i)
        counts.push_back(i);
    return counts;
}

// Reads a mailbox strictly and checks that it holds exactly the given MIME texts, in order.
inline void verifyMailbox(const QString& path, const std::vector<std::string>& served,
                          std::size_t first, std::size_t count) {
    std::vector<MboxMessage> messages;
    QString reason;
    QVERIFY2(parseMbox(readAll(path), messages, reason), qPrintable(reason));
    QCOMPARE(messages.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        const QByteArray mime = QByteArray::fromStdString(served[first + i]);
        QCOMPARE(messages[i].body, expectedBody(mime));
        const QByteArray fromField =
            QByteArray::fromStdString(localserver::header_field(served[first + i], "From"));
        QVERIFY2(fromField.contains("<" + messages[i].address + ">"),
                 messages[i].address.constData());
    }
}

} // namespace enginetest

#endif
