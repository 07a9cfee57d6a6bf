// SPDX-License-Identifier: GPL-3.0-or-later
// Which device the command signs in as, and the folder list it keeps for that device: listing
// folders again adds no device on the server and goes on from the kept FolderSync key; a
// destination's backup has a device of its own.

#include "accountstate.h"
#include "hierarchystate.h"
#include "settingskeys.h"
#include "testing/command_runner.h"
#include "testing/engine_accountfixture.h"
#include "testing/engine_testsupport.h"

#include <eas/connection.hpp>
#include <eas/initialize.hpp>

#include <QSettings>
#include <QtTest>

#include <set>

using namespace engine;
using namespace enginetest;

namespace {

using Result = CommandResult;

// The devices that sent a command, and the FolderSync keys sent, in order.
std::set<std::string> devicesSeen(const localserver::server& server) {
    std::set<std::string> devices;
    for (const localserver::recorded_request& r : server.requests())
        if (!r.command.empty())
            devices.insert(r.query_value("DeviceId"));
    return devices;
}

QStringList folderSyncKeys(const localserver::server& server, const std::string& device) {
    QStringList keys;
    for (const localserver::recorded_request& r : server.requests()) {
        if (r.command != "FolderSync" || r.query_value("DeviceId") != device)
            continue;
        const QString xml = QString::fromStdString(r.xml);
        const int start = xml.indexOf(QLatin1String("<SyncKey>"));
        const int end = xml.indexOf(QLatin1String("</SyncKey>"));
        keys << (start >= 0 && end > start ? xml.mid(start + 9, end - start - 9) : QString());
    }
    return keys;
}

} // namespace

class TestBackupDevices : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void listingTwiceLeavesOneDevice();
    void destinationHasADeviceOfItsOwn();
    void deviceLimitSaysWhatToDo_data();
    void deviceLimitSaysWhatToDo();

private:
    Result run(const localserver::server& server, const QString& destination,
               const QStringList& more);

    QString program;
    std::unique_ptr<QTemporaryDir> settings;
};

void TestBackupDevices::initTestCase() {
    isolateSettings(settings);
    eas::initialize();
    program = qEnvironmentVariable("QUILLMERE_BACKUP_BINARY");
    QVERIFY2(QFileInfo(program).isExecutable(), "QUILLMERE_BACKUP_BINARY is not set");
}

Result TestBackupDevices::run(const localserver::server& server, const QString& destination,
                              const QStringList& more) {
    QStringList arguments = accountArguments(server, destination);
    if (destination.isEmpty())
        arguments.removeLast();
    return runCommand(program, arguments + more);
}

void TestBackupDevices::listingTwiceLeavesOneDevice() {
    QSettings().clear();
    TestAccount mail;
    mail.addFolder("Inbox", 2);
    mail.addFolder("Sent Items", 1);
    localserver::server server(mail.options());
    server.start();

    const Result first = run(server, QString(), {QStringLiteral("--list-folders")});
    QCOMPARE(first.code, 0);
    const Result second = run(server, QString(), {QStringLiteral("--list-folders")});
    QCOMPARE(second.code, 0);
    QCOMPARE(second.out, first.out);

    // One device, the installation's (the wizard signs in with it too).
    const std::set<std::string> devices = devicesSeen(server);
    QCOMPARE(devices.size(), std::size_t(1));
    QCOMPARE(server.device_count(), std::size_t(1));
    const std::string device = *devices.begin();
    QCOMPARE(QSettings().value(QLatin1String(kUserDeviceIdKey)).toString().toStdString(), device);
    // The second listing went on from the key the first one kept.
    const QStringList keys = folderSyncKeys(server, device);
    QCOMPARE(keys.value(0), QStringLiteral("0"));
    QVERIFY(!keys.isEmpty() && keys.last() != QStringLiteral("0"));
    QCOMPARE(keys.count(QStringLiteral("0")), 1);
    const HierarchyState kept = keptHierarchy(QSettings(), server.base_url(), testUser, device);
    QCOMPARE(QString::fromStdString(kept.syncKey), keys.last());
    QCOMPARE(kept.folders.size(), std::size_t(2));

    // A backup the wizard made with this installation's device goes on from the same kept list.
    QTemporaryDir destination;
    AccountState account;
    account.server = server.base_url();
    account.user = testUser;
    account.deviceId = device;
    QVERIFY(account.write(destination.path()));
    QCOMPARE(run(server, destination.path(), {}).code, 0);
    QCOMPARE(server.device_count(), std::size_t(1));
    QCOMPARE(folderSyncKeys(server, device).count(QStringLiteral("0")), 1);
    HierarchyState beside;
    QCOMPARE(HierarchyState::read(destination.path(), testUser, beside),
             HierarchyState::Read::Missing);
}

