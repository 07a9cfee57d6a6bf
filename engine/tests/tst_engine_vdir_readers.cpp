// SPDX-License-Identifier: GPL-3.0-or-later
// A backup's contacts, calendars and tasks read by the programs people read them with: the
// sample account downloaded from the local server into a destination, then khal and khard
// (in New York and in Tokyo, far from the server's zones) and Python's icalendar and vobject
// (testing/engine_read_vdir.py) list exactly the events and contacts served, at the right
// times, with the weekly meeting's moved and cancelled occurrences and the recurring task's
// occurrences where the served items put them, in the vdir files and in the import files
// alike. A second account serves items with fields that do not parse: each is kept, with an X-
// property, and reported. A third serves a few hundred generated items (those the benchmark
// downloads by the ten thousand): all read without a fault.

#include "testing/engine_testsupport.h"
#include "transferrun.h"

#include <localserver/mail_store.hpp>
#include <localserver/pim_items.hpp>
#include <localserver/sample_mail.hpp>
#include <localserver/sample_pim.hpp>
#include <localserver/server.hpp>

#include "testing/small_sample.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

using namespace engine;

namespace {

// A served folder of items and what the backup makes of it.
struct PimFolder {
    localserver::store_folder served;
    QString vdir;      // relative to the destination: "Calendar/Holidays"
    QStringList items; // the item files in the account
};

// The account's folders of contacts, calendar items and tasks.
std::vector<PimFolder> pimFolders(const localserver::server& server, const QString& account) {
    const std::vector<localserver::store_folder> all = server.folders();
    std::vector<PimFolder> out;
    for (const localserver::store_folder& f : all) {
        if (!localserver::pim_class_of_type(f.type))
            continue;
        PimFolder p;
        p.served = f;
        p.vdir = QString::fromStdString(f.display_name);
        for (const localserver::store_folder& parent : all)
            if (parent.server_id == f.parent_id)
                p.vdir = QString::fromStdString(parent.display_name) + QLatin1Char('/') + p.vdir;
        const QDir dir(account + QLatin1Char('/') + QString::fromStdString(f.directory));
        p.items = dir.entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
        out.push_back(p);
    }
    return out;
}

Folder folderOf(const localserver::store_folder& f) {
    return Folder(f.server_id)
        .set_parent_id(f.parent_id)
        .set_display_name(f.display_name)
        .set_type(f.type);
}

// What a backup run told.
struct Backup {
    bool ended = false;
    QStringList errors;
    QStringList notices;
};

// Downloads every folder of contacts, calendar items and tasks of the server's account into
// destination through a transfer run, as the front ends start one.
Backup backUp(const localserver::server& server, const std::string& user,
              const std::string& password, const QString& destination) {
    FolderList all;
    FolderList chosen;
    for (const localserver::store_folder& f : server.folders()) {
        all.push_back(folderOf(f));
        if (localserver::pim_class_of_type(f.type))
            chosen.push_back(folderOf(f));
    }
    Backup backup;
    TransferRun run(LoginCredentials{server.base_url(), user, password, "4711000000000042"}, chosen,
                    destination, true);
    run.setAccountFolders(all);
    QObject::connect(&run, &TransferRun::folderNotice,
                     [&](int, const QString& text) { backup.notices << text; });
    QObject::connect(&run, &TransferRun::folderWarning,
                     [&](int, const QString& text) { backup.notices << text; });
    QObject::connect(
        &run, &TransferRun::folderEnded, [&](int index, const Error& error, const QString& text) {
            if (error.failed())
                backup.errors << QString::fromStdString(chosen[std::size_t(index)].display_name) +
                                     QStringLiteral(": ") + text;
        });
    QObject::connect(&run, &TransferRun::runEnded, [&]() { backup.ended = true; });
    run.start();
    QElapsedTimer clock;
    clock.start();
    while (!backup.ended && clock.elapsed() < 120000)
        QTest::qWait(10);
    return backup;
}

// A Python with icalendar, vobject and dateutil, or "" (looked for once).
QString findPython() {
    for (const QString& candidate :
         {QStringLiteral("/usr/bin/python3"), QStringLiteral("python3")}) {
        if (QStandardPaths::findExecutable(candidate).isEmpty() && !QFile::exists(candidate))
            continue;
        QProcess probe;
        probe.start(candidate,
                    {QStringLiteral("-c"), QStringLiteral("import icalendar, vobject, dateutil")});
        if (probe.waitForFinished(60000) && probe.exitStatus() == QProcess::NormalExit &&
            probe.exitCode() == 0)
            return candidate;
    }
    return {};
}

QString python() {
    static const QString found = findPython();
    return found;
}

// What testing/engine_read_vdir.py read below destination.
QJsonObject readWithPython(const QString& destination, QString& failure) {
    QProcess reader;
    reader.start(python(),
                 {qEnvironmentVariable("QUILLMERE_SOURCE_DIR") +
                      QStringLiteral("/testing/engine_read_vdir.py"),
                  destination, QStringLiteral("2026-01-01"), QStringLiteral("2027-01-01")});
    if (!reader.waitForFinished(120000) || reader.exitCode() != 0) {
        failure = QString::fromUtf8(reader.readAllStandardError());
        return {};
    }
    return QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
}

// Runs a program in a home folder of its own, in the time zone tz; false when it did not end
// well, with what it said in output.
bool runIn(const QString& home, const QString& tz, const QString& program,
           const QStringList& arguments, QByteArray& output) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("TZ"), tz);
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    const bool ended = process.waitForFinished(120000);
    output = process.readAllStandardOutput();
    if (!ended || process.exitCode() != 0) {
        output += "\n" + process.readAllStandardError();
        return false;
    }
    return true;
}

