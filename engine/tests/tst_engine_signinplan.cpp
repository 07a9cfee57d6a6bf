// SPDX-License-Identifier: GPL-3.0-or-later
// Which sign-in for which address, the device a sign-in uses, and the one credential source
// that every connection of a run shares.

#include "testing/engine_testsupport.h"

#include <QDir>
#include <QSettings>
#include <QtTest>
#include <eas/foldersync.hpp>
#include <eas/initialize.hpp>

#include <memory>

#include "destination.h"
#include "localserver/server.hpp"
#include "logincredentials.h"
#include "mailboxstate.h"
#include "runtime.h"
#include "settingskeys.h"
#include "signinplan.h"

using namespace engine;

using namespace enginetest;

// Checks how a sign-in is planned: the method an address gets, the device id and protocol cap, and
// the order in which the steps of a sign-in run. The pure decisions are compared row by row with
// expected values. The two multi-step plans run against scripted callbacks that log what they were
// asked for, so the order and number of calls are checked without a browser, a token store or a
// server. One test instead signs in to a local server to follow a single password source through
// several connections. The tests share the application settings, which are isolated once and
// emptied before each row, so each test has to store what it depends on.
Q_DECLARE_METATYPE(engine::SignInMethod)
Q_DECLARE_METATYPE(engine::OAuthFlow)

class TestSignInPlan : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    // Qt Test finds a table by its name: it calls the slot ending in _data first, then runs the
    // slot of the same name without the suffix once per row. Renaming one of a pair without the
    // other leaves QFETCH without its data.
    void methodForAnAddress_data();
    void methodForAnAddress();
    void microsoftChallengeAfterAPassword_data();
    void microsoftChallengeAfterAPassword();
    void deviceIdRule_data();
    void deviceIdRule();
    void protocolCapFromTheSettings_data();
    void protocolCapFromTheSettings();
    void onePasswordSourceForEveryConnection();
    void signInSteps_data();
    void signInSteps();
    void signInWithCodeSteps_data();
    void signInWithCodeSteps();

    void runtimeHoldsTheLibraryWhileItLives();

private:
    // Kept as a member because a QTemporaryDir deletes its folder when destroyed; a local in
    // initTestCase() would be gone before the first test ran.
    std::unique_ptr<QTemporaryDir> settingsHolder;
};

// Qt Test runs this once before the other slots. The order matters, because init() wipes whatever
// settings store is in force at that moment.
void TestSignInPlan::initTestCase() {
    isolateSettings(settingsHolder);
}

// Runs before each test function and again before each row of a table, so a value stored by one
// row, such as a protocol cap, cannot decide the result of the next.
void TestSignInPlan::init() {
    QSettings().clear();
}

void TestSignInPlan::methodForAnAddress_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<OAuthFlow>("flow");
    QTest::addColumn<bool>("deviceCode");
    QTest::addColumn<bool>("remember");
    QTest::addColumn<SignInMethod>("method");
    QTest::addColumn<bool>("work"); // which Microsoft settings, for the OAuth methods

    const OAuthFlow browser = OAuthFlow::Browser;
    const OAuthFlow code = OAuthFlow::DeviceCode;
    QTest::newRow("company, wizard")
        << "a@example.org" << browser << false << false << SignInMethod::Password << false;
    QTest::newRow("company, command")
        << "a@example.org" << code << false << false << SignInMethod::Password << false;
    QTest::newRow("outlook.com, wizard")
        << "a@outlook.com" << browser << false << false << SignInMethod::BrowserOAuth << false;
    QTest::newRow("hotmail, command")
        << "a@hotmail.com" << code << false << false << SignInMethod::DeviceCode << false;
    QTest::newRow("company, --device-code")
        << "a@example.org" << code << true << false << SignInMethod::DeviceCode << true;
    QTest::newRow("outlook.com, --device-code")
        << "a@outlook.com" << code << true << false << SignInMethod::DeviceCode << false;
    // Differs from the "company, --device-code" row in the remember flag alone, which turns
    // DeviceCode into RememberedToken while the work settings stay.
    QTest::newRow("company, --device-code --remember")
        << "a@example.org" << code << true << true << SignInMethod::RememberedToken << true;
}

