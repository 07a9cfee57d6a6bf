// SPDX-License-Identifier: GPL-3.0-or-later
// Contacts, calendars and tasks into vdirs, against the local server's sample account through
// the transfer run: the files, their names and texts, the import files, what a second run, a
// change, a delete, a stop, a kill at every durable step and a server reset leave, a file of
// someone else's in the way, and every written file read back by Python's icalendar and vobject.

#include "destination.h"
#include "durablefile.h"
#include "folderestimates.h"
#include "folderplace.h"
#include "icalendarwriter.h"
#include "mailfolders.h"
#include "pimdownload.h"
#include "syncthread.h"
#include "testing/engine_accountfixture.h"
#include "transferrun.h"
#include "vcardwriter.h"
#include "vdirsink.h"

#include <localserver/mail_store.hpp>
#include <localserver/sample_mail.hpp>

#include <eas/connection.hpp>
#include <eas/initialize.hpp>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace engine;
using namespace enginetest;

namespace {

// Limits both the wait in runOnce and the wait for a killed child. A run that takes longer leaves
// Outcome::ended false, so a hang shows up as a failed check and does not block the suite.
const int runTimeoutMs = 120000;

// The account's folders as FolderSync lists them.
FolderList accountFolders(const std::string& root) {
    // The store is opened again at each call, so the list is a snapshot. Tests that rename a
    // folder or make the server give out new ids must call this again and rebuild `chosen` from
    // it.
    FolderList all;
    for (const localserver::store_folder& f : localserver::mail_store(root).folders())
        all.push_back(Folder(f.server_id)
                          .set_parent_id(f.parent_id)
                          .set_display_name(f.display_name)
                          .set_type(f.type));
    return all;
}

// The contacts, calendar and tasks folders.
FolderList pimFolders(const FolderList& all) {
    return backupFolders(all, ContactsClass | CalendarClass | TasksClass);
}

// What one run told.
struct Outcome {
    // The vectors run parallel to the `chosen` list given to runOnce: index i is the folder at
    // chosen[i]. A folder that never ended keeps the defaults (no error, empty text, 0 saved), so
    // these mean something only once `ended` is true.
    std::vector<Error> errors;
    std::vector<QString> texts;
    std::vector<QStringList> warnings;
    std::vector<QStringList> notices;
    std::vector<qint64> saved;
    std::vector<bool> upToDate; // ended by the quiet check, without a download
    // Set by runEnded alone. False after runOnce means that the time ran out, which is why the
    // tests check it before they look at the vectors.
    bool ended = false;
};

// Runs one transfer to its end and gathers its signals by folder. `resume` false downloads from
// the beginning; `withAccountFolders` false holds back the full folder list, from which a nested
// folder's place below its parent is worked out.
Outcome runOnce(const LoginCredentials& credentials, const FolderList& chosen,
                const FolderList& all, const QString& dir, bool resume = true,
                bool withAccountFolders = true) {
    Outcome outcome;
    // The vectors get their full size here because the handlers below write by index and never
    // append.
    outcome.errors.resize(chosen.size());
    outcome.texts.resize(chosen.size());
    outcome.warnings.resize(chosen.size());
    outcome.notices.resize(chosen.size());
    outcome.saved.resize(chosen.size());
    outcome.upToDate.resize(chosen.size());
    TransferRun run(credentials, chosen, dir, resume);
    if (withAccountFolders)
        run.setAccountFolders(all);
    // The counts are asked for inside the handler, as `run` is local to this function and only the
    // Outcome is left after it.
    QObject::connect(&run, &TransferRun::folderEnded,
                     [&](int i, const Error& error, const QString& text) {
                         outcome.errors[std::size_t(i)] = error;
                         outcome.texts[std::size_t(i)] = text;
                         outcome.saved[std::size_t(i)] = run.savedMessages(i);
                         outcome.upToDate[std::size_t(i)] = run.wasUpToDate(i);
                     });
    QObject::connect(&run, &TransferRun::folderWarning,
                     [&](int i, const QString& text) { outcome.warnings[std::size_t(i)] << text; });
    QObject::connect(&run, &TransferRun::folderNotice,
                     [&](int i, const QString& text) { outcome.notices[std::size_t(i)] << text; });
    QObject::connect(&run, &TransferRun::runEnded, [&]() { outcome.ended = true; });
    // Started only once all four signals are connected, so an early end or warning is not missed.
    run.start();
    QElapsedTimer clock;
    clock.start();
    // qWait runs the event loop in short slices; a plain sleep would keep queued signals from
    // being delivered and `ended` would never change.
    while (!outcome.ended && clock.elapsed() < runTimeoutMs)
        QTest::qWait(5);
    return outcome;
}

// Every file below `dir` (relative paths, the state folder left out) with its bytes.
std::map<QString, QByteArray> vdirFiles(const QString& dir) {
    std::map<QString, QByteArray> files;
    // Hidden and System are asked for so that a leftover temporary file with a leading dot also
    // counts as a stray file in the comparisons. Links to directories are not entered, as
    // FollowSymlinks is not given.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(dir).relativeFilePath(path);
        // Only the state folder directly below `dir` is left out, since the test is on the start
        // of the relative path. A folder of that name deeper down would be reported.
        if (relative.startsWith(QLatin1String(".quillmere/")))
            continue;
        files[relative] = readAll(path);
    }
    return files;
}

