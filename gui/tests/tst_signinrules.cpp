// SPDX-License-Identifier: GPL-3.0-or-later
// The rules behind a sign-in that need no window: which base URL is used, the device
// identifier's form, and which folders are handed on under which names.

#include "deviceid.h"
#include "mailfolders.h"
#include "serverurl.h"
#include "signinerrors.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace engine;

// Checks the rules a sign-in follows before any window is involved: URL acceptance, device
// identifiers, folder filtering and naming, and error texts. Most checks come in pairs, where a
// slot ending in _data fills a table and Qt Test runs the slot of the same name once per row,
// fetching the columns by name. The folder tests pass whole lists through such a table, so the
// list type has to be known to Qt's meta-type system. The code under test consists of free
// functions, two of which share their name with the slot that tests them.
Q_DECLARE_METATYPE(engine::FolderList)

class TestSignInRules : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void acceptedServerUrl_data();
    void acceptedServerUrl();
    void serverUrlSetting_data();
    void serverUrlSetting();

    void deviceIdForm();
    void deviceIdPutsTheThirdDrawFirst();

    void mailFolders_data();
    void mailFolders();

    void signInErrorTexts_data();
    void signInErrorTexts();

private:
    QTemporaryDir settingsDir;
};

void TestSignInRules::initTestCase() {
    QVERIFY(settingsDir.isValid());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    QSettings::setDefaultFormat(QSettings::IniFormat);
}

// An empty "accepted" column means the candidate is refused. Otherwise it holds the base URL in
// its normal form: scheme, host and, if one was given, the port.
void TestSignInRules::acceptedServerUrl_data() {
    QTest::addColumn<QString>("candidate");
    QTest::addColumn<QString>("accepted");
    QTest::newRow("https host") << "https://eas.quillmere.test"
                                << "https://eas.quillmere.test";
    QTest::newRow("https host and port") << "https://eas.quillmere.test:8443"
                                         << "https://eas.quillmere.test:8443";
    QTest::newRow("trailing slash dropped") << "https://eas.quillmere.test/"
                                            << "https://eas.quillmere.test";
    QTest::newRow("scheme and host lower-cased") << "HTTPS://EAS.Quillmere.TEST"
                                                 << "https://eas.quillmere.test";
    QTest::newRow("http on 127.0.0.1") << "http://127.0.0.1:8080"
                                       << "http://127.0.0.1:8080";
    QTest::newRow("http on 127.4.5.6") << "http://127.4.5.6"
                                       << "http://127.4.5.6";
    QTest::newRow("http on localhost") << "http://localhost:1234"
                                       << "http://localhost:1234";
    QTest::newRow("http on ::1") << "http://[::1]:1234"
                                 << "http://[::1]:1234";
    QTest::newRow("http elsewhere") << "http://eas.quillmere.test"
                                    << "";
    QTest::newRow("http on 10.0.0.1") << "http://10.0.0.1"
                                      << "";
    QTest::newRow("http on a 127 look-alike name") << "http://127.0.0.1.quillmere.test"
                                                   << "";
    QTest::newRow("other scheme") << "ftp://127.0.0.1"
                                  << "";
    // This one path is cut off, because it is what a user copies when given the full endpoint.
    // Another path, as in the next row, refuses the whole candidate instead of being trimmed.
    QTest::newRow("the endpoint path dropped")
        << "https://eas.quillmere.test/Microsoft-Server-ActiveSync"
        << "https://eas.quillmere.test";
    QTest::newRow("with another path") << "https://eas.quillmere.test/owa"
                                       << "";
    QTest::newRow("with a query") << "https://eas.quillmere.test?x=1"
                                  << "";
    QTest::newRow("with a fragment") << "https://eas.quillmere.test#x"
                                     << "";
    QTest::newRow("with user information") << "https://me:pw@eas.quillmere.test"
                                           << "";
    QTest::newRow("no host") << "https://"
                             << "";
    // Without a scheme the text is completed to https, never to http, and surrounding blanks are
    // cut first.
    QTest::newRow("a host name alone means https") << "eas.quillmere.test"
                                                   << "https://eas.quillmere.test";
    QTest::newRow("a host name alone, with blanks") << "  eas.quillmere.test:8443 "
                                                    << "https://eas.quillmere.test:8443";
    QTest::newRow("empty") << ""
                           << "";
}