void TestSignInPlan::methodForAnAddress() {
    QFETCH(QString, email);
    QFETCH(OAuthFlow, flow);
    QFETCH(bool, deviceCode);
    QFETCH(bool, remember);
    QFETCH(SignInMethod, method);
    QFETCH(bool, work);
    const QSettings settings;
    const SignInChoice choice = SignInPlan::first(email, flow, deviceCode, remember, settings);
    QCOMPARE(choice.method, method);
    // A password sign-in has no Microsoft settings to check, so the work column is ignored for it.
    // For the other methods the expected URLs come from the same settings object the plan read,
    // which tests the choice between work and personal rather than particular URLs.
    if (method != SignInMethod::Password) {
        const MicrosoftSignInSettings expected = work ? MicrosoftSignInSettings::work(settings)
                                                      : MicrosoftSignInSettings::personal(settings);
        QCOMPARE(choice.how.activeSyncUrl, expected.activeSyncUrl);
        QCOMPARE(choice.how.tokenUrl, expected.tokenUrl);
    }
}

void TestSignInPlan::microsoftChallengeAfterAPassword_data() {
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("kind");
    QTest::addColumn<SignInMethod>("used");
    QTest::addColumn<bool>("challenge");
    // The failure kind travels through the table as an int, since no metatype is declared here for
    // SignInFailure; the test casts it back.
    const int microsoft = int(SignInFailure::microsoft_sign_in);
    QTest::newRow("password, server asks for Microsoft")
        << false << microsoft << SignInMethod::Password << true;
    QTest::newRow("password refused")
        << false << int(SignInFailure::unauthorized) << SignInMethod::Password << false;
    // The same answer from the server counts as a challenge only after a password. Once tokens
    // were used it must not start another round of OAuth.
    QTest::newRow("tokens already used")
        << false << microsoft << SignInMethod::BrowserOAuth << false;
    // The kind is deliberately the Microsoft one although the sign-in succeeded: ok has to be
    // looked at first, and kind means nothing when it is true.
    QTest::newRow("signed in") << true << microsoft << SignInMethod::Password << false;
}

void TestSignInPlan::microsoftChallengeAfterAPassword() {
    QFETCH(bool, ok);
    QFETCH(int, kind);
    QFETCH(SignInMethod, used);
    QFETCH(bool, challenge);
    SignInTask::Outcome outcome;
    outcome.ok = ok;
    outcome.kind = SignInFailure(kind);
    SignInChoice choice;
    choice.method = used;
    QCOMPARE(SignInPlan::microsoftChallenge(outcome, choice), challenge);
    // Independent of the row: whichever flow the caller offers, the choice after a challenge uses
    // the work settings, and the flow decides only between browser and device code.
    for (const OAuthFlow flow : {OAuthFlow::Browser, OAuthFlow::DeviceCode}) {
        const SignInChoice next = SignInPlan::afterChallenge(flow, QSettings());
        QCOMPARE(next.method, flow == OAuthFlow::Browser ? SignInMethod::BrowserOAuth
                                                         : SignInMethod::DeviceCode);
        QCOMPARE(next.how.activeSyncUrl, MicrosoftSignInSettings::work(QSettings()).activeSyncUrl);
    }
}