void writeText(const QString& path, const QString& text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
}

QStringList lines(const QByteArray& text) {
    return QString::fromUtf8(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The distinct lines, sorted.
QStringList distinct(QStringList list) {
    list.sort();
    list.removeDuplicates();
    return list;
}

// A TIME_ZONE_INFORMATION record in base64 whose changes of clocks fall in month 13: a zone
// no reader can make anything of.
QByteArray unknownZone() {
    QByteArray record(172, '\0');
    record[0] = char(0xC4); // bias -60
    record[1] = record[2] = record[3] = char(0xFF);
    record[68 + 2] = 13; // standard date: month 13
    record[152 + 2] = 3;
    return record.toBase64();
}

} // namespace

class TestVdirReaders : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void everyItemServedIsAFileBothReadersTake();
    void occurrencesAreWhereTheServedItemsPutThem_data();
    void occurrencesAreWhereTheServedItemsPutThem();
    void khalListsExactlyTheEventsServed_data();
    void khalListsExactlyTheEventsServed();
    void khardListsExactlyTheContactsServed();
    void manyGeneratedItemsAreReadWithoutAFault();
    void itemsWithFieldsThatDoNotParseAreKeptAndReported_data();
    void itemsWithFieldsThatDoNotParseAreKeptAndReported();

private:
    QTemporaryDir sampleRoot;
    QTemporaryDir hostileRoot;
    QTemporaryDir sampleCopy;
    QTemporaryDir hostileCopy;
    std::unique_ptr<localserver::server> sample;
    std::unique_ptr<localserver::server> hostile;
    std::vector<PimFolder> sampleFolders;
    Backup sampleBackup;
    Backup hostileBackup;
    QJsonObject sampleRead;
    QJsonObject hostileRead;
    QString readFailure;
};