void TestSignInRules::acceptedServerUrl() {
    QFETCH(QString, candidate);
    QFETCH(QString, accepted);
    // The leading :: is needed: inside the class the bare name finds the test slot, which takes no
    // arguments.
    QCOMPARE(::acceptedServerUrl(candidate), accepted);
}

void TestSignInRules::serverUrlSetting_data() {
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("used");
    // Nothing remembered: the server is found from the address.
    const QString none;
    QTest::newRow("absent") << false << QString() << none;
    QTest::newRow("local server") << true << "http://127.0.0.1:5000"
                                  << "http://127.0.0.1:5000";
    // A stored value goes through the same acceptance rule as a typed one. Plain http to a remote
    // host therefore counts as nothing stored.
    QTest::newRow("refused value") << true << "http://eas.quillmere.test" << none;
    QTest::newRow("empty value") << true << "" << none;
}

void TestSignInRules::serverUrlSetting() {
    QFETCH(bool, present);
    QFETCH(QString, value);
    QFETCH(QString, used);
    QSettings settings(QStringLiteral("Tavrenic"), QStringLiteral("QuillmereRules"));
    // The rows share one persistent store, so a value left by another row or an earlier run must
    // go before this row sets up its own case.
    settings.clear();
    if (present) {
        settings.setValue(QStringLiteral("server.url"), value);
    }
    QCOMPARE(activeSyncServerUrl(settings), used);
}

// An identifier is three groups of four digits, twelve in all, with every group between 1000 and
// 9999.
void TestSignInRules::deviceIdForm() {
    const QRegularExpression shape(QStringLiteral("^([0-9]{4})([0-9]{4})([0-9]{4})$"));
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString id = newDeviceId(*QRandomGenerator::system());
        const QRegularExpressionMatch m = shape.match(id);
        QVERIFY2(m.hasMatch(), qPrintable(id));
        for (int g = 1; g <= 3; ++g) {
            // The pattern alone would accept a group such as 0999. The range check rules out
            // leading zeros.
            const int group = m.captured(g).toInt();
            QVERIFY2(group >= 1000 && group <= 9999, qPrintable(id));
        }
        // Three groups of 9,000 values give 7.29e11 identifiers. Among 200 draws there are 19,900
        // pairs, so an honest source repeats about once in 37 million runs.
        seen.insert(id);
    }
    // Drawn from a secure source, not from a clock's millisecond: no repeats in a short run.
    QCOMPARE(seen.size(), 200);
}

// Two generators with one seed yield the same sequence, so the replay shows which numbers
// newDeviceId drew and in what order.
void TestSignInRules::deviceIdPutsTheThirdDrawFirst() {
    QRandomGenerator generator(12345);
    QRandomGenerator replay(12345);
    // bounded(9000u) yields 0 to 8999, and adding 1000 gives 1000 to 9999. The calls must match
    // those of newDeviceId in number, order and bound, or the sequences drift apart.
    const quint32 d1 = replay.bounded(9000u) + 1000u;
    const quint32 d2 = replay.bounded(9000u) + 1000u;
    const quint32 d3 = replay.bounded(9000u) + 1000u;
    // The draws appear in reverse: 1111, 2222 and 3333 in that order give 333322221111.
    QCOMPARE(newDeviceId(generator), QStringLiteral("%1%2%3").arg(d3).arg(d2).arg(d1));
}

namespace {

// Builds a list from rows of server id, parent id, type number and display name. A parent of "0"
// marks a top-level folder.
engine::FolderList
folders(std::initializer_list<std::tuple<const char*, const char*, int, const char*>> rows) {
    engine::FolderList out;
    for (const auto& [id, parent, type, name] : rows) {
        out.push_back(
            engine::Folder(id).set_parent_id(parent).set_display_name(name).set_type(type));
    }
    return out;
}

} // namespace

