// SPDX-License-Identifier: GPL-3.0-or-later
// The refresh-token store. On a machine without a desktop session no secret service answers, so
// every call says so promptly and clearly, and the token lands nowhere else, neither in the
// settings nor in any other file: run once without any session bus, and once (with
// QUILLMERE_TEST_SESSION_BUS set, under dbus-run-session) on a bus where no secret service runs.
// With QUILLMERE_TEST_SECRET_SERVICE set (by with_secret_service.sh, on a private bus with GNOME
// Keyring) the token makes the round trip through a real secret store instead.

#include "testing/engine_testsupport.h"

#include <QDBusConnection>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <memory>

#include "refreshtokenstore.h"

using namespace engine;

using namespace enginetest;

namespace {

const char address[] = "someone@outlook.test";
const char token[] = "M.C507_BAY.0.U.-refresh-token-never-in-plain-text";
// Short, so that a test on a machine where the bus does not answer at all still ends soon.
const int timeoutMs = 3000;

} // namespace

class TestRefreshTokenStore : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void withoutSecretServiceNothingIsKept_data();
    void withoutSecretServiceNothingIsKept();
    void onlyTheMainThreadMayAsk();
    void roundTripThroughTheSecretService();
    void passwordKeptApartFromTheToken();

private:
    std::unique_ptr<QTemporaryDir> settingsHolder;
    bool secretService = false;
};

void TestRefreshTokenStore::initTestCase() {
    isolateSettings(settingsHolder);
    // A session bus that is not there, and no display to start one for: the headless machine a
    // scheduled backup runs on.
    secretService = !qEnvironmentVariableIsEmpty("QUILLMERE_TEST_SECRET_SERVICE");
    const bool ownBus = secretService || !qEnvironmentVariableIsEmpty("QUILLMERE_TEST_SESSION_BUS");
    if (!ownBus) {
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmere-test-bus");
    }
    QCOMPARE(QDBusConnection::sessionBus().isConnected(), ownBus);
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    QCOMPARE(RefreshTokenStore::serviceName(), QStringLiteral("Quillmere"));
}

void TestRefreshTokenStore::withoutSecretServiceNothingIsKept_data() {
    QTest::addColumn<QString>("call");
    QTest::newRow("write") << "write";
    QTest::newRow("read") << "read";
    QTest::newRow("remove") << "remove";
}

void TestRefreshTokenStore::withoutSecretServiceNothingIsKept() {
    if (secretService) {
        QSKIP("a secret service runs");
    }
    QFETCH(QString, call);
    QString message;
    QString read = QStringLiteral("untouched");
    QElapsedTimer elapsed;
    elapsed.start();
    RefreshTokenStore::Status status = RefreshTokenStore::Ok;
    if (call == QLatin1String("write")) {
        status = RefreshTokenStore::write(QLatin1String(address), QLatin1String(token), &message,
                                          timeoutMs);
    } else if (call == QLatin1String("read")) {
        status = RefreshTokenStore::read(QLatin1String(address), &read, &message, timeoutMs);
    } else {
        status = RefreshTokenStore::remove(QLatin1String(address), &message, timeoutMs);
    }
    QVERIFY2(status == RefreshTokenStore::Unavailable,
             qPrintable(QStringLiteral("status %1: %2").arg(status).arg(message)));
    QCOMPARE(message, QStringLiteral("No secret store (such as GNOME Keyring or KWallet) is "
                                     "available in this session."));
    QVERIFY(!message.contains(QLatin1String(token)));
    QCOMPARE(read, QStringLiteral("untouched"));
    // The call waited no longer than it was allowed to (and some slack for a busy machine).
    QVERIFY2(elapsed.elapsed() < timeoutMs + 5000, qPrintable(QString::number(elapsed.elapsed())));

    // No plain-text fallback: the token is in no file below the settings folder.
    QDirIterator files(QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")), QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QVERIFY2(!readAll(path).contains(token), qPrintable(path));
    }
}

void TestRefreshTokenStore::onlyTheMainThreadMayAsk() {
    RefreshTokenStore::Status status = RefreshTokenStore::Ok;
    QString message;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        status = RefreshTokenStore::write(QLatin1String(address), QLatin1String(token), &message,
                                          timeoutMs);
    }));
    worker->start();
    QVERIFY(worker->wait(timeoutMs + 5000));
    QCOMPARE(status, RefreshTokenStore::Failed);
    QVERIFY(!message.isEmpty());
}