void TestVdirReaders::initTestCase() {
    QVERIFY(sampleRoot.isValid() && hostileRoot.isValid());
    QVERIFY(sampleCopy.isValid() && hostileCopy.isValid());

    const std::string sampleDir = sampleRoot.path().toStdString() + "/account";
    localserver::write_sample_account(sampleDir, testsupport::small_sample());
    localserver::options o;
    o.user = localserver::sample_user;
    o.password = localserver::sample_password;
    o.mail_directory = sampleDir;
    o.keep_alive_timeout_s = 1;
    o.record_requests = false;
    sample.reset(new localserver::server(o));
    sample->start();
    sampleFolders = pimFolders(*sample, QString::fromStdString(sampleDir));
    QCOMPARE(sampleFolders.size(), std::size_t(4));

    // The hostile account: a folder of contacts and a calendar, each with a good item beside
    // items with a field that does not parse.
    const QString h = hostileRoot.path();
    writeText(h + QStringLiteral("/folders.txt"),
              QStringLiteral("1\t0\t9\tcontacts\tContacts\n2\t0\t8\tcalendar\tCalendar\n"));
    const QString head = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                        "<ApplicationData>\n");
    const QString tail = QStringLiteral("</ApplicationData>\n");
    writeText(h + QStringLiteral("/contacts/good.xml"),
              head +
                  "<FileAs>Good, Gail</FileAs><FirstName>Gail</FirstName>"
                  "<LastName>Good</LastName><Email1Address>gail@example.org</Email1Address>" +
                  tail);
    writeText(h + QStringLiteral("/contacts/bad-birthday.xml"),
              head +
                  "<FileAs>Bent, Bea</FileAs><FirstName>Bea</FirstName>"
                  "<LastName>Bent</LastName><Birthday>the fifth of May</Birthday>" +
                  tail);
    const QString event = QStringLiteral("<Subject>%1</Subject><UID>%2@example.org</UID>"
                                         "<DtStamp>20260101T120000Z</DtStamp>");
    writeText(h + QStringLiteral("/calendar/good.xml"),
              head + event.arg("Good one", "good") +
                  "<StartTime>20260310T080000Z</StartTime><EndTime>20260310T090000Z</EndTime>" +
                  tail);
    writeText(h + QStringLiteral("/calendar/bad-date.xml"),
              head + event.arg("Bad end", "bad-date") +
                  "<StartTime>20260311T080000Z</StartTime><EndTime>2026-13-45T99:00</EndTime>" +
                  tail);
    writeText(h + QStringLiteral("/calendar/bad-zone.xml"),
              head + "<TimeZone>" + QString::fromLatin1(unknownZone()) + "</TimeZone>" +
                  event.arg("Unknown zone", "bad-zone") +
                  "<StartTime>20260312T080000Z</StartTime><EndTime>20260312T090000Z</EndTime>" +
                  tail);
    writeText(h + QStringLiteral("/calendar/bad-recurrence.xml"),
              head + event.arg("Odd rule", "bad-recurrence") +
                  "<StartTime>20260313T080000Z</StartTime><EndTime>20260313T090000Z</EndTime>"
                  "<Recurrence><Type>4</Type><Interval>1</Interval></Recurrence>" +
                  tail);
    localserver::options ho = o;
    ho.mail_directory = h.toStdString();
    hostile.reset(new localserver::server(ho));
    hostile->start();

    sampleBackup =
        backUp(*sample, localserver::sample_user, localserver::sample_password, sampleCopy.path());
    QVERIFY(sampleBackup.ended);
    QVERIFY2(sampleBackup.errors.isEmpty(), qPrintable(sampleBackup.errors.join('\n')));
    hostileBackup = backUp(*hostile, localserver::sample_user, localserver::sample_password,
                           hostileCopy.path());
    QVERIFY(hostileBackup.ended);
    QVERIFY2(hostileBackup.errors.isEmpty(), qPrintable(hostileBackup.errors.join('\n')));
    // To look at the files: QUILLMERE_VDIR_FILES=<folder> keeps the sample's backup there.
    if (qEnvironmentVariableIsSet("QUILLMERE_VDIR_FILES")) {
        QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), sampleCopy.path(),
                                                 qEnvironmentVariable("QUILLMERE_VDIR_FILES")});
    }

    if (!python().isEmpty()) {
        sampleRead = readWithPython(sampleCopy.path(), readFailure);
        QVERIFY2(!sampleRead.isEmpty(), qPrintable(readFailure));
        hostileRead = readWithPython(hostileCopy.path(), readFailure);
        QVERIFY2(!hostileRead.isEmpty(), qPrintable(readFailure));
    }
}

void TestVdirReaders::cleanupTestCase() {
    sample.reset();
    hostile.reset();
}