// Each expected entry is "server id|name". Types 1 to 6 and 12 are kept, while 7, 8, 9 and 19 are
// dropped. When a name repeats, the first folder keeps it; later ones add the parent's name in
// brackets, then the server id, then a counter, until the result is unused.
void TestSignInRules::mailFolders_data() {
    QTest::addColumn<engine::FolderList>("all");
    QTest::addColumn<QStringList>("kept");

    QTest::newRow("default mail folders kept in the server's order, the others dropped")
        << folders({{"5", "0", 5, "Sent Items"},
                    {"2", "0", 3, "Drafts"},
                    {"1", "0", 2, "Inbox"},
                    {"3", "0", 4, "Deleted Items"},
                    {"4", "0", 6, "Outbox"},
                    {"6", "0", 8, "Calendar"},
                    {"7", "0", 9, "Contacts"},
                    {"8", "0", 7, "Tasks"},
                    {"9", "0", 19, "Journal"}})
        << QStringList({"5|Sent Items", "2|Drafts", "1|Inbox", "3|Deleted Items", "4|Outbox"});
    QTest::newRow("user mail and generic folders kept")
        << folders({{"1", "0", 2, "Inbox"}, {"20", "1", 12, "Receipts"}, {"21", "0", 1, "Misc"}})
        << QStringList({"1|Inbox", "20|Receipts", "21|Misc"});
    QTest::newRow("nothing to keep") << folders({{"6", "0", 8, "Calendar"}}) << QStringList();
    QTest::newRow("empty list") << engine::FolderList() << QStringList();
    QTest::newRow("same name under different parents")
        << folders({{"1", "0", 2, "Inbox"},
                    {"2", "0", 12, "Work"},
                    {"10", "1", 12, "2012"},
                    {"11", "2", 12, "2012"}})
        << QStringList({"1|Inbox", "2|Work", "10|2012", "11|2012 (Work)"});
    // The calendar folder is dropped from the result, yet its name still tells the two apart.
    // Parents must therefore be looked up in the full list, not in the kept one.
    QTest::newRow("parent is not a mail folder")
        << folders({{"1", "0", 2, "Inbox"},
                    {"6", "0", 8, "Calendar"},
                    {"10", "1", 12, "Old"},
                    {"11", "6", 12, "Old"}})
        << QStringList({"1|Inbox", "10|Old", "11|Old (Calendar)"});
    // Folder 11 takes "A (Inbox)", so the third has to use its id, where ':' and '/' become '_'.
    QTest::newRow("three of a name under one parent: then the server id")
        << folders({{"1", "0", 2, "Inbox"},
                    {"10", "1", 12, "A"},
                    {"11", "1", 12, "A"},
                    {"12:x/y", "1", 12, "A"}})
        << QStringList({"1|Inbox", "10|A", "11|A (Inbox)", "12:x/y|A (12_x_y)"});
    // Parent "0" is no folder in the list and offers no name, so the server id comes next.
    QTest::newRow("top level duplicates: server id")
        << folders({{"1", "0", 12, "A"}, {"2", "0", 12, "A"}, {"3", "0", 12, "A"}})
        << QStringList({"1|A", "2|A (2)", "3|A (3)"});
    // "A (Inbox)" belongs to folder 12, which comes later in the list. Folder 11 must already
    // avoid it, so real names have to be known before any name is generated.
    QTest::newRow("a real folder already has the generated name")
        << folders({{"1", "0", 2, "Inbox"},
                    {"10", "0", 12, "A"},
                    {"11", "1", 12, "A"},
                    {"12", "0", 12, "A (Inbox)"}})
        << QStringList({"1|Inbox", "10|A", "11|A (11)", "12|A (Inbox)"});
    QTest::newRow("empty server ids fall back to a counter")
        << folders({{"", "0", 12, "A"}, {"", "0", 12, "A"}, {"", "0", 12, "A"}})
        << QStringList({"|A", "|A ()", "|A () 2"});

    // A hostile list: tens of thousands of folders with one name. Each row once took minutes.
    const int many = 32000;
    engine::FolderList sameParent = folders({{"1", "0", 2, "Inbox"}});
    QStringList sameParentKept({"1|Inbox"});
    engine::FolderList noIds;
    QStringList noIdsKept;
    // The expected names follow the same steps: index 0 keeps "A", index 1 takes the parent's name
    // or the empty id, and index 2 becomes "A (1_2)" or "A () 2". A counter search restarting at 2
    // for each folder would need about 512 million tries in the list without ids.
    for (int i = 0; i < many; ++i) {
        const std::string id = "1:" + std::to_string(i);
        sameParent.push_back(
            engine::Folder(id).set_parent_id("1").set_display_name("A").set_type(12));
        sameParentKept << (i == 0   ? QStringLiteral("1:0|A")
                           : i == 1 ? QStringLiteral("1:1|A (Inbox)")
                                    : QStringLiteral("1:%1|A (1_%1)").arg(i));
        noIds.push_back(engine::Folder("").set_parent_id("0").set_display_name("A").set_type(12));
        noIdsKept << (i == 0   ? QStringLiteral("|A")
                      : i == 1 ? QStringLiteral("|A ()")
                               : QStringLiteral("|A () %1").arg(i));
    }
    QTest::newRow("32,000 of a name under one parent") << sameParent << sameParentKept;
    QTest::newRow("32,000 of a name without server ids") << noIds << noIdsKept;
}