// The item files of a served folder: ServerId -> the file's ApplicationData.
std::map<std::string, std::string> servedItems(const std::string& root, const std::string& id) {
    // Reads the account's directory directly, past the server and the sync code, so the
    // expectations do not depend on what is under test. The map is ordered by ServerId, so begin()
    // picks the same item in each run. An unknown folder id gives an empty map.
    std::map<std::string, std::string> items;
    for (const localserver::store_folder& f : localserver::mail_store(root).folders()) {
        if (f.server_id != id)
            continue;
        for (const auto& entry : std::filesystem::directory_iterator(root + "/" + f.directory)) {
            const std::string name = entry.path().filename().string();
            // Names with a leading dot are not items; this also passes over the ".writing" file
            // that writeText uses for a moment.
            if (name.empty() || name[0] == '.' || !entry.is_regular_file())
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            // The ServerId is the folder's item prefix, a colon and the file name: with prefix 7,
            // contact-01.xml becomes 7:contact-01.xml.
            items[f.item_prefix + ":" + name] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return items;
}

// An id that is not in the store gives an empty string, so callers must pass an id from a current
// folder list before they build paths on the result.
std::string folderDirectory(const std::string& root, const std::string& id) {
    for (const localserver::store_folder& f : localserver::mail_store(root).folders())
        if (f.server_id == id)
            return root + "/" + f.directory;
    return std::string();
}

// Replaces a served file in one move. The text goes to a hidden name in the same directory first,
// because a rename within one file system swaps the whole file and the running server sees either
// the old text or the new one, never half of it.
void writeText(const std::string& path, const std::string& text) {
    const std::string hidden = std::filesystem::path(path).parent_path().string() + "/.writing";
    {
        // The inner block ends the stream's life, which flushes and closes the file before it is
        // renamed.
        std::ofstream out(hidden, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::filesystem::rename(hidden, path);
}

// Gives the first folder with this display name, or an empty string if there is none. After a
// rename the old name is no longer found in a fresh list.
std::string idOf(const FolderList& folders, const std::string& name) {
    for (const Folder& f : folders)
        if (f.display_name == name)
            return f.server_id;
    return std::string();
}

// The first argument that makes main run one download in place of the tests;
// killAtEveryStepResumes starts this same program with it.
const char* const childSwitch = "--vdir-child";

// In the child: with QUILLMERE_TEST_STOP_AFTER_STEP=N, the N-th durable step kills the process.
void stopAfterStep() {
    // Read once, at the first durable step. Without the variable the value is 0 and no step kills,
    // which lets the parent process install the same hook and still finish its own runs.
    static const long stopAfter = [] {
        const char* value = std::getenv("QUILLMERE_TEST_STOP_AFTER_STEP");
        return value ? std::strtol(value, nullptr, 10) : 0L;
    }();
    // Atomic so that steps from different threads each get their own number and exactly one of
    // them equals the limit.
    static std::atomic<long> steps{0};
    // SIGKILL cannot be caught, so no destructor runs and no buffer of the process is flushed, as
    // in a real crash. With N=3 the first two steps return and the third ends the process inside
    // the hook.
    if (stopAfter > 0 && ++steps == stopAfter)
        ::raise(SIGKILL);
}

} // namespace

// Each test gets a new account directory, a new server on it and an empty destination from init(),
// so tests may change the account freely and do not depend on their order. Within a test the usual
// path is a first run, a change to account or server, a second run, then a comparison of the
// files.
class TestVdir : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void itemsBecomeFilesAndImportFiles();
    void secondRunChangesNothing();
    void changesReplaceAndDeletesMoveAside();
    void filesOfOthersAreKept();
    void serverResetLeavesNoDuplicates_data();
    void serverResetLeavesNoDuplicates();
    void killAtEveryStepResumes_data();
    void killAtEveryStepResumes();
    void readersAcceptEveryFile();
    void stoppedDownloadResumes();
    void badFieldsAreToldAndKept();
    void renamedFolderKeepsItsVdir();
    void withoutTheAccountsFoldersEachIsAVdirAtTheTop();
    void countsArePrimedWithTheClassesSync();
    void linkInPlaceOfAVdirIsRefused();
    void itemIdsAreReversibleAndSafe_data();
    void itemIdsAreReversibleAndSafe();

private:
    void startServer();
    LoginCredentials credentials() const {
        // The device id is fixed, so that all runs of a test and the child process are one device
        // to the server and a later run can go on from the sync state of an earlier one.
        return LoginCredentials{server->base_url(), localserver::sample_user,
                                localserver::sample_password, "100200300400"};
    }
    std::string root() const { return account->path().toStdString(); }

    std::unique_ptr<QTemporaryDir> settingsHolder;
    std::unique_ptr<QTemporaryDir> account;
    // Declared after `account`, so it is destroyed before the directory it serves. init() and
    // cleanupTestCase() keep the same order by hand.
    std::unique_ptr<localserver::server> server;
    std::unique_ptr<QTemporaryDir> destination;
    // Both lists are taken in init() and do not follow later changes on the server.
    FolderList all;
    FolderList chosen;
};

// Needs `account` to be filled already, since the server works on that directory. Any earlier
// server should be gone by now: reset() would build the new one before it destroys the old one.
void TestVdir::startServer() {
    localserver::options o;
    o.user = localserver::sample_user;
    o.password = localserver::sample_password;
    o.mail_directory = root();
    server.reset(new localserver::server(o));
    server->start();
}

void TestVdir::initTestCase() {
    isolateSettings(settingsHolder);
}

void TestVdir::cleanupTestCase() {
    server.reset();
    account.reset();
}

void TestVdir::init() {
    // Settings left by the test before must not reach this one. The steps after it depend on each
    // other: stop the old server, replace its directory, write the sample account, start the
    // server on it, and only then list the folders.
    QSettings().clear();
    server.reset();
    account.reset(new QTemporaryDir);
    localserver::sample_options sample;
    // The mail folders are not downloaded in these tests, so the sample's mail is kept as small as
    // possible to make the setup quick.
    sample.inbox_messages = 1;
    sample.folder_messages = 1;
    sample.large_message_bytes = 0;
    localserver::write_sample_account(root(), sample);
    startServer();
    all = accountFolders(root());
    chosen = pimFolders(all);
    destination.reset(new QTemporaryDir);
}

namespace {

// The vdir, its extension and its import file for each of the sample's folders.
struct Expected {
    // Holidays is the row that shows nesting: as a child of Calendar its vdir lies inside the
    // parent's, while its import file stays at the top and carries both names, joined by " - ".
    const char* name;
    const char* vdir;
    const char* extension;
    const char* import;
};
const Expected expectedFolders[] = {
    {"Calendar", "Calendar", ".ics", "Calendar.ics"},
    {"Contacts", "Contacts", ".vcf", "Contacts.vcf"},
    {"Tasks", "Tasks", ".ics", "Tasks.ics"},
    {"Holidays", "Calendar/Holidays", ".ics", "Calendar - Holidays.ics"},
};

} // namespace

// Each folder's items become "<vdir>/<id><ext>" named after their ServerIds, with the texts the
// converters give, and one import file per folder at the top.
void TestVdir::itemsBecomeFilesAndImportFiles() {
    // Ties the sample account to the table above: a fifth contacts, calendar or tasks folder would
    // stop the test here.
    QCOMPARE(int(chosen.size()), 4);
    const QString dir = destination->path();
    const Outcome outcome = runOnce(credentials(), chosen, all, dir);
    QVERIFY(outcome.ended);
    // Collects each item file and import file that should exist. It is compared as a whole at the
    // end, so a stray file fails the test just as a missing one does.
    std::set<QString> expectedFiles;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        QVERIFY2(!outcome.errors[i].failed(), qPrintable(outcome.texts[i]));
        QCOMPARE(outcome.warnings[i], QStringList());
        const Expected* want = nullptr;
        for (const Expected& e : expectedFolders)
            if (chosen[i].display_name == e.name)
                want = &e;
        QVERIFY(want);
        const auto items = servedItems(root(), chosen[i].server_id);
        QVERIFY(!items.empty());
        QCOMPARE(outcome.saved[i], qint64(items.size()));
        for (const auto& item : items) {
            // For example the contact 7:contact-01.xml belongs in Contacts/7_3Acontact-01.xml.vcf:
            // the colon is encoded, and the served name's own extension stays part of the id.
            const QString file = QString::fromLatin1(want->vdir) + QLatin1Char('/') +
                                 QString::fromStdString(VdirSink::itemId(item.first)) +
                                 QLatin1String(want->extension);
            expectedFiles.insert(file);
            const QByteArray text = readAll(dir + QLatin1Char('/') + file);
            QVERIFY2(!text.isEmpty(), qPrintable(file));
            QVERIFY2(text.startsWith(want->extension == QLatin1String(".vcf") ? "BEGIN:VCARD"
                                                                              : "BEGIN:VCALENDAR"),
                     qPrintable(file));
            // The item's own text, as the converter makes it (the stamp of writing aside).
            boost::property_tree::ptree tree;
            // The expected text is made from the served XML itself, so an error on the way through
            // the protocol shows as a difference from the file.
            std::istringstream in(item.second);
            boost::property_tree::read_xml(in, tree);
            const auto& data = tree.get_child("ApplicationData");
            std::vector<std::string> problems;
            // The UID inside the text is the same encoded id that names the file.
            const std::string uid = VdirSink::itemId(item.first);
            // Folder types 7 and 15 are the default and the user-created tasks folder. Tasks and
            // events share the .ics extension, so the type has to choose the converter.
            const std::string converted = want->extension == QLatin1String(".vcf")
                                              ? contactToVCard(data, uid, problems)
                                          : chosen[i].type == 7 || chosen[i].type == 15
                                              ? taskToICalendar(data, uid, problems)
                                              : eventToICalendar(data, uid, problems);
            // Both texts are reduced by contentKey, as they are made at different moments and
            // their stamps may differ.
            QCOMPARE(VdirSink::contentKey(text.toStdString()), VdirSink::contentKey(converted));
        }
        expectedFiles.insert(QString::fromLatin1(want->import));
        const QByteArray import = readAll(dir + QLatin1Char('/') + QLatin1String(want->import));
        if (want->extension == QLatin1String(".vcf")) {
            // A contacts import file is a plain row of cards, so it holds as many of them as the
            // folder has items.
            QCOMPARE(int(import.count("BEGIN:VCARD")), int(items.size()));
        } else {
            // Calendar items are merged into a single VCALENDAR instead of being put one after
            // another, so begin and end each occur once whatever the number of items.
            QCOMPARE(int(import.count("BEGIN:VCALENDAR")), 1);
            QCOMPARE(int(import.count("END:VCALENDAR")), 1);
            // Each time zone once.
            std::set<QByteArray> zones;
            // A line that starts with "TZID:" names a time zone definition; a use of the zone, as
            // in DTSTART;TZID=..., does not start that way. insert() gives false for a name seen
            // before, which is the failure looked for.
            for (const QByteArray& line : import.split('\n'))
                if (line.startsWith("TZID:"))
                    QVERIFY2(zones.insert(line).second, line.constData());
        }
    }
    std::set<QString> found;
    for (const auto& file : vdirFiles(dir))
        found.insert(file.first);
    QCOMPARE(found, expectedFiles);
}

// A run after a complete one adds and rewrites nothing.
void TestVdir::secondRunChangesNothing() {
    const QString dir = destination->path();
    QVERIFY(runOnce(credentials(), chosen, all, dir).ended);
    const auto before = vdirFiles(dir);
    const Outcome again = runOnce(credentials(), chosen, all, dir);
    QVERIFY(again.ended);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        QVERIFY2(!again.errors[i].failed(), qPrintable(again.texts[i]));
        QCOMPARE(again.saved[i], qint64(0));
        // The server's estimate from the saved key says there is nothing new.
        QVERIFY(again.upToDate[i]);
    }
    // Compared byte for byte and not by contentKey, so even a changed stamp in a file counts as a
    // rewrite.
    QCOMPARE(vdirFiles(dir), before);
}