void TestSignInPlan::deviceIdRule_data() {
    QTest::addColumn<bool>("saved");       // a backup of the account beside the mail
    QTest::addColumn<QString>("server");   // the server asked about
    QTest::addColumn<QString>("setting");  // the device the settings remember
    QTest::addColumn<QString>("expected"); // empty: a new one
    // An empty server matches a saved backup of the account whatever its server, so the saved
    // 111111111111 beats the 222222222222 in the settings.
    QTest::newRow("saved wins") << true << ""
                                << "222222222222"
                                << "111111111111";
    QTest::newRow("saved, same server") << true << "https://mail.example.org"
                                        << ""
                                        << "111111111111";
    // The backup was made with mail.example.org, so its device does not count for
    // other.example.org and the id from the settings is used instead.
    QTest::newRow("saved for another server") << true << "https://other.example.org"
                                              << "222222222222"
                                              << "222222222222";
    QTest::newRow("nothing saved, setting") << false << ""
                                            << "222222222222"
                                            << "222222222222";
    QTest::newRow("nothing at all") << false << ""
                                    << ""
                                    << "";
}

void TestSignInPlan::deviceIdRule() {
    QFETCH(bool, saved);
    QFETCH(QString, server);
    QFETCH(QString, setting);
    QFETCH(QString, expected);
    QTemporaryDir destination;
    QVERIFY(destination.isValid());
    // Puts one mailbox's state file where a real backup would have it. The state directory has to
    // exist before the file is written into it, and user and server are what the lookup below is
    // matched against.
    if (saved) {
        QVERIFY(QDir().mkpath(Destination::stateDirectory(destination.path())));
        MailboxState state;
        state.server = "https://mail.example.org";
        state.user = "a@example.org";
        state.deviceId = "111111111111";
        state.folderId = "1";
        state.folderName = "Inbox";
        state.mailboxFile = QStringLiteral("Inbox.mbox");
        QVERIFY(state.write(Destination::stateDirectory(destination.path()) +
                            QStringLiteral("/Inbox.state")));
    }
    const std::string id = SignInPlan::deviceId(destination.path(), "a@example.org",
                                                server.toStdString(), setting.toStdString());
    if (!expected.isEmpty()) {
        QCOMPARE(QString::fromStdString(id), expected);
    } else {
        // A new one: twelve digits, not the same twice.
        QCOMPARE(id.size(), std::size_t(12));
        // toULongLong() gives 0 for text that is not a number, so together with the length check
        // this rules out letters as well as an id of twelve zeros.
        QVERIFY(QString::fromStdString(id).toULongLong() > 0);
        QVERIFY(SignInPlan::deviceId(QString(), "a@example.org", "", "") != id);
    }
}

// The rows fix three rules: a missing setting means 16.1, blanks around a known version are
// dropped (" 14.0 " becomes 14.0), and an unknown version such as 15.5 falls back to 16.1 rather
// than to a nearby one.
void TestSignInPlan::protocolCapFromTheSettings_data() {
    QTest::addColumn<QString>("set");
    QTest::addColumn<QString>("cap");
    QTest::newRow("unset") << QString() << "16.1";
    QTest::newRow("known") << "14.1"
                           << "14.1";
    QTest::newRow("known, blanks") << " 14.0 "
                                   << "14.0";
    QTest::newRow("unknown") << "15.5"
                             << "16.1";
}

void TestSignInPlan::protocolCapFromTheSettings() {
    QFETCH(QString, set);
    QFETCH(QString, cap);
    QSettings settings;
    // A null string, not merely an empty one, marks the row where the key must be absent; the
    // other rows store their text as it stands.
    if (!set.isNull())
        settings.setValue(QLatin1String(kProtocolVersionCapKey), set);
    QCOMPARE(QString::fromStdString(SignInPlan::protocolCap(settings)), cap);
}

