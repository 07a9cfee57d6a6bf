// SPDX-License-Identifier: GPL-3.0-or-later
// Where a Microsoft sign-in happens: today's published endpoints by default, each one replaced by
// its setting (as a test or an administrator does), for personal and for work accounts alike.

#include "testing/engine_testsupport.h"

#include <QSettings>
#include <QtTest>

#include <memory>

#include "microsoftaccount.h"
#include "settingskeys.h"

using namespace engine;

using namespace enginetest;

// Checks which sign-in addresses MicrosoftSignInSettings yields for personal and for work
// accounts, first with an empty settings store and then with one endpoint key set. Each test slot
// runs once per row of its _data() partner, and the bool "work" column picks the factory to call.
// The rows share the default QSettings store, so it is set up once in initTestCase() and emptied
// by init() before each row.
class TestMicrosoftAccount : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void publishedEndpointsByDefault_data();
    void publishedEndpointsByDefault();
    void settingsReplaceEachEndpoint_data();
    void settingsReplaceEachEndpoint();

private:
    // Owned by the test object, so what it holds can outlast initTestCase() and serve the later
    // rows.
    std::unique_ptr<QTemporaryDir> settingsHolder;
};

void TestMicrosoftAccount::initTestCase() {
    isolateSettings(settingsHolder);
}

void TestMicrosoftAccount::init() {
    // Qt Test calls init() before each data row, not just once per slot, so a key written by one
    // row cannot replace an endpoint in the next. clear() empties whatever store the default
    // constructor opens, hence the isolation has to come first.
    QSettings().clear();
}

void TestMicrosoftAccount::publishedEndpointsByDefault_data() {
    // Column names and types must match the QFETCH calls in the test slot, or the fetch fails at
    // run time.
    QTest::addColumn<bool>("work");
    QTest::addColumn<QString>("authority");
    QTest::addColumn<QString>("activeSync");
    // The "common" authority takes personal and work accounts alike.
    QTest::newRow("personal") << false << "https://login.microsoftonline.com/common/oauth2/v2.0/"
                              << "https://eas.outlook.com/Microsoft-Server-ActiveSync";
    QTest::newRow("work") << true << "https://login.microsoftonline.com/common/oauth2/v2.0/"
                          << "https://outlook.office365.com/Microsoft-Server-ActiveSync";
}

void TestMicrosoftAccount::publishedEndpointsByDefault() {
    QFETCH(bool, work);
    QFETCH(QString, authority);
    QFETCH(QString, activeSync);
    const QSettings settings;
    const MicrosoftSignInSettings s = work ? MicrosoftSignInSettings::work(settings)
                                           : MicrosoftSignInSettings::personal(settings);
    // The authority ends in a slash, so plain concatenation gives ".../oauth2/v2.0/authorize".
    QCOMPARE(s.authorizeUrl, QUrl(authority + "authorize"));
    QCOMPARE(s.tokenUrl, QUrl(authority + "token"));
    QCOMPARE(s.deviceAuthorizationUrl, QUrl(authority + "devicecode"));
    QCOMPARE(s.activeSyncUrl, activeSync);
    QCOMPARE(s.scope, QStringLiteral("offline_access "
                                     "https://outlook.office.com/EAS.AccessAsUser.All"));
}

void TestMicrosoftAccount::settingsReplaceEachEndpoint_data() {
    QTest::addColumn<bool>("work");
    QTest::addColumn<QString>("key");
    QTest::newRow("personal authorize") << false << kOAuthPersonalAuthorizeKey;
    QTest::newRow("personal token") << false << kOAuthPersonalTokenKey;
    QTest::newRow("personal device") << false << kOAuthPersonalDeviceKey;
    QTest::newRow("work authorize") << true << kOAuthWorkAuthorizeKey;
    QTest::newRow("work token") << true << kOAuthWorkTokenKey;
    QTest::newRow("work device") << true << kOAuthWorkDeviceKey;
}

void TestMicrosoftAccount::settingsReplaceEachEndpoint() {
    QFETCH(bool, work);
    QFETCH(QString, key);
    // Ending the address with the key makes it differ from row to row.
    const QString configured = QStringLiteral("http://127.0.0.1:8080/") + key;
    {
        // The inner block destroys the writer, which flushes its changes, before the reader below
        // is opened.
        QSettings settings;
        // Blanks around a value typed by hand do not count.
        settings.setValue(key, QStringLiteral("  ") + configured + QStringLiteral(" "));
        settings.setValue(kOAuthClientIdKey, QStringLiteral("my-client"));
    }
    const QSettings settings;
    const MicrosoftSignInSettings s = work ? MicrosoftSignInSettings::work(settings)
                                           : MicrosoftSignInSettings::personal(settings);
    const QList<QUrl> endpoints = {s.authorizeUrl, s.tokenUrl, s.deviceAuthorizationUrl};
    // Exactly one match is required: 0 would mean the key was ignored or its blanks kept, 2 or 3
    // that it spilled over into other endpoints.
    QCOMPARE(endpoints.count(QUrl(configured)), 1);
    QCOMPARE(s.clientId, QStringLiteral("my-client"));
    // The other kind of account keeps its published endpoints.
    const MicrosoftSignInSettings other = work ? MicrosoftSignInSettings::personal(settings)
                                               : MicrosoftSignInSettings::work(settings);
    QVERIFY(!QList<QUrl>({other.authorizeUrl, other.tokenUrl, other.deviceAuthorizationUrl})
                 .contains(QUrl(configured)));
}

// Runs on QCoreApplication, so no display is needed. The .moc include below is required because
// the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestMicrosoftAccount)
#include "tst_engine_microsoftaccount.moc"