// A changed item replaces its file; a deleted one moves to deleted/; a new one is added; the
// import file follows.
void TestVdir::changesReplaceAndDeletesMoveAside() {
    const QString dir = destination->path();
    QVERIFY(runOnce(credentials(), chosen, all, dir).ended);
    std::string contactsId;
    for (const Folder& f : chosen)
        if (f.display_name == "Contacts")
            contactsId = f.server_id;
    const auto items = servedItems(root(), contactsId);
    // One item is changed and one deleted, so three are needed for at least one to stay untouched.
    QVERIFY(items.size() >= 3);
    auto it = items.begin();
    const std::string changed = it->first;
    const std::string deleted = (++it)->first;
    const std::string folderDir = folderDirectory(root(), contactsId);
    // Turns a ServerId back into its file name: 7:contact-01.xml gives contact-01.xml. Without a
    // colon find() gives npos, npos + 1 wraps to 0, and the whole string comes back.
    const auto fileOf = [](const std::string& serverId) {
        return serverId.substr(serverId.find(':') + 1);
    };
    writeText(folderDir + "/" + fileOf(changed),
              "<ApplicationData><FileAs>Changed, Name</FileAs><FirstName>Name</FirstName>"
              "<LastName>Changed</LastName></ApplicationData>");
    std::filesystem::remove(folderDir + "/" + fileOf(deleted));
    writeText(folderDir + "/zz-new.xml",
              "<ApplicationData><FileAs>New, Person</FileAs><FirstName>Person</FirstName>"
              "<LastName>New</LastName></ApplicationData>");
    // Read before the second run, because afterwards the file is gone from this place and its text
    // is needed to prove that the move kept it.
    const QByteArray deletedText =
        readAll(dir + QStringLiteral("/Contacts/") +
                QString::fromStdString(VdirSink::itemId(deleted)) + QStringLiteral(".vcf"));
    QVERIFY(!deletedText.isEmpty());

    const Outcome outcome = runOnce(credentials(), chosen, all, dir);
    QVERIFY(outcome.ended);
    for (std::size_t i = 0; i < chosen.size(); ++i)
        QVERIFY2(!outcome.errors[i].failed(), qPrintable(outcome.texts[i]));
    const QString contacts = dir + QStringLiteral("/Contacts/");
    const QByteArray now =
        readAll(contacts + QString::fromStdString(VdirSink::itemId(changed)) + ".vcf");
    QVERIFY2(now.contains("FN:Name Changed") || now.contains("Changed"), now.constData());
    QVERIFY(
        !QFileInfo::exists(contacts + QString::fromStdString(VdirSink::itemId(deleted)) + ".vcf"));
    // Equal bytes show that the file was moved as it was and not written anew.
    QCOMPARE(readAll(contacts + QStringLiteral("deleted/") +
                     QString::fromStdString(VdirSink::itemId(deleted)) + ".vcf"),
             deletedText);
    const std::string added =
        localserver::mail_store(root()).find_folder(contactsId)->item_prefix + ":zz-new.xml";
    QVERIFY(QFileInfo::exists(contacts + QString::fromStdString(VdirSink::itemId(added)) + ".vcf"));
    const QByteArray import = readAll(dir + QStringLiteral("/Contacts.vcf"));
    // One contact went and one came, so the old number still holds: with 3 items, 3 - 1 + 1 = 3.
    QCOMPARE(int(import.count("BEGIN:VCARD")), int(items.size()));
    QVERIFY(import.contains("New"));
    QVERIFY(!import.contains(deletedText));
}