// Each served item is one file of its folder's vdir, each folder has its import file at the top,
// and both readers take every file without an error.
void TestVdirReaders::everyItemServedIsAFileBothReadersTake() {
    if (python().isEmpty())
        QSKIP("Python 3 with icalendar, vobject and dateutil is missing (python3-icalendar, "
              "python3-vobject)");
    QStringList expectedFiles;
    std::set<QString> seen;
    for (const PimFolder& f : sampleFolders) {
        const QString extension =
            *localserver::pim_class_of_type(f.served.type) == localserver::pim_class::contacts
                ? QStringLiteral(".vcf")
                : QStringLiteral(".ics");
        const QDir vdir(sampleCopy.filePath(f.vdir));
        const QStringList written =
            vdir.entryList({QLatin1Char('*') + extension}, QDir::Files, QDir::Name);
        QCOMPARE(written.size(), f.items.size());
        for (const QString& name : written) {
            const QString path = f.vdir + QLatin1Char('/') + name;
            const QJsonObject read = sampleRead.value(path).toObject();
            QVERIFY2(!read.isEmpty(), qPrintable(path));
            QVERIFY2(!read.contains(QLatin1String("error")),
                     qPrintable(path + ": " + read.value(QLatin1String("error")).toString()));
            QCOMPARE(read.value(QLatin1String("vobject")).toString(), QStringLiteral("ok"));
            if (extension == QLatin1String(".ics"))
                QCOMPARE(read.value(QLatin1String("icalendar")).toString(), QStringLiteral("ok"));
            // Exactly one item a file.
            QCOMPARE(read.value(QLatin1String("uids")).toArray().size(), 1);
            seen.insert(path);
        }
        // The folder's import file: every item of the vdir in one file.
        const QString import =
            QString(f.vdir).replace(QLatin1Char('/'), QStringLiteral(" - ")) + extension;
        const QJsonObject read = sampleRead.value(import).toObject();
        QVERIFY2(!read.isEmpty(), qPrintable(QStringLiteral("no import file ") + import));
        QVERIFY2(!read.contains(QLatin1String("error")),
                 qPrintable(import + ": " + read.value(QLatin1String("error")).toString()));
        QCOMPARE(read.value(QLatin1String("uids")).toArray().size(), f.items.size());
        // Each zone once in a combined calendar.
        const QJsonArray tzids = read.value(QLatin1String("tzids")).toArray();
        std::set<QString> zones;
        for (const QJsonValue& z : tzids)
            zones.insert(z.toString());
        QCOMPARE(std::size_t(tzids.size()), zones.size());
        seen.insert(import);
    }
    // The photo comes back as the very picture served.
    const QJsonArray cards =
        sampleRead.value(QStringLiteral("Contacts.vcf")).toObject().value("cards").toArray();
    QStringList photos;
    for (const QJsonValue& card : cards)
        for (const QJsonValue& photo : card.toObject().value(QLatin1String("PHOTO")).toArray())
            photos << photo.toString();
    const std::string jpeg = localserver::sample_photo_jpeg();
    QCOMPARE(photos, QStringList{QStringLiteral("data:image/jpeg;base64,") +
                                 QString::fromLatin1(
                                     QByteArray(jpeg.data(), qsizetype(jpeg.size())).toBase64())});
    // Nothing else anywhere: no leftovers the readers would take for items.
    QStringList others;
    for (auto it = sampleRead.begin(); it != sampleRead.end(); ++it)
        if (!seen.count(it.key()))
            others << it.key();
    QVERIFY2(others.isEmpty(), qPrintable(others.join('\n')));
}

// Occurrences in UTC between 2026-01-01 and 2027-01-01 as icalendar and dateutil read them,
// by summary: the weekly meeting (Thursdays 09:00 Pacific time until 2 April, the one of
// 22 January moved to Friday 10:00, the first after the change of clocks cancelled), the
// recurring task (Mondays from 5 January, so every Monday of the year), the others once.
void TestVdirReaders::occurrencesAreWhereTheServedItemsPutThem_data() {
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QStringList>("expected"); // "start end [summary if not the item's]"

    QStringList weekly;
    for (const char* day : {"01-08", "01-15", "01-29", "02-05", "02-12", "02-19", "02-26", "03-05"})
        weekly << QStringLiteral("2026-%1T17:00:00Z 2026-%1T18:00:00Z").arg(QLatin1String(day));
    weekly.insert(2, QStringLiteral("2026-01-23T18:00:00Z 2026-01-23T19:00:00Z "
                                    "Design review (moved to Friday)"));
    for (const char* day : {"03-19", "03-26", "04-02"})
        weekly << QStringLiteral("2026-%1T16:00:00Z 2026-%1T17:00:00Z").arg(QLatin1String(day));
    QTest::newRow("weekly meeting") << "Design review" << weekly;

    QStringList mondays;
    const QDate first(2026, 1, 5);
    for (QDate d = first; d.year() == 2026; d = d.addDays(7))
        mondays << d.toString(Qt::ISODate) + QLatin1Char(' ') + d.toString(Qt::ISODate);
    QTest::newRow("recurring task") << "Water the plants" << mondays;

    QTest::newRow("all day over two days")
        << "Team offsite in Berlin" << QStringList{"2026-02-19 2026-02-21"};
    QTest::newRow("appointment") << "Dentist"
                                 << QStringList{"2026-01-27T07:30:00Z 2026-01-27T08:15:00Z"};
    QTest::newRow("every year") << "New Year's Day" << QStringList{"2026-01-01 2026-01-02"};
    QTest::newRow("task") << "Renew passport" << QStringList{"2026-03-31 -"};
}