void TestSignInRules::mailFolders() {
    QFETCH(engine::FolderList, all);
    QFETCH(QStringList, kept);
    QStringList got;
    const engine::FolderList result = ::mailFolders(all);
    // Everything but the name is handed on unchanged, in the list's order.
    auto original = all.begin();
    for (const auto& f : result) {
        got << QString::fromStdString(f.server_id + "|" + f.display_name);
        // The search goes on from the previous match instead of from the start, so it succeeds
        // only if the result keeps the input's order.
        original = std::find_if(original, all.end(), [&](const auto& a) {
            return a.server_id == f.server_id && a.type == f.type;
        });
        QVERIFY(original != all.end());
        QCOMPARE(f.parent_id, original->parent_id);
        // Stepping past the match keeps one input folder from standing for two results, which
        // matters where several share an empty id and a type.
        ++original;
    }
    QCOMPARE(got, kept);
}

// The kind travels as an int, and the test casts it back to the enum.
void TestSignInRules::signInErrorTexts_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("text");
    QTest::newRow("wrong password") << int(eas::failure::unauthorized) << QString()
                                    << "The email address or password is incorrect.";
    // A refused Microsoft sign-in is not a wrong password; the library's words say why.
    QTest::newRow("token refused")
        << int(eas::failure::token_refused)
        << "The server refused the access token of the Microsoft sign-in"
        << "Microsoft refused the sign-in: The server refused the access token of the "
           "Microsoft sign-in";
    // Same kind as the row above with another detail: the opening words are fixed and the detail
    // follows unchanged.
    QTest::newRow("consent needed")
        << int(eas::failure::token_refused) << "An administrator must approve (AADSTS65001)."
        << "Microsoft refused the sign-in: An administrator must approve (AADSTS65001).";
    // The host that was not trusted with the password is named, not "not found".
    QTest::newRow("credentials withheld")
        << int(eas::failure::credentials_withheld)
        << "No ActiveSync server was found for example.test (credentials not sent to other.test)"
        << "No ActiveSync server was found for example.test (credentials not sent to "
           "other.test). Enter the server's address if you know it.";
}

void TestSignInRules::signInErrorTexts() {
    QFETCH(int, kind);
    QFETCH(QString, detail);
    QFETCH(QString, text);
    QCOMPARE(signInErrorText(eas::failure(kind), detail, true), text);
}

// The test class is defined in a .cpp file, so its moc output is included below; without it the
// class's meta-object would be missing at link time.
QTEST_MAIN(TestSignInRules)
#include "tst_signinrules.moc"