// A file this program did not write is never replaced: the item goes to a free name, the import
// file too, each with a warning.
void TestVdir::filesOfOthersAreKept() {
    const QString dir = destination->path();
    std::string contactsId;
    for (const Folder& f : chosen)
        if (f.display_name == "Contacts")
            contactsId = f.server_id;
    // Any contact would do; the first in ServerId order keeps the choice the same each time.
    const std::string first = servedItems(root(), contactsId).begin()->first;
    const QString itemFile =
        dir + QStringLiteral("/Contacts/") + QString::fromStdString(VdirSink::itemId(first));
    QVERIFY(QDir().mkpath(dir + QStringLiteral("/Contacts")));
    // A well-formed card on purpose: the program has to tell its own files from others by what it
    // recorded, not by how they look.
    const QByteArray mine = "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Mine\r\nEND:VCARD\r\n";
    for (const QString& path : {itemFile + ".vcf", dir + QStringLiteral("/Contacts.vcf")}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(mine);
    }
    const Outcome outcome = runOnce(credentials(), chosen, all, dir);
    QVERIFY(outcome.ended);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        QVERIFY2(!outcome.errors[i].failed(), qPrintable(outcome.texts[i]));
        // Contacts warns twice, once for the item whose name is taken and once for the import
        // file. The other folders meet no foreign file and must stay silent.
        QCOMPARE(outcome.warnings[i].size(), chosen[i].server_id == contactsId ? 2 : 0);
    }
    QCOMPARE(readAll(itemFile + ".vcf"), mine);
    QCOMPARE(readAll(dir + QStringLiteral("/Contacts.vcf")), mine);
    // The number goes before the extension, so readers that pick files by .vcf still find the
    // renamed one.
    QVERIFY(readAll(itemFile + " (2).vcf").startsWith("BEGIN:VCARD"));
    QVERIFY(readAll(dir + QStringLiteral("/Contacts (2).vcf")).startsWith("BEGIN:VCARD"));
    // The next run knows its own files and keeps to them.
    const auto before = vdirFiles(dir);
    const Outcome again = runOnce(credentials(), chosen, all, dir);
    QVERIFY(again.ended);
    for (std::size_t i = 0; i < chosen.size(); ++i)
        QCOMPARE(again.warnings[i], QStringList());
    QCOMPARE(vdirFiles(dir), before);
}