void TestVdirReaders::occurrencesAreWhereTheServedItemsPutThem() {
    QFETCH(QString, summary);
    QFETCH(QStringList, expected);
    if (python().isEmpty())
        QSKIP("Python 3 with icalendar, vobject and dateutil is missing");

    // The same in the vdir files and, apart, in the import files (one file a folder, each zone
    // once).
    for (const bool importFiles : {false, true}) {
        QStringList read;
        for (auto it = sampleRead.begin(); it != sampleRead.end(); ++it) {
            if (it.key().contains(QLatin1Char('/')) == importFiles)
                continue;
            const QJsonArray instances =
                it.value().toObject().value(QLatin1String("instances")).toArray();
            // vobject's own expansion of a recurring item's rule counts as many (the moved
            // occurrence at its first place, the cancelled one left out).
            if (!importFiles && expected.size() > 1 && !instances.isEmpty() &&
                instances.first().toArray().at(2).toString().startsWith(summary))
                QCOMPARE(it.value().toObject().value(QLatin1String("vobject_occurrences")).toInt(),
                         int(expected.size()));
            for (const QJsonValue& v : instances) {
                const QJsonArray i = v.toArray();
                const QString title = i.at(2).toString();
                if (!title.startsWith(summary))
                    continue;
                QString line = i.at(0).toString() + QLatin1Char(' ') +
                               (i.at(1).isNull() ? QStringLiteral("-") : i.at(1).toString());
                if (title != summary)
                    line += QLatin1Char(' ') + title;
                read << line;
            }
        }
        read.sort();
        QCOMPARE(read, expected);
    }
}

// khal with its own database in a temporary home, the backup's calendars its calendars, in
// two zones other than the organisers': every event served between 1 January and 30 April,
// each occurrence at its time there, and nothing else.
void TestVdirReaders::khalListsExactlyTheEventsServed_data() {
    QTest::addColumn<QString>("tz");
    QTest::addColumn<QStringList>("expected");

    const QStringList allDay{"2026-01-01 2026-01-01 New Year's Day",
                             "2026-02-19 2026-02-20 Team offsite in Berlin"};
    // New York keeps the same daylight time as the Pacific coast: always three hours later.
    QStringList newYork = allDay;
    newYork << "2026-01-27 02:30 2026-01-27 03:15 Dentist"
            << "2026-01-23 13:00 2026-01-23 14:00 Design review (moved to Friday)";
    for (const char* day : {"01-08", "01-15", "01-29", "02-05", "02-12", "02-19", "02-26", "03-05",
                            "03-19", "03-26", "04-02"})
        newYork
            << QStringLiteral("2026-%1 12:00 2026-%1 13:00 Design review").arg(QLatin1String(day));
    QTest::newRow("New York") << "America/New_York" << distinct(newYork);

    // Tokyo has no daylight time: the next day at 02:00, then at 01:00 from 8 March.
    QStringList tokyo = allDay;
    tokyo << "2026-01-27 16:30 2026-01-27 17:15 Dentist"
          << "2026-01-24 03:00 2026-01-24 04:00 Design review (moved to Friday)";
    for (const char* day : {"01-09", "01-16", "01-30", "02-06", "02-13", "02-20", "02-27", "03-06"})
        tokyo
            << QStringLiteral("2026-%1 02:00 2026-%1 03:00 Design review").arg(QLatin1String(day));
    for (const char* day : {"03-20", "03-27", "04-03"})
        tokyo
            << QStringLiteral("2026-%1 01:00 2026-%1 02:00 Design review").arg(QLatin1String(day));
    QTest::newRow("Tokyo") << "Asia/Tokyo" << distinct(tokyo);
}

