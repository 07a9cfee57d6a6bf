// SPDX-License-Identifier: GPL-3.0-or-later
// Real readers: the sample account is downloaded folder by folder (all workers at once, as the
// transfer does), and every mbox file is read back by Python's mailbox.mbox and by the strict
// From_-line reader of these tests. Both must yield exactly the served messages, in order.

#include "mboxrecord.h"
#include "mboxsink.h"
#include "testing/engine_accountfixture.h"

#include <localserver/sample_mail.hpp>

#include <eas/initialize.hpp>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <map>
#include <set>

using namespace engine;

using namespace enginetest;

// Downloads a sample account from a local server into mbox files, then checks those files with two
// independent readers. QtTest runs initTestCase first, and it fills the list of downloaded files
// together with the mail expected in each; if it fails, the test functions do not run. Both
// readers only read that list, so neither depends on the other. The server lives only as long as
// the setup, so later checks rely on the copied messages and on the temporary destination
// directory, which the object keeps until it ends.
class TestReaders : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void strictReaderGetsServedMessages();
    void pythonReaderGetsServedMessages();

private:
    // Entries at the same index of mime and from describe the same message, because both are
    // appended in one loop step.
    struct Downloaded {
        QString path;
        std::vector<std::string> mime; // served, in order
        std::vector<std::string> from; // the From values the server reported
    };

    std::unique_ptr<QTemporaryDir> account;
    std::unique_ptr<QTemporaryDir> destination;
    std::vector<Downloaded> downloaded;
};

void TestReaders::initTestCase() {
    account.reset(new QTemporaryDir());
    destination.reset(new QTemporaryDir());
    localserver::sample_options sample;
    sample.large_message_bytes = 256 * 1024;
    localserver::write_sample_account(account->path().toStdString(), sample);

    localserver::options o;
    o.user = localserver::sample_user;
    o.password = localserver::sample_password;
    o.mail_directory = account->path().toStdString();
    localserver::server server(o);
    server.start();
    localserver::mail_store store(o.mail_directory);

    // Every mail folder, under distinct names as sign-in gives them.
    std::vector<localserver::store_folder> folders;
    std::set<std::string> names;
    for (localserver::store_folder folder : store.folders()) {
        if (folder.type == 8 || folder.type == 9)
            continue;
        // The first folder keeps a shared name and later ones get their id added: a second "Notes"
        // with id 7 becomes "Notes (7)".
        if (!names.insert(folder.display_name).second)
            folder.display_name += " (" + folder.server_id + ")";
        folders.push_back(folder);
    }
    QVERIFY(folders.size() >= 8);

    const LoginCredentials credentials{server.base_url(), o.user, o.password, "555000555000"};
    std::vector<std::unique_ptr<SyncThread>> workers;
    std::vector<std::unique_ptr<RunReport>> reports;
    // These pointers stay valid while reports grows, because each report is a heap object of its
    // own and only the owning pointers move.
    std::vector<RunReport*> waiting;
    for (const localserver::store_folder& folder : folders) {
        reports.emplace_back(new RunReport());
        workers.emplace_back(new SyncThread(credentials, folder.server_id, folder.display_name,
                                            destination->path(), false));
        record(*workers.back(), *reports.back());
        waiting.push_back(reports.back().get());
    }
    // Starting comes after every worker has its report attached, so nothing an early worker tells
    // can be missed.
    for (auto& worker : workers)
        worker->start();
    QVERIFY(waitFor(waiting));

    for (std::size_t i = 0; i < folders.size(); ++i) {
        // Joins the thread before its results are read; destroying a QThread that still runs would
        // abort the program.
        workers[i]->wait();
        QCOMPARE(reports[i]->errors, QStringList());
        Downloaded d;
        d.path = workers[i]->path();
        for (const std::string& id : *store.message_ids(folders[i].server_id)) {
            const auto message = store.message(id);
            d.mime.push_back(message->mime);
            d.from.push_back(message->summary.from);
        }
        QCOMPARE(reports[i]->counts, countsFrom(1, int(d.mime.size())));
        // An empty folder has its errors and counts checked above but is not kept, so each entry
        // the readers see has at least one message.
        if (!d.mime.empty())
            downloaded.push_back(d);
    }
    // Without a minimum here, an empty list would let both reader tests pass without comparing
    // anything.
    QVERIFY(downloaded.size() >= 6);
}