void TestVdir::serverResetLeavesNoDuplicates_data() {
    QTest::addColumn<int>("how");
    QTest::newRow("sync state forgotten (Status 3)") << 0;
    QTest::newRow("download from the beginning") << 1;
    QTest::newRow("new folder and item ids (adopted)") << 2;
}

// After the server forgets our state, the items that come again keep their files: no duplicate
// file, nothing rewritten.
void TestVdir::serverResetLeavesNoDuplicates() {
    QFETCH(int, how);
    const QString dir = destination->path();
    QVERIFY(runOnce(credentials(), chosen, all, dir).ended);
    const auto before = vdirFiles(dir);
    bool resume = true;
    if (how == 0) {
        // The server drops its sync state while the destination keeps its saved key, so the key
        // sent next is one the server no longer knows.
        server->reset_sync_state();
    } else if (how == 1) {
        // Here the server still knows the device, but the run ignores the saved key and receives
        // all items again on top of the existing files.
        resume = false;
    } else {
        // The ids change, so the folder lists must be read again; the old ones would ask for
        // folders that no longer exist under those ids.
        server->reset_device(credentials().deviceId);
        all = accountFolders(root());
        chosen = pimFolders(all);
    }
    const Outcome outcome = runOnce(credentials(), chosen, all, dir, resume);
    QVERIFY(outcome.ended);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        QVERIFY2(!outcome.errors[i].failed(), qPrintable(outcome.texts[i]));
        // An item that comes again with content already stored does not count as saved.
        QCOMPARE(outcome.saved[i], qint64(0));
    }
    // In the third case this also means that the file names stay as they were, although they were
    // formed from the item ids the server had before.
    QCOMPARE(vdirFiles(dir), before);
}

// A download killed at any durable step goes on from its committed state: in the end the vdir
// and the import file are what a run without a stop gives, with no stray file.
void TestVdir::killAtEveryStepResumes_data() {
    // Chooses what the killed run does: false kills a download into an empty directory, true kills
    // the second run, which has a change, a delete and an addition to carry out.
    QTest::addColumn<bool>("changes");
    QTest::newRow("first download") << false;
    QTest::newRow("changed, deleted and added items") << true;
}

void TestVdir::killAtEveryStepResumes() {
    QFETCH(bool, changes);
    const std::string contactsDir = folderDirectory(root(), idOf(chosen, "Contacts"));
    const std::string calendarDir = folderDirectory(root(), idOf(chosen, "Calendar"));
    const std::string tasksDir = folderDirectory(root(), idOf(chosen, "Tasks"));
    const auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Kept in memory so that original() can put both files back before each pass. The check below
    // makes sure that the sample still has them under these names.
    const std::string contact = read(contactsDir + "/contact-01.xml");
    const std::string event = read(calendarDir + "/event-02.xml");
    QVERIFY(!contact.empty() && !event.empty());
    // The account as it was, and as the changes make it.
    const auto original = [&]() {
        // Has to work from either state of the account: writeText replaces or creates, and
        // remove() on a file that is not there is no error.
        writeText(contactsDir + "/contact-01.xml", contact);
        writeText(calendarDir + "/event-02.xml", event);
        std::filesystem::remove(tasksDir + "/task-new.xml");
    };
    // One change of each kind, each in a different folder, so that the kill points cover
    // replacing, moving aside and adding.
    const auto changed = [&]() {
        writeText(contactsDir + "/contact-01.xml",
                  "<ApplicationData><FileAs>Other, Name</FileAs><FirstName>Name</FirstName>"
                  "<LastName>Other</LastName></ApplicationData>");
        std::filesystem::remove(calendarDir + "/event-02.xml");
        writeText(tasksDir + "/task-new.xml",
                  "<ApplicationData><Subject>New task</Subject><Complete>0</Complete>"
                  "</ApplicationData>");
    };
    // A download into `dir` up to where the killed run starts.
    const auto base = [&](const QString& dir) {
        original();
        // Each pass has a new, empty destination but the same device id, so what the server
        // remembers from the pass before has to go first.
        server->forget_device("100200300400");
        if (changes) {
            const Outcome first = runOnce(credentials(), chosen, all, dir);
            if (!first.ended)
                return false;
            changed();
        }
        return true;
    };

    // An unbroken run from the same starting point gives the result that each killed and resumed
    // run must reach.
    QTemporaryDir reference;
    QVERIFY(base(reference.path()));
    QVERIFY(runOnce(credentials(), chosen, all, reference.path()).ended);
    const auto wanted = vdirFiles(reference.path());
    // Proves that the delete really moved a file in the reference; otherwise the comparison would
    // say nothing about that step.
    if (changes)
        QVERIFY(std::any_of(wanted.begin(), wanted.end(), [](const auto& file) {
            return file.first.startsWith(QLatin1String("Calendar/deleted/"));
        }));

    int step = 1;
    // Kills the child at step 1, then 2 and so on, each time in a fresh directory. The loop ends
    // with the first child that finishes: if a run has 24 durable steps, passes 1 to 24 are killed
    // and pass 25 is the last.
    for (;; ++step) {
        QTemporaryDir into;
        const QString dir = into.path();
        QVERIFY(base(dir));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Set for the child only. The parent's own runs, in base() and for resuming, pass through
        // the same hook and must not be stopped.
        env.insert(QStringLiteral("QUILLMERE_TEST_STOP_AFTER_STEP"), QString::number(step));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    QStringList() << QString::fromLatin1(childSwitch)
                                  << QString::fromStdString(server->base_url()) << dir
                                  << QString::fromStdString(root()));
        QVERIFY(child.waitForFinished(runTimeoutMs));
        // On Unix QProcess reports death by a signal as CrashExit. A child that was not killed
        // must have finished its run, which runChild tells with exit code 0.
        const bool killed = child.exitStatus() == QProcess::CrashExit;
        if (!killed)
            QCOMPARE(child.exitCode(), 0);
        const QString where = QStringLiteral("stopped after step %1").arg(step);
        // Resumes in the parent with the child's device id and directory, from whatever the child
        // had committed.
        const Outcome outcome = runOnce(credentials(), chosen, all, dir);
        QVERIFY2(outcome.ended, qPrintable(where));
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            QVERIFY2(!outcome.errors[i].failed(), qPrintable(where + outcome.texts[i]));
            // A warning here would mean that a file left by the killed run was taken for someone
            // else's and avoided, for instance under a name ending in " (2)".
            QVERIFY2(outcome.warnings[i].isEmpty(),
                     qPrintable(where + outcome.warnings[i].join(QLatin1Char(' '))));
        }
        const auto got = vdirFiles(dir);
        QStringList names;
        for (const auto& file : got)
            names << file.first;
        QStringList wantedNames;
        for (const auto& file : wanted)
            wantedNames << file.first;
        // Names are compared before contents: the message then lists what was found, and got.at()
        // below cannot meet a missing key.
        QVERIFY2(names == wantedNames,
                 qPrintable(where + QLatin1Char(' ') + names.join(QLatin1Char(' '))));
        for (const auto& file : wanted)
            QVERIFY2(VdirSink::contentKey(got.at(file.first).toStdString()) ==
                         VdirSink::contentKey(file.second.toStdString()),
                     qPrintable(where + QLatin1Char(' ') + file.first));
        // Leaves only after the comparison, so the pass that was not killed is checked too, with a
        // further run on top of a complete one.
        if (!killed)
            break;
    }
    original();
    // Every folder's batch, files, journal, state and import file.
    QVERIFY2(step > (changes ? 10 : 20), qPrintable(QString::number(step)));
}