void TestVdirReaders::khalListsExactlyTheEventsServed() {
    QFETCH(QString, tz);
    QFETCH(QStringList, expected);
    const QString khal = QStandardPaths::findExecutable(QStringLiteral("khal"));
    if (khal.isEmpty())
        QSKIP("khal is missing (the Debian package khal)");
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QString calendars;
    for (const PimFolder& f : sampleFolders)
        if (*localserver::pim_class_of_type(f.served.type) == localserver::pim_class::calendar)
            calendars += QStringLiteral("[[%1]]\npath = %2\ntype = calendar\n")
                             .arg(QString(f.vdir).replace(QLatin1Char('/'), QLatin1Char('-')),
                                  sampleCopy.filePath(f.vdir));
    const QString config = home.filePath(QStringLiteral(".config/khal/config"));
    writeText(config, QStringLiteral("[calendars]\n") + calendars +
                          QStringLiteral("[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\n"
                                         "longdateformat = %Y-%m-%d\n"
                                         "datetimeformat = %Y-%m-%d %H:%M\n"
                                         "longdatetimeformat = %Y-%m-%d %H:%M\n"
                                         "local_timezone = ") +
                          tz + QStringLiteral("\ndefault_timezone = ") + tz +
                          QStringLiteral("\n[sqlite]\npath = ") + home.filePath("khal.db") + "\n");
    QByteArray listed;
    QVERIFY2(
        runIn(home.path(), tz, khal,
              {QStringLiteral("-c"), config, QStringLiteral("list"), QStringLiteral("--format"),
               QStringLiteral("{start} {end} {title}"), QStringLiteral("--day-format"), QString(),
               QStringLiteral("2026-01-01"), QStringLiteral("2026-04-30")},
              listed),
        listed.constData());
    QCOMPARE(distinct(lines(listed)), expected);
}

// khard with the backup's contacts folder as its address book: the four contacts served, and
// of the one with every field its addresses, telephones and photo.
void TestVdirReaders::khardListsExactlyTheContactsServed() {
    const QString khard = QStandardPaths::findExecutable(QStringLiteral("khard"));
    if (khard.isEmpty())
        QSKIP("khard is missing (the Debian package khard)");
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString config = home.filePath(QStringLiteral(".config/khard/khard.conf"));
    writeText(config, QStringLiteral("[addressbooks]\n[[contacts]]\npath = ") +
                          sampleCopy.filePath(QStringLiteral("Contacts")) +
                          QStringLiteral("\n[general]\neditor = /bin/true\n"
                                         "merge_editor = /bin/true\ndefault_action = list\n"
                                         "[contact table]\ndisplay = formatted_name\n"
                                         "show_uids = no\n"
                                         "[vcard]\nskip_unparsable = no\n"));
    for (const QString& tz : {QStringLiteral("America/New_York"), QStringLiteral("Asia/Tokyo")}) {
        QByteArray listed;
        QVERIFY2(runIn(home.path(), tz, khard,
                       {QStringLiteral("-c"), config, QStringLiteral("list"),
                        QStringLiteral("--parsable")},
                       listed),
                 listed.constData());
        QStringList names;
        for (const QString& line : lines(listed))
            names << line.section(QLatin1Char('\t'), 1, 1);
        names.sort();
        const QStringList expected{QStringLiteral("Lindqvist, Greta"),
                                   QStringLiteral("Rossi Plumbing"), QStringLiteral("Varga, Ines"),
                                   QString::fromUtf8("佐藤 裕")};
        QStringList sortedExpected = expected;
        sortedExpected.sort();
        QCOMPARE(names, sortedExpected);

        QByteArray shown;
        QVERIFY2(
            runIn(home.path(), tz, khard,
                  {QStringLiteral("-c"), config, QStringLiteral("show"), QStringLiteral("--format"),
                   QStringLiteral("yaml"), QStringLiteral("Lindqvist")},
                  shown),
            shown.constData());
        const QString text = QString::fromUtf8(shown);
        for (const char* wanted :
             {"greta.lindqvist@example.org", "greta@lindqvist.example.net",
              "g.lindqvist@example.com", "+46 70 555 01 23", "+46 8 555 010 00", "+46 8 555 020 00",
              "Kungsgatan 12", "Uppsala", "Visby", "Nordljus Konsult AB", "Head of Research",
              "1984-03-21"})
            QVERIFY2(text.contains(QString::fromUtf8(wanted)),
                     qPrintable(QStringLiteral("khard does not show ") + QString::fromUtf8(wanted) +
                                QStringLiteral(":\n") + text));
    }
}