void TestSignInPlan::onePasswordSourceForEveryConnection() {
    // Declared first so that it is destroyed last: the library stays initialised until the server,
    // the task and the connections below are gone.
    const Runtime runtime;
    localserver::options o;
    o.user = "a@example.org";
    o.password = "one secret";
    localserver::server server(o);
    server.start();

    SignInTask::Input input;
    input.email = o.user;
    input.server = server.base_url();
    input.deviceId = "123412341234";
    input.credentials = SignInPlan::password(o.password);
    SignInTask task;
    const SignInTask::Outcome outcome = task.run(input);
    QVERIFY2(outcome.ok, outcome.message.c_str());
    // The sign-in's credentials, and every copy given to a worker, share the one source.
    const LoginCredentials first = outcome.credentials;
    const LoginCredentials second = first;
    // Compares pointers, not passwords: two separate sources holding the same text would fail
    // here. Copying LoginCredentials must copy the shared pointer and leave the source itself
    // single.
    QCOMPARE(first.source.get(), input.credentials.get());
    QCOMPARE(second.source.get(), input.credentials.get());
    QCOMPARE(first.password(), o.password);
    QVERIFY(!first.tokens());
    // Both workers' connections sign in with it.
    for (const LoginCredentials* c : {&first, &second}) {
        const auto connection = c->connect();
        std::string answer;
        // Sync key "0" asks for the folder hierarchy from the start, so the request needs no
        // earlier state, and Status 1 in the answer is the protocol's success.
        connection->execute("FolderSync", eas::foldersync::request("0").xml(), answer);
        QVERIFY(answer.find("<Status>1</Status>") != std::string::npos);
    }
    // The server's record covers the sign-in as well as both FolderSync calls, so each request
    // that reached it must have carried the one password.
    for (const localserver::recorded_request& r : server.requests())
        QCOMPARE(r.auth_password, o.password);
}

namespace {

// A token source the test tells apart by its address; never asked for a token.
struct FakeTokens : TokenSource {
    std::string token() override { return "t"; }
    std::string refreshed_token(const std::string&) override { return "t"; }
};

} // namespace

void TestSignInPlan::signInSteps_data() {
    QTest::addColumn<SignInMethod>("method");
    QTest::addColumn<QString>("server");       // typed; empty: none
    QTest::addColumn<bool>("workClientId");    // a client id for work accounts is configured
    QTest::addColumn<bool>("giveTokens");      // the OAuth flow ends with tokens
    QTest::addColumn<QStringList>("answers");  // each attempt's result: ok, microsoft, refused
    QTest::addColumn<QStringList>("attempts"); // each attempt's credentials@server
    QTest::addColumn<QStringList>("flows");    // the OAuth flows run: personal or work
    QTest::addColumn<int>("kind");             // the outcome's kind when it failed; -1: ok

    const QString typed = QStringLiteral("https://mail.example.org");
    const int ok = -1;
    QTest::newRow("password") << SignInMethod::Password << typed << true << true
                              << QStringList{"ok"} << QStringList{"password@" + typed}
                              << QStringList{} << ok;
    QTest::newRow("password refused")
        << SignInMethod::Password << typed << true << true << QStringList{"refused"}
        << QStringList{"password@" + typed} << QStringList{} << int(SignInFailure::unauthorized);
    // Full path of a challenge: the password attempt is answered "microsoft", the work flow yields
    // tokens, and the second attempt goes to the typed server, not to the endpoint in the
    // Microsoft settings.
    QTest::newRow("Microsoft 365: tokens on the same server")
        << SignInMethod::Password << typed << true << true << QStringList{"microsoft", "ok"}
        << QStringList{"password@" + typed, "tokens@" + typed} << QStringList{"work"} << ok;
    // With no client id the OAuth flow is never started, although it would have given tokens. The
    // first attempt's failure is then the final outcome.
    QTest::newRow("Microsoft 365 without a client id")
        << SignInMethod::Password << typed << false << true << QStringList{"microsoft"}
        << QStringList{"password@" + typed} << QStringList{}
        << int(SignInFailure::microsoft_sign_in);
    // The flow ran but gave no tokens, so there is no second attempt and the outcome turns from
    // microsoft_sign_in into canceled.
    QTest::newRow("Microsoft 365, browser closed")
        << SignInMethod::Password << typed << true << false << QStringList{"microsoft"}
        << QStringList{"password@" + typed} << QStringList{"work"} << int(SignInFailure::canceled);
    // No server was typed, so the plan has to fill in the one from the personal settings before
    // the attempt.
    QTest::newRow("outlook.com: its endpoint")
        << SignInMethod::BrowserOAuth << QString() << true << true << QStringList{"ok"}
        << QStringList{"tokens@https://eas.outlook.com/Microsoft-Server-ActiveSync"}
        << QStringList{"personal"} << ok;
    QTest::newRow("outlook.com, browser closed")
        << SignInMethod::BrowserOAuth << QString() << true << false << QStringList{}
        << QStringList{} << QStringList{"personal"} << int(SignInFailure::canceled);
}