// Every written file (items and import files) parses with Python's icalendar or vobject.
void TestVdir::readersAcceptEveryFile() {
    const QString dir = destination->path();
    QVERIFY(runOnce(credentials(), chosen, all, dir).ended);
    QProcess check;
    // The script gathers problems instead of stopping at the first and prints one JSON object.
    // Parsing alone is not enough: a calendar must hold an event or a task, and a .vcf file must
    // hold at least one card.
    const QString script = QStringLiteral(R"(
import sys, os, json
import icalendar, vobject
bad = []
count = 0
for top, dirs, files in os.walk(sys.argv[1]):
    if '.quillmere' in top.split(os.sep):
        continue
    for name in files:
        path = os.path.join(top, name)
        text = open(path, 'rb').read()
        count += 1
        try:
            if name.endswith('.ics'):
                cal = icalendar.Calendar.from_ical(text)
                assert cal.name == 'VCALENDAR'
                assert any(c.name in ('VEVENT', 'VTODO') for c in cal.walk())
            elif name.endswith('.vcf'):
                cards = list(vobject.readComponents(text.decode('utf-8')))
                assert cards and all(c.name == 'VCARD' for c in cards)
            else:
                bad.append(path + ': unexpected file')
        except Exception as e:
            bad.append(path + ': ' + repr(e))
print(json.dumps({'count': count, 'bad': bad}))
)");
    // Python's error output goes straight to the test's own, so standard output holds nothing but
    // the JSON.
    check.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    check.start(QFileInfo::exists(QStringLiteral("/usr/bin/python3"))
                    ? QStringLiteral("/usr/bin/python3")
                    : QStringLiteral("python3"),
                QStringList() << QStringLiteral("-c") << script << dir);
    QVERIFY(check.waitForFinished(60000));
    // Fails as well when a module cannot be imported, since Python then ends with an error before
    // it prints.
    QCOMPARE(check.exitCode(), 0);
    const QJsonObject result = QJsonDocument::fromJson(check.readAllStandardOutput()).object();
    QCOMPARE(result.value(QStringLiteral("bad")).toVariant().toStringList(), QStringList());
    // Shows that the script saw the same number of files as vdirFiles; an empty list of problems
    // from an empty walk would prove nothing.
    QCOMPARE(result.value(QStringLiteral("count")).toInt(), int(vdirFiles(dir).size()));
}