void TestReaders::strictReaderGetsServedMessages() {
    for (const Downloaded& d : downloaded) {
        std::vector<MboxMessage> messages;
        QString reason;
        QVERIFY2(parseMbox(readAll(d.path), messages, reason),
                 qPrintable(d.path + QStringLiteral(": ") + reason));
        // A mismatch returns from the test at once, which keeps the indexing of messages and
        // d.mime below within range.
        QCOMPARE(messages.size(), d.mime.size());
        for (std::size_t i = 0; i < messages.size(); ++i) {
            QCOMPARE(messages[i].body, expectedBody(QByteArray::fromStdString(d.mime[i])));
            QCOMPARE(messages[i].address,
                     QByteArray::fromStdString(mboxrecord::separatorAddress(d.from[i])));
        }
    }
}

void TestReaders::pythonReaderGetsServedMessages() {
    QString script = qEnvironmentVariable("QUILLMERE_SOURCE_DIR");
    // Without the variable the path starts at this source file: engine/tests/../../testing is the
    // testing directory beside engine.
    script = script.isEmpty() ? QFileInfo(QStringLiteral(__FILE__)).absolutePath() +
                                    QStringLiteral("/../../testing")
                              : script + QStringLiteral("/testing");
    script += QStringLiteral("/engine_read_mbox.py");
    QVERIFY2(QFileInfo::exists(script), qPrintable(script));

    QStringList arguments;
    arguments << script;
    for (const Downloaded& d : downloaded)
        arguments << d.path;
    QProcess python;
    // Python's error output goes to the test's own, leaving standard output with nothing but the
    // JSON parsed below.
    python.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    python.start(QStringLiteral("python3"), arguments);
    QVERIFY(python.waitForFinished(60000));
    QCOMPARE(python.exitStatus(), QProcess::NormalExit);
    QCOMPARE(python.exitCode(), 0);
    const QJsonObject files = QJsonDocument::fromJson(python.readAllStandardOutput()).object();

    for (const Downloaded& d : downloaded) {
        // A path missing from the output, or output that is not JSON, gives an empty array here,
        // which fails the size check since d.mime is never empty.
        const QJsonArray messages = files.value(d.path).toArray();
        QCOMPARE(std::size_t(messages.size()), d.mime.size());
        for (std::size_t i = 0; i < d.mime.size(); ++i) {
            const QJsonObject message = messages[int(i)].toObject();
            QByteArray body;
            const QByteArray quoted =
                QByteArray::fromBase64(message.value(QStringLiteral("body")).toString().toLatin1());
            // Quoting is undone line by line: "a\nb\n" splits into "a", "b" and "", the last is
            // dropped, and each remaining line gets its newline back.
            QList<QByteArray> lines = quoted.split('\n');
            lines.removeLast(); // after the final newline
            for (const QByteArray& line : lines)
                body += mboxrdUnquote(line) + '\n';
            QCOMPARE(body, expectedBody(QByteArray::fromStdString(d.mime[i])));
            const QString from = message.value(QStringLiteral("from")).toString();
            // The reported value comes without the leading "From ", so it is put back before the
            // whole line is checked.
            QVERIFY2(isFromLine("From " + from.toLatin1()), qPrintable(from));
        }
    }
}

int main(int argc, char** argv) {
    return enginetest::runWithClientLibrary<TestReaders>(argc, argv);
}

#include "tst_engine_readers.moc"