void TestBackupDevices::destinationHasADeviceOfItsOwn() {
    QSettings().clear();
    TestAccount mail;
    mail.addFolder("Inbox", 2);
    // A server that forgets every folder's sync state when a device lists its folders from the
    // beginning.
    localserver::options o = mail.options();
    o.foldersync_zero_drops_state = true;
    localserver::server server(o);
    server.start();

    QTemporaryDir destination;
    QCOMPARE(run(server, destination.path(), {}).code, 0);
    const std::set<std::string> afterBackup = devicesSeen(server);
    QCOMPARE(afterBackup.size(), std::size_t(1));
    const std::string device = *afterBackup.begin();
    // The destination keeps its device's folder list.
    const HierarchyState kept =
        keptHierarchy(destination.path(), server.base_url(), testUser, device);
    QVERIFY(kept.syncKey != "0");
    QCOMPARE(kept.folders.size(), std::size_t(1));

    // Listing the destination's folders, and backing up again, use its device and its key.
    server.clear_requests();
    QCOMPARE(run(server, destination.path(), {QStringLiteral("--list-folders")}).code, 0);
    QCOMPARE(run(server, destination.path(), {}).code, 0);
    QCOMPARE(devicesSeen(server), afterBackup);
    QVERIFY(!folderSyncKeys(server, device).contains(QStringLiteral("0")));
    // The folder's sync state survived: its download went on from its key.
    for (const localserver::recorded_request& r : server.requests())
        QVERIFY2(r.command != "Sync" || r.xml.find("<SyncKey>0</SyncKey>") == std::string::npos,
                 r.xml.c_str());
    QCOMPARE(readAll(destination.filePath(QStringLiteral("Inbox.mbox"))).count("\nFrom ") + 1, 2);

    // Another destination: another device.
    QTemporaryDir other;
    server.clear_requests();
    QCOMPARE(run(server, other.path(), {}).code, 0);
    const std::set<std::string> otherDevices = devicesSeen(server);
    QCOMPARE(otherDevices.size(), std::size_t(1));
    QVERIFY(*otherDevices.begin() != device);
    QCOMPARE(server.device_count(), std::size_t(2));
}

void TestBackupDevices::deviceLimitSaysWhatToDo_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("list");
    QTest::newRow("folder list at sign-in") << "FolderSync" << false;
    QTest::newRow("folder listing") << "FolderSync" << true;
    QTest::newRow("a folder's download") << "Sync" << false;
}

void TestBackupDevices::deviceLimitSaysWhatToDo() {
    QFETCH(QString, command);
    QFETCH(bool, list);
    TestAccount mail;
    mail.addFolder("Inbox", 2);
    localserver::server server(mail.options());
    server.start();
    for (int i = 0; i < 8; ++i)
        server.inject(command.toStdString(), localserver::fault::command_status(177));
    QTemporaryDir destination;
    const Result result = run(server, list ? QString() : destination.path(),
                              list ? QStringList{QStringLiteral("--list-folders")} : QStringList());
    // Refused (exit 3), with what to do about it.
    QCOMPARE(result.code, 3);
    QVERIFY2(result.err.contains(QByteArray(eas::connection::device_limit_text)),
             result.err.constData());
    QVERIFY(!QFileInfo::exists(destination.filePath(QStringLiteral("Inbox.mbox"))) ||
            readAll(destination.filePath(QStringLiteral("Inbox.mbox"))).isEmpty());
}

QTEST_GUILESS_MAIN(TestBackupDevices)
#include "tst_backup_devices.moc"