// A download stopped in its second page goes on from the first page's key: every item once,
// the first page's files not written again.
void TestVdir::stoppedDownloadResumes() {
    const std::string contactsId = idOf(chosen, "Contacts");
    const std::string folderDir = folderDirectory(root(), contactsId);
    // Enough contacts for the folder to need more than one page. Counting from 1000 gives the
    // names equal length, so bulk-1000 to bulk-1249 sort in number order.
    for (int n = 0; n < 250; ++n)
        writeText(folderDir + "/bulk-" + std::to_string(1000 + n) + ".xml",
                  "<ApplicationData><FileAs>Person " + std::to_string(n) +
                      "</FileAs><FirstName>Person</FirstName><LastName>" + std::to_string(n) +
                      "</LastName></ApplicationData>");
    const std::size_t total = servedItems(root(), contactsId).size();
    const QString dir = destination->path();
    // SyncThread is driven directly here, to cancel at an exact item. The place that a TransferRun
    // with the account's folders would provide has to be set by hand.
    const FolderPlace place = folderPlaces(all).at(contactsId);
    {
        RunReport report;
        SyncThread worker(credentials(), contactsId, "Contacts", dir, true);
        worker.setPlace(place);
        // The count passes one full page and 20 items more, so the cancel arrives while the second
        // page is being received and the first is already committed.
        record(worker, report, [&worker](int count) {
            if (count == PimDownload::windowSize + 20)
                worker.cancel();
        });
        worker.start();
        QVERIFY(waitFor({&report}));
        // The thread must have ended before its results are read and before the worker is
        // destroyed at the end of the block.
        worker.wait();
        QCOMPARE(report.errors.size(), 1);
        QCOMPARE(worker.error().kind, Error::Kind::Canceled);
        // Only the committed page counts. The items already received from the second page are
        // dropped and come again in the next run.
        QCOMPARE(worker.savedMessages(), qint64(PimDownload::windowSize));
    }
    // QDir::Files alone leaves out hidden entries and folders, so this counts just the visible
    // files: none from the broken page may be among them.
    QCOMPARE(int(QDir(dir + QStringLiteral("/Contacts")).entryList(QDir::Files).size()),
             PimDownload::windowSize);
    RunReport report;
    SyncThread worker(credentials(), contactsId, "Contacts", dir, true);
    worker.setPlace(place);
    record(worker, report);
    worker.start();
    QVERIFY(waitFor({&report}));
    worker.wait();
    QCOMPARE(report.errors, QStringList());
    // Only the rest is saved: with a page of 100 and 260 contacts, say, the second worker would
    // save 160. A restart from the beginning would not give this number.
    QCOMPARE(worker.savedMessages(), qint64(total) - PimDownload::windowSize);
    std::set<QString> names;
    for (const auto& item : servedItems(root(), contactsId))
        names.insert(QString::fromStdString(VdirSink::itemId(item.first)) + ".vcf");
    const QStringList files = QDir(dir + QStringLiteral("/Contacts")).entryList(QDir::Files);
    QCOMPARE(std::set<QString>(files.begin(), files.end()), names);
    // The import file must cover both runs, not just the items that came in the second one.
    QCOMPARE(int(readAll(dir + QStringLiteral("/Contacts.vcf")).count("BEGIN:VCARD")), int(total));
}

// A field the formats cannot hold is kept as an X- property and told as a notice; the folder
// and its other items go on.
void TestVdir::badFieldsAreToldAndKept() {
    const std::string calendarId = idOf(chosen, "Calendar");
    // Subject and end time are usable while the start time is not, so the item can be written only
    // in part and the rest has to be kept some other way.
    writeText(folderDirectory(root(), calendarId) + "/bad-01.xml",
              "<ApplicationData><Subject>Broken</Subject><StartTime>not a time</StartTime>"
              "<EndTime>20270101T100000Z</EndTime><TimeZone>AAAA</TimeZone>"
              "</ApplicationData>");
    const QString dir = destination->path();
    const Outcome outcome = runOnce(credentials(), chosen, all, dir);
    QVERIFY(outcome.ended);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        QVERIFY2(!outcome.errors[i].failed(), qPrintable(outcome.texts[i]));
        if (chosen[i].server_id != calendarId)
            continue;
        // Told as a notice that names the item; the folder itself must not fail because of it.
        const QString notices = outcome.notices[i].join(QLatin1Char('\n'));
        QVERIFY2(notices.contains(QStringLiteral("bad-01.xml")), qPrintable(notices));
    }
    const std::string id =
        localserver::mail_store(root()).find_folder(calendarId)->item_prefix + ":bad-01.xml";
    const QByteArray text = readAll(dir + QStringLiteral("/Calendar/") +
                                    QString::fromStdString(VdirSink::itemId(id)) + ".ics");
    QVERIFY2(text.contains("X-ACTIVESYNC-") && text.contains("Broken"), text.constData());
    // The broken item still has its file, so files and served items match in number. Files of the
    // nested Holidays vdir do not count, as only direct entries are listed.
    QCOMPARE(int(QDir(dir + QStringLiteral("/Calendar")).entryList(QDir::Files).size()),
             int(servedItems(root(), calendarId).size()));
}

// A folder renamed on the server keeps its vdir where it is, and goes on from its key.
void TestVdir::renamedFolderKeepsItsVdir() {
    const QString dir = destination->path();
    QVERIFY(runOnce(credentials(), chosen, all, dir).ended);
    const auto before = vdirFiles(dir);
    // The id is looked up while the folder still has its old name. The lists are read again
    // afterwards so that the run sees the new one.
    server->rename_folder(idOf(chosen, "Contacts"), "People");
    all = accountFolders(root());
    chosen = pimFolders(all);
    const Outcome outcome = runOnce(credentials(), chosen, all, dir);
    QVERIFY(outcome.ended);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        QVERIFY2(!outcome.errors[i].failed(), qPrintable(outcome.texts[i]));
        QCOMPARE(outcome.saved[i], qint64(0));
    }
    // Nothing may appear under the new name either: a People folder with files or a People.vcf
    // would make the two maps differ.
    QCOMPARE(vdirFiles(dir), before);
}

// A run that is not given the account's folders still stores these folders as vdirs, each at
// the top under its own name.
void TestVdir::withoutTheAccountsFoldersEachIsAVdirAtTheTop() {
    const QString dir = destination->path();
    // Resumes as usual but leaves out setAccountFolders, so the run knows no parent folders.
    const Outcome outcome = runOnce(credentials(), chosen, all, dir, true, false);
    QVERIFY(outcome.ended);
    for (std::size_t i = 0; i < chosen.size(); ++i)
        QVERIFY2(!outcome.errors[i].failed(), qPrintable(outcome.texts[i]));
    // Compare expectedFolders: without its parent, Holidays lies at the top and not in
    // Calendar/Holidays, and its import file is Holidays.ics and not "Calendar - Holidays.ics".
    QCOMPARE(entries(dir), QStringList() << "Calendar"
                                         << "Calendar.ics"
                                         << "Contacts"
                                         << "Contacts.vcf"
                                         << "Holidays"
                                         << "Holidays.ics"
                                         << "Tasks"
                                         << "Tasks.ics");
    QCOMPARE(int(QDir(dir + QStringLiteral("/Holidays")).entryList(QDir::Files).size()),
             int(servedItems(root(), idOf(chosen, "Holidays")).size()));
}