// The generated items the benchmarks download, a few hundred of them: every one a file both
// readers take, each with its own UID, none reported, and khal lists every event.
void TestVdirReaders::manyGeneratedItemsAreReadWithoutAFault() {
    if (python().isEmpty())
        QSKIP("Python 3 with icalendar, vobject and dateutil is missing");
    const int count = 150;
    QTemporaryDir root;
    QTemporaryDir copy;
    QVERIFY(root.isValid() && copy.isValid());
    writeText(root.filePath(QStringLiteral("folders.txt")),
              QStringLiteral("1\t0\t9\tcontacts\tContacts\n2\t0\t8\tcalendar\tCalendar\n"
                             "3\t0\t7\ttasks\tTasks\n"));
    localserver::write_generated_pim(
        root.path().toStdString(),
        localserver::sample_pim_directories{"contacts", "calendar", "holidays", "tasks"}, count);
    localserver::options o;
    o.user = localserver::sample_user;
    o.password = localserver::sample_password;
    o.mail_directory = root.path().toStdString();
    o.keep_alive_timeout_s = 1;
    o.record_requests = false;
    localserver::server server(o);
    server.start();
    const Backup backup =
        backUp(server, localserver::sample_user, localserver::sample_password, copy.path());
    QVERIFY(backup.ended);
    QVERIFY2(backup.errors.isEmpty(), qPrintable(backup.errors.join('\n')));
    QVERIFY2(backup.notices.isEmpty(), qPrintable(backup.notices.join('\n')));

    QString failure;
    const QJsonObject read = readWithPython(copy.path(), failure);
    QVERIFY2(!read.isEmpty(), qPrintable(failure));
    std::map<QString, int> perFolder;
    std::set<QString> uids;
    int recurring = 0;
    for (auto it = read.begin(); it != read.end(); ++it) {
        const QJsonObject r = it.value().toObject();
        QVERIFY2(!r.contains(QLatin1String("error")),
                 qPrintable(it.key() + ": " + r.value(QLatin1String("error")).toString()));
        QCOMPARE(r.value(QLatin1String("vobject")).toString(), QStringLiteral("ok"));
        if (!it.key().contains(QLatin1Char('/')))
            continue; // an import file
        ++perFolder[it.key().section(QLatin1Char('/'), 0, 0)];
        for (const QJsonValue& uid : r.value(QLatin1String("uids")).toArray())
            QVERIFY2(uids.insert(uid.toString()).second, qPrintable(uid.toString()));
        recurring += r.value(QLatin1String("instances")).toArray().size() > 1 ? 1 : 0;
    }
    QCOMPARE(perFolder[QStringLiteral("Contacts")], count);
    QCOMPARE(perFolder[QStringLiteral("Calendar")], count);
    QCOMPARE(perFolder[QStringLiteral("Tasks")], 5);
    QVERIFY(recurring > 0);

    const QString khal = QStandardPaths::findExecutable(QStringLiteral("khal"));
    if (khal.isEmpty())
        return;
    QTemporaryDir home;
    const QString config = home.filePath(QStringLiteral(".config/khal/config"));
    writeText(config, QStringLiteral("[calendars]\n[[generated]]\npath = ") +
                          copy.filePath(QStringLiteral("Calendar")) +
                          QStringLiteral("\ntype = calendar\n[locale]\n"
                                         "dateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\n"
                                         "local_timezone = Asia/Tokyo\n"
                                         "default_timezone = Asia/Tokyo\n[sqlite]\npath = ") +
                          home.filePath("khal.db") + "\n");
    QByteArray listed;
    QVERIFY2(
        runIn(home.path(), QStringLiteral("Asia/Tokyo"), khal,
              {QStringLiteral("-c"), config, QStringLiteral("list"), QStringLiteral("--format"),
               QStringLiteral("{uid}"), QStringLiteral("--day-format"), QString(),
               QStringLiteral("2025-12-01"), QStringLiteral("2027-12-31")},
              listed),
        listed.constData());
    QCOMPARE(int(distinct(lines(listed)).size()), count);
}