void TestSignInPlan::signInSteps() {
    QFETCH(SignInMethod, method);
    QFETCH(QString, server);
    QFETCH(bool, workClientId);
    QFETCH(bool, giveTokens);
    QFETCH(QStringList, answers);
    QFETCH(QStringList, attempts);
    QFETCH(QStringList, flows);
    QFETCH(int, kind);
    const int ok = -1;

    QSettings settings;
    settings.setValue(QLatin1String(kOAuthClientIdKey),
                      workClientId ? QStringLiteral("client") : QString());
    const SignInChoice choice = method == SignInMethod::Password
                                    ? SignInChoice{}
                                    : SignInPlan::first(QStringLiteral("a@outlook.com"),
                                                        OAuthFlow::Browser, false, false, settings);
    // Guards the setup: a default SignInChoice must mean Password, and the outlook.com address
    // must lead to BrowserOAuth, or the row would exercise a different path from the one it names.
    QCOMPARE(choice.method, method);

    const auto tokens = std::make_shared<FakeTokens>();
    QStringList ranFlows;
    QStringList ran;
    SignInPlan::Steps steps;
    // Stands in for the browser flow. It tells work from personal by the ActiveSync URL alone, and
    // a null result plays the user closing the browser.
    steps.tokens = [&](const MicrosoftSignInSettings& how) -> std::shared_ptr<TokenSource> {
        const bool work =
            how.activeSyncUrl == MicrosoftSignInSettings::work(settings).activeSyncUrl;
        ranFlows << (work ? "work" : "personal");
        return giveTokens ? tokens : nullptr;
    };
    steps.attempt = [&](const SignInTask::Input& input) {
        const auto basic = std::dynamic_pointer_cast<eas::basic_credentials>(input.credentials);
        // Tokens are recognised by being the very object handed out above, a password by its text.
        // Anything else is logged as "?", which matches no row and so shows up in the comparison
        // of the lists.
        const QString used = input.credentials == tokens          ? QStringLiteral("tokens")
                             : basic && basic->password() == "pw" ? QStringLiteral("password")
                                                                  : QStringLiteral("?");
        ran << used + "@" + QString::fromStdString(input.server);
        SignInTask::Outcome outcome;
        // The attempt was logged just before, so the first one reads index 0. An attempt beyond
        // the script gets an empty string from value(), which counts as refused instead of running
        // off the list.
        const QString answer = answers.value(ran.size() - 1);
        outcome.ok = answer == "ok";
        outcome.kind =
            answer == "microsoft" ? SignInFailure::microsoft_sign_in : SignInFailure::unauthorized;
        outcome.server = input.server;
        return outcome;
    };
    SignInTask::Input input;
    input.server = server.toStdString();
    const SignInTask::Outcome outcome = SignInPlan::signIn(input, choice, "pw", settings, steps);
    QCOMPARE(ran, attempts);
    QCOMPARE(ranFlows, flows);
    QCOMPARE(outcome.ok, kind == ok);
    if (kind != ok)
        QCOMPARE(int(outcome.kind), kind);
}

// A metatype has to be declared at namespace scope and before its first use in addColumn or
// QFETCH, hence its place ahead of the table below.
Q_DECLARE_METATYPE(engine::SignInPlan::DeviceCodeSignIn::End)