// The count before a download from the beginning primes each folder with its class's Sync, and
// the server's estimate is the folder's items.
void TestVdir::countsArePrimedWithTheClassesSync() {
    // Key "0" is the protocol's key for a sync that has not begun, so each estimate needs a first
    // Sync to obtain a usable key.
    std::vector<EstimateRequest> asked;
    for (const Folder& f : chosen)
        asked.push_back({f.server_id, "0", f.type});
    const std::unique_ptr<eas::connection> connection = credentials().connect();
    const FolderEstimates counts = estimateFolders(*connection, asked);
    for (const Folder& f : chosen)
        QCOMPARE(counts.at(f.server_id).count, int(servedItems(root(), f.server_id).size()));
    // init() started a new server for this test, so its record holds only the requests of this one
    // estimate.
    int syncs = 0;
    for (const localserver::recorded_request& r : server->requests()) {
        if (r.command != "Sync")
            continue;
        ++syncs;
        // MIMESupport is an option for mail; finding it here would mean that a contacts, calendar
        // or tasks folder was primed with the mail form of Sync.
        QVERIFY2(r.xml.find("MIMESupport") == std::string::npos, r.xml.c_str());
    }
    // One priming Sync for each folder, with none repeated and none left out.
    QCOMPARE(syncs, int(chosen.size()));
}

// A link where a vdir belongs is never followed: the folder fails, naming it, and nothing is
// written where the link points; the other folders go on.
void TestVdir::linkInPlaceOfAVdirIsRefused() {
    const QString dir = destination->path();
    QTemporaryDir elsewhere;
    // The link points to an existing, writable directory, so following it would succeed. The
    // failure expected below can then only come from refusing the link.
    QVERIFY(QFile::link(elsewhere.path(), dir + QStringLiteral("/Contacts")));
    const Outcome outcome = runOnce(credentials(), chosen, all, dir);
    QVERIFY(outcome.ended);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        if (chosen[i].display_name == "Contacts") {
            QCOMPARE(outcome.errors[i].kind, Error::Kind::Destination);
            QVERIFY2(outcome.texts[i].contains(QStringLiteral("Contacts")),
                     qPrintable(outcome.texts[i]));
        } else {
            QVERIFY2(!outcome.errors[i].failed(), qPrintable(outcome.texts[i]));
        }
    }
    QCOMPARE(entries(elsewhere.path()), QStringList());
    // The folder's import file is not written either, as there are no stored items to build it
    // from.
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/Contacts.vcf")));
}

// Bytes that cannot stand as they are become an underscore and two upper-case hex digits: the
// colon is 3A, so 7:abc-1.x gives 7_3Aabc-1.x. A leading dot is encoded so that no file is hidden,
// a slash so that no path arises, and the underscore itself so that the escapes stay unambiguous.
// The empty id becomes a lone underscore, which no escape can produce.
void TestVdir::itemIdsAreReversibleAndSafe_data() {
    QTest::addColumn<QByteArray>("serverId");
    QTest::addColumn<QByteArray>("id");
    QTest::newRow("plain") << QByteArray("7:abc-1.x") << QByteArray("7_3Aabc-1.x");
    QTest::newRow("slash and dot first") << QByteArray(".a/b") << QByteArray("_2Ea_2Fb");
    QTest::newRow("underscore encoded") << QByteArray("a_b") << QByteArray("a_5Fb");
    QTest::newRow("empty") << QByteArray("") << QByteArray("_");
    QTest::newRow("bytes above 127") << QByteArray("\xc3\xa9") << QByteArray("_C3_A9");
}

void TestVdir::itemIdsAreReversibleAndSafe() {
    QFETCH(QByteArray, serverId);
    QFETCH(QByteArray, id);
    QCOMPARE(QByteArray::fromStdString(VdirSink::itemId(serverId.toStdString())), id);
}

namespace {

// The child: the sample's folders downloaded through one transfer run.
int runChild(int argc, char** argv) {
    // The five are the program, the switch, the server's address, the destination and the account
    // directory. Exit codes: 2 for wrong arguments, 3 for a run that did not end in time, 0 for
    // one that did.
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s --vdir-child URL DIRECTORY ACCOUNT\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    // Must be the same device id as in TestVdir::credentials(), or the parent's resumed run would
    // be a different device to the server.
    const LoginCredentials credentials{argv[2], localserver::sample_user,
                                       localserver::sample_password, "100200300400"};
    const FolderList all = accountFolders(argv[4]);
    const Outcome outcome =
        runOnce(credentials, pimFolders(all), all, QString::fromLocal8Bit(argv[3]));
    for (const QString& text : outcome.texts)
        if (!text.isEmpty())
            std::fprintf(stderr, "%s\n", qPrintable(text));
    // Says only that the run ended. Errors of single folders go to standard error, and the parent
    // finds their effect when it compares the files.
    return outcome.ended ? 0 : 3;
}

} // namespace

int main(int argc, char** argv) {
    // Installed before anything can be written, so that step 1 is really the first durable step.
    // It covers both roles of the program and does nothing without the environment variable.
    durable::setStepHook(&stopAfterStep);
    std::unique_ptr<QTemporaryDir> config;
    isolateSettings(config);
    eas::initialize();
    int result = 0;
    // Decided before QTest sees the arguments, as qExec would take the switch for one of its own
    // options.
    if (argc > 1 && QByteArray(argv[1]) == childSwitch) {
        result = runChild(argc, argv);
    } else {
        // The block destroys the test object, with its server, and then the application before the
        // library is cleaned up below.
        QCoreApplication app(argc, argv);
        TestVdir test;
        result = QTest::qExec(&test, argc, argv);
    }
    eas::cleanup();
    return result;
}

#include "tst_engine_vdir.moc"