void TestRefreshTokenStore::roundTripThroughTheSecretService() {
    if (!secretService) {
        QSKIP("no secret service runs (see with_secret_service.sh)");
    }
    const QString other = QStringLiteral("someone.else@outlook.test");
    QString message;
    QString read;
    QCOMPARE(RefreshTokenStore::read(QLatin1String(address), &read, &message),
             RefreshTokenStore::NotFound);
    QVERIFY(!message.isEmpty());

    QCOMPARE(RefreshTokenStore::write(QLatin1String(address), QLatin1String(token), &message),
             RefreshTokenStore::Ok);
    QVERIFY(message.isEmpty());
    QCOMPARE(RefreshTokenStore::write(other, QStringLiteral("the other account's"), &message),
             RefreshTokenStore::Ok);
    // The address as the user typed it, in any case and with blanks around it.
    QCOMPARE(RefreshTokenStore::read(QStringLiteral(" SomeOne@Outlook.TEST "), &read, &message),
             RefreshTokenStore::Ok);
    QCOMPARE(read, QLatin1String(token));

    // A rotated token replaces the old one.
    QCOMPARE(RefreshTokenStore::write(QLatin1String(address), QStringLiteral("rotated"), &message),
             RefreshTokenStore::Ok);
    QCOMPARE(RefreshTokenStore::read(QLatin1String(address), &read, &message),
             RefreshTokenStore::Ok);
    QCOMPARE(read, QStringLiteral("rotated"));

    QCOMPARE(RefreshTokenStore::remove(QLatin1String(address), &message), RefreshTokenStore::Ok);
    read = QStringLiteral("untouched");
    QCOMPARE(RefreshTokenStore::read(QLatin1String(address), &read, &message),
             RefreshTokenStore::NotFound);
    QCOMPARE(read, QStringLiteral("untouched"));
    // The other account keeps its token.
    QCOMPARE(RefreshTokenStore::read(other, &read, &message), RefreshTokenStore::Ok);
    QCOMPARE(read, QStringLiteral("the other account's"));
    QCOMPARE(RefreshTokenStore::remove(other, &message), RefreshTokenStore::Ok);
    // Forgetting what is not kept is no failure (the Secret Service does not even tell).
    const RefreshTokenStore::Status again = RefreshTokenStore::remove(other, &message);
    QVERIFY2(again == RefreshTokenStore::Ok || again == RefreshTokenStore::NotFound,
             qPrintable(message));
}

// A remembered password is the account's (address and server), and never the refresh token's
// entry: keeping, reading or forgetting one leaves the other as it was.
void TestRefreshTokenStore::passwordKeptApartFromTheToken() {
    if (!secretService) {
        QSKIP("no secret service runs (see with_secret_service.sh)");
    }
    const QString server = QStringLiteral("https://eas.quillmere.test");
    const QString otherServer = QStringLiteral("https://other.quillmere.test");
    QString message;
    QString read;
    QCOMPARE(PasswordStore::read(QLatin1String(address), server, &read, &message),
             RefreshTokenStore::NotFound);
    QCOMPARE(RefreshTokenStore::write(QLatin1String(address), QLatin1String(token), &message),
             RefreshTokenStore::Ok);
    QCOMPARE(PasswordStore::read(QLatin1String(address), server, &read, &message),
             RefreshTokenStore::NotFound);

    QCOMPARE(PasswordStore::write(QStringLiteral("SomeOne@Outlook.test"), server,
                                  QStringLiteral("pass word"), &message),
             RefreshTokenStore::Ok);
    QCOMPARE(PasswordStore::read(QLatin1String(address), server, &read, &message),
             RefreshTokenStore::Ok);
    QCOMPARE(read, QStringLiteral("pass word"));
    QCOMPARE(PasswordStore::read(QLatin1String(address), otherServer, &read, &message),
             RefreshTokenStore::NotFound);
    QCOMPARE(RefreshTokenStore::read(QLatin1String(address), &read, &message),
             RefreshTokenStore::Ok);
    QCOMPARE(read, QLatin1String(token));

    QCOMPARE(PasswordStore::remove(QLatin1String(address), server, &message),
             RefreshTokenStore::Ok);
    QCOMPARE(PasswordStore::read(QLatin1String(address), server, &read, &message),
             RefreshTokenStore::NotFound);
    QCOMPARE(RefreshTokenStore::read(QLatin1String(address), &read, &message),
             RefreshTokenStore::Ok);
    QCOMPARE(RefreshTokenStore::remove(QLatin1String(address), &message), RefreshTokenStore::Ok);
}

QTEST_GUILESS_MAIN(TestRefreshTokenStore)
#include "tst_engine_refreshtokenstore.moc"