void TestSignInPlan::signInWithCodeSteps_data() {
    using End = SignInPlan::DeviceCodeSignIn::End;
    QTest::addColumn<bool>("remember");       // --remember: a kept token first
    QTest::addColumn<QString>("kept");        // the token the store gives; empty: none
    QTest::addColumn<bool>("clientId");       // a client id is configured
    QTest::addColumn<QString>("grant");       // the code grant's result: ok, refused
    QTest::addColumn<bool>("stopped");        // the user gives up after the first attempt
    QTest::addColumn<QStringList>("answers"); // each attempt's result: ok, refused, unreachable
    QTest::addColumn<QStringList>("steps");   // what the plan asked of the view, in order
    QTest::addColumn<End>("end");
    QTest::addColumn<int>("kind");  // the last attempt's kind when it failed; -1: ok
    QTest::addColumn<bool>("keep"); // the tokens are new, to be kept once signed in

    const int ok = -1;
    const int refused = int(SignInFailure::unauthorized);
    const QString endpoint = QStringLiteral("https://eas.example.net/Microsoft-Server-ActiveSync");
    const QString kept = QStringLiteral("attempt kept@") + endpoint;
    const QString granted = QStringLiteral("attempt granted@") + endpoint;
    // The longest path: the store is read, the kept token is tried and refused, the view is told,
    // a code is granted and its tokens are tried. Since the tokens that got in are new, keep is
    // true.
    QTest::newRow("kept token refused quietly, then a new code")
        << true << "kept" << true << "ok" << false << QStringList{"refused", "ok"}
        << QStringList{"store", kept, "said refused", "code", granted} << End::Attempted << ok
        << true;
    QTest::newRow("kept token taken")
        << true << "kept" << true << "ok" << false << QStringList{"ok"}
        << QStringList{"store", kept} << End::Attempted << ok << false;
    // An unreachable server says nothing about the token, so neither the refusal notice nor a new
    // code may follow; only a refusal leads there.
    QTest::newRow("kept token, server unreachable: no new code")
        << true << "kept" << true << "ok" << false << QStringList{"unreachable"}
        << QStringList{"store", kept} << End::Attempted << int(SignInFailure::unreachable) << false;
    QTest::newRow("kept token refused, user stopped: no new code")
        << true << "kept" << true << "ok" << true << QStringList{"refused"}
        << QStringList{"store", kept} << End::Attempted << refused << false;
    QTest::newRow("nothing kept: a new code")
        << true << "" << true << "ok" << false << QStringList{"ok"}
        << QStringList{"store", "code", granted} << End::Attempted << ok << true;
    QTest::newRow("without --remember the store is not read")
        << false << "kept" << true << "ok" << false << QStringList{"ok"}
        << QStringList{"code", granted} << End::Attempted << ok << true;
    // keep is true although the sign-in failed: it says only that the tokens came from a new code.
    // Whether to store them also depends on the outcome.
    QTest::newRow("new code's tokens refused by the server")
        << false << "" << true << "ok" << false << QStringList{"refused"}
        << QStringList{"code", granted} << End::Attempted << refused << true;
    // The code itself fails, so no attempt follows it. The expected kind is then read from the
    // code's result, not from the earlier attempt.
    QTest::newRow("code grant refused")
        << true << "kept" << true << "refused" << false << QStringList{"refused"}
        << QStringList{"store", kept, "said refused", "code"} << End::CodeFailed << refused
        << false;
    // The missing client id ends the plan before even the store is read. The kind column is not
    // checked for this ending.
    QTest::newRow("no client id: nothing asked")
        << true << "kept" << false << "ok" << false << QStringList{} << QStringList{}
        << End::NoClientId << ok << false;
}