// Each item with a field that does not parse is a file of its own that both readers take, the
// field kept as an X- property, and the run reports it; the good items beside them are whole.
void TestVdirReaders::itemsWithFieldsThatDoNotParseAreKeptAndReported_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("file");   // the item's file on the server
    QTest::addColumn<QString>("marker"); // what identifies the item's file: its UID or name
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("field"); // what the report names ("": no report)

    const QStringList rows[] = {
        {"birthday that is no date", "Contacts", "bad-birthday.xml", "Bent, Bea",
         "X-ACTIVESYNC-BIRTHDAY", "Birthday"},
        {"end that is no time", "Calendar", "bad-date.xml", "bad-date@example.org",
         "X-ACTIVESYNC-ENDTIME", "EndTime"},
        {"time zone of no known kind", "Calendar", "bad-zone.xml", "bad-zone@example.org",
         "X-ACTIVESYNC-TIMEZONE", "Timezone"},
        {"recurrence no rule can say", "Calendar", "bad-recurrence.xml",
         "bad-recurrence@example.org", "X-ACTIVESYNC-RECURRENCE", "Recurrence"},
        {"good contact", "Contacts", "good.xml", "Good, Gail", "", ""},
        {"good event", "Calendar", "good.xml", "good@example.org", "", ""},
    };
    for (const QStringList& r : rows)
        QTest::newRow(qPrintable(r[0])) << r[1] << r[2] << r[3] << r[4] << r[5];
}

void TestVdirReaders::itemsWithFieldsThatDoNotParseAreKeptAndReported() {
    QFETCH(QString, folder);
    QFETCH(QString, file);
    QFETCH(QString, marker);
    QFETCH(QString, property);
    QFETCH(QString, field);
    if (python().isEmpty())
        QSKIP("Python 3 with icalendar, vobject and dateutil is missing");

    int files = 0;
    for (auto it = hostileRead.begin(); it != hostileRead.end(); ++it) {
        if (!it.key().startsWith(folder + QLatin1Char('/')))
            continue;
        const QJsonObject read = it.value().toObject();
        QVERIFY2(!read.contains(QLatin1String("error")),
                 qPrintable(it.key() + ": " + read.value(QLatin1String("error")).toString()));
        QCOMPARE(read.value(QLatin1String("vobject")).toString(), QStringLiteral("ok"));
        const QString whole = QString::fromUtf8(QJsonDocument(read).toJson());
        if (!whole.contains(marker))
            continue;
        ++files;
        QStringList x;
        for (const QJsonValue& v : read.value(QLatin1String("x")).toArray())
            x << v.toString();
        if (!property.isEmpty())
            QVERIFY2(x.contains(property), qPrintable(x.join(' ')));
        else
            QVERIFY2(std::none_of(x.begin(), x.end(),
                                  [](const QString& p) {
                                      return p == QLatin1String("X-ACTIVESYNC-BIRTHDAY") ||
                                             p == QLatin1String("X-ACTIVESYNC-ENDTIME");
                                  }),
                     qPrintable(x.join(' ')));
    }
    QCOMPARE(files, 1);
    // Reported as a notice naming the item (its server id: folder id, ':', file name) and the
    // field; a good item not at all.
    const QString serverId =
        (folder == QLatin1String("Contacts") ? QStringLiteral("1:") : QStringLiteral("2:")) + file;
    QStringList aboutItem;
    for (const QString& n : hostileBackup.notices)
        if (n.contains(serverId))
            aboutItem << n;
    if (field.isEmpty()) {
        QVERIFY2(aboutItem.isEmpty(), qPrintable(aboutItem.join('\n')));
    } else {
        QCOMPARE(aboutItem.size(), 1);
        QVERIFY2(aboutItem.first().contains(field), qPrintable(aboutItem.first()));
    }
}

int main(int argc, char** argv) {
    return enginetest::runWithClientLibrary<TestVdirReaders>(argc, argv);
}

#include "tst_engine_vdir_readers.moc"