void TestSignInPlan::signInWithCodeSteps() {
    using End = SignInPlan::DeviceCodeSignIn::End;
    QFETCH(bool, remember);
    QFETCH(QString, kept);
    QFETCH(bool, clientId);
    QFETCH(QString, grant);
    QFETCH(bool, stopped);
    QFETCH(QStringList, answers);
    QFETCH(QStringList, steps);
    QFETCH(End, end);
    QFETCH(int, kind);
    QFETCH(bool, keep);
    const int ok = -1;

    QSettings settings;
    settings.setValue(QLatin1String(kOAuthClientIdKey), QStringLiteral("client"));
    settings.setValue(QLatin1String(kWorkActiveSyncUrlKey),
                      QStringLiteral("https://eas.example.net/Microsoft-Server-ActiveSync"));
    SignInChoice choice = SignInPlan::first(QStringLiteral("a@example.org"), OAuthFlow::DeviceCode,
                                            true, remember, settings);
    QCOMPARE(choice.method, remember ? SignInMethod::RememberedToken : SignInMethod::DeviceCode);
    // Cleared in the choice, not in the settings: signInWithCode() is given no settings, so the
    // choice is its source for the client id.
    if (!clientId)
        choice.how.clientId.clear();

    QStringList ran;
    int attempts = 0;
    SignInPlan::DeviceCodeSteps script;
    script.rememberedToken = [&] {
        ran << "store";
        return kept.toStdString();
    };
    // Becomes true only once an attempt has been made, which places the user's stop between the
    // refusal of the kept token and the request for a new code.
    script.canceled = [&] { return stopped && attempts > 0; };
    script.rememberedRefused = [&] { ran << "said refused"; };
    // The refresh token "granted" is the marker that lets the attempt below log which tokens it
    // was given; the remembered one is logged by the text from the store.
    script.grant = [&](const MicrosoftSignInSettings& how, const NetworkOptions& network) {
        ran << "code";
        SignInPlan::DeviceCodeResult result;
        if (grant == "ok")
            result.tokens = SignInPlan::grantedTokens(how, "access", "granted", 3600, network);
        else
            result.kind = SignInFailure::unauthorized;
        return result;
    };
    script.attempt = [&](SignInTask::Input& input) {
        const auto tokens = std::dynamic_pointer_cast<OAuthTokens>(input.credentials);
        ran << "attempt " + QString::fromStdString(tokens ? tokens->current_refresh_token() : "?") +
                   "@" + QString::fromStdString(input.server);
        // The counter picks the answer and then moves on, so it also holds the number of attempts
        // made, which canceled and the check after the run rely on.
        const QString answer = answers.value(attempts++);
        SignInTask::Outcome outcome;
        outcome.ok = answer == "ok";
        outcome.kind =
            answer == "unreachable" ? SignInFailure::unreachable : SignInFailure::unauthorized;
        return outcome;
    };
    SignInTask::Input input;
    const SignInPlan::DeviceCodeSignIn result = SignInPlan::signInWithCode(input, choice, script);
    QCOMPARE(ran, steps);
    QCOMPARE(result.end, end);
    // Equal counts mean that the plan used up each scripted answer and made no attempt beyond
    // them.
    QCOMPARE(attempts, answers.size());
    if (end == End::Attempted) {
        QCOMPARE(result.outcome.ok, kind == ok);
        if (kind != ok)
            QCOMPARE(int(result.outcome.kind), kind);
        QVERIFY(result.tokens);
        // The last logged step shows which tokens were tried last, and the result must hand back
        // exactly those: "granted" after a new code, otherwise "kept". The null check above has to
        // come first, since this line dereferences the pointer.
        QCOMPARE(result.tokens->current_refresh_token(),
                 std::string(steps.last().startsWith("attempt granted") ? "granted" : "kept"));
    }
    if (end == End::CodeFailed)
        QCOMPARE(int(result.code.kind), kind);
    QCOMPARE(result.keepTokens, keep);
}

// Needs the library uninitialised on entry, so a Runtime in another test must not outlive its
// function. The inner block ends the lifetime here, and the last check shows that the destructor
// released the library.
void TestSignInPlan::runtimeHoldsTheLibraryWhileItLives() {
    QVERIFY(!eas::lib_initialized());
    {
        const Runtime runtime;
        QVERIFY(eas::lib_initialized());
    }
    QVERIFY(!eas::lib_initialized());
}

QTEST_GUILESS_MAIN(TestSignInPlan)
#include "tst_engine_signinplan.moc"
