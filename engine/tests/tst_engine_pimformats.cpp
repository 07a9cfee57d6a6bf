// SPDX-License-Identifier: GPL-3.0-or-later
// Contacts, calendar items and tasks as ActiveSync sends them, turned into vCard 4.0 and
// iCalendar files, and those files read back by readers of their own: Python's icalendar and
// vobject (engine/tests/pim/readers.py), khard and khal. The items are the fixtures in
// engine/tests/pim/, each the XML of one ApplicationData.

#include "activesynctimezone.h"
#include "icalendarwriter.h"
#include "vcardwriter.h"

#include <boost/property_tree/xml_parser.hpp>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace engine;

namespace {

// QUILLMERE_SOURCE_DIR must name the source tree. When it is unset, the variable reads as an empty
// string and the path starts at the root of the file system, so reading the first fixture throws.
QString pimFolder() {
    return qEnvironmentVariable("QUILLMERE_SOURCE_DIR") + QStringLiteral("/engine/tests/pim/");
}

// Every fixture, by kind: its file name says which converter it is for.
const QStringList fixtures = {QStringLiteral("contact-full"),
                              QStringLiteral("contact-wbxml-names"),
                              QStringLiteral("contact-bad"),
                              QStringLiteral("event-weekly-berlin"),
                              QStringLiteral("event-monthly-pacific"),
                              QStringLiteral("event-allday"),
                              QStringLiteral("event-bad"),
                              QStringLiteral("task-recurring"),
                              QStringLiteral("task-completed")};

// Throws when the file is missing, is not well-formed XML or has no ApplicationData at its root.
// No test catches this on purpose: a fixture that cannot be read is a fault of the setup, not a
// case to check.
boost::property_tree::ptree applicationData(const QString& name) {
    boost::property_tree::ptree document;
    // Test input only: the program reads no XML from the network this way.
    boost::property_tree::read_xml((pimFolder() + name + QStringLiteral(".xml")).toStdString(),
                                   document);
    // Returned by value, so the subtree is copied out before the document it belongs to goes away.
    return document.get_child("ApplicationData");
}

// What one fixture turns into. The text is the raw output with its folds and CRLF, and the
// problems are what the converter appended while it went on with the rest of the item.
struct Converted {
    std::string text;
    std::vector<std::string> problems;
    // Where it goes in the vdir: "contacts/<id>.vcf", "calendar/<id>.ics", "tasks/<id>.ics".
    QString path;
};

// The start of the fixture's name picks the converter, and whatever is neither contact nor event
// is taken as a task. A new fixture therefore needs a fitting name as well as an entry in the list
// above.
Converted convert(const QString& name) {
    const boost::property_tree::ptree data = applicationData(name);
    // The name doubles as the item's id, which is where the expected lines UID:contact-full and
    // UID:event-allday come from.
    const std::string id = name.toStdString();
    Converted out;
    if (name.startsWith(QLatin1String("contact"))) {
        out.text = contactToVCard(data, id, out.problems);
        out.path = QStringLiteral("contacts/") + name + QStringLiteral(".vcf");
    } else if (name.startsWith(QLatin1String("event"))) {
        out.text = eventToICalendar(data, id, out.problems);
        out.path = QStringLiteral("calendar/") + name + QStringLiteral(".ics");
    } else {
        out.text = taskToICalendar(data, id, out.problems);
        out.path = QStringLiteral("tasks/") + name + QStringLiteral(".ics");
    }
    return out;
}

// The logical lines: physical lines joined where the next one starts with a space.
QStringList unfolded(const std::string& text) {
    QStringList lines;
    // The size is passed along, so a NUL byte inside the text does not cut it short here.
    const QString all = QString::fromUtf8(text.data(), qsizetype(text.size()));
    // "NOTE:ab", CRLF, " cd", CRLF splits into "NOTE:ab", " cd" and an empty piece. The second
    // loses its one leading space and joins the first to give "NOTE:abcd"; a further space after
    // that one would belong to the value and stays.
    for (const QString& line : all.split(QStringLiteral("\r\n"))) {
        if (line.startsWith(QLatin1Char(' ')) && !lines.isEmpty())
            lines.last() += line.mid(1);
        else
            lines << line;
    }
    // The CRLF that ends the last line leaves an empty piece behind it, which is no line of the
    // file.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The rules of the content lines: CRLF after every line and nowhere else, at most 75 octets a
// line, each line whole UTF-8 (no fold inside a character), BEGIN and END nested, no property
// after a component it holds.
void checkForm(const std::string& text) {
    // A failed QVERIFY records the failure and returns from this function, not from the test that
    // called it. This check comes first because the loop below relies on a CRLF at the end to find
    // the end of the last line.
    QVERIFY(text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0);
    std::size_t start = 0;
    // Names of the components begun and not yet ended, the innermost last.
    QStringList open;
    // True when the line before was an END, which is the one place where a property may not
    // follow.
    bool afterComponent = false;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        QVERIFY(end != std::string::npos);
        const std::string line = text.substr(start, end - start);
        // The size counts bytes, not characters, and includes the space that starts a continuation
        // line: "ä" takes two of the 75.
        QVERIFY2(line.size() <= 75, line.c_str());
        // The text is cut at CRLF pairs, so a CR or LF standing alone is still inside the line and
        // shows up here.
        QVERIFY2(line.find('\r') == std::string::npos && line.find('\n') == std::string::npos,
                 line.c_str());
        // A new decoder for each line carries no state over. When a fold cuts a character in two,
        // its second half starts the next line's content without a first byte, and that counts as
        // an error.
        QStringDecoder decoder(QStringDecoder::Utf8);
        // Decoding happens as the result is turned into a QString, so the error flag can be asked
        // for only after this line.
        const QString decoded = decoder(QByteArray::fromStdString(line));
        QVERIFY2(!decoder.hasError(), line.c_str());
        // CR and LF have been ruled out above; this also rules out the other control characters
        // below 0x20, with the tab as the one exception.
        for (const QChar c : decoded)
            QVERIFY2(c.unicode() >= 0x20 || c == QLatin1Char('\t'), line.c_str());
        // A component's properties come before the components inside it.
        const bool component = line.rfind("BEGIN:", 0) == 0 || line.rfind("END:", 0) == 0;
        // After an END, the next line has to be another BEGIN or END. Two VEVENTs in a row are
        // fine, while a property of the VCALENDAR after the first VEVENT fails.
        QVERIFY2(component || !afterComponent, line.c_str());
        // Set anew for each line, so a BEGIN clears it and the properties of the component just
        // begun are allowed again.
        afterComponent = line.rfind("END:", 0) == 0;
        if (line.rfind("BEGIN:", 0) == 0)
            open << QString::fromStdString(line.substr(6));
        if (line.rfind("END:", 0) == 0) {
            // An END has to name the component begun last: BEGIN:VCALENDAR, BEGIN:VEVENT,
            // END:VCALENDAR fails at the third line. The test for an empty list guards last()
            // against an END without any BEGIN.
            QVERIFY2(!open.isEmpty() && open.last() == QString::fromStdString(line.substr(4)),
                     line.c_str());
            open.removeLast();
        }
        // Steps over the two bytes of the CRLF. After the last line this equals the size of the
        // text and ends the loop.
        start = end + 2;
    }
    // Whatever is left here was begun and never ended.
    QVERIFY(open.isEmpty());
}

// Joins the problems for the message of a failed check; no test compares this text.
QString problemText(const std::vector<std::string>& problems) {
    QStringList texts;
    for (const std::string& p : problems)
        texts << QString::fromStdString(p);
    return texts.join(QStringLiteral(" | "));
}

// A Python that has icalendar, vobject and dateutil, or "".
QString python() {
    // The system's own interpreter is tried first, since distribution packages such as
    // python3-icalendar install for that one. The python3 found through PATH may be another, for
    // example one in a virtual environment without them.
    for (const QString& candidate :
         {QStringLiteral("/usr/bin/python3"), QStringLiteral("python3")}) {
        const QString program = QStandardPaths::findExecutable(candidate);
        // A candidate is passed over when it is neither an executable that can be found nor an
        // existing file.
        if (program.isEmpty() && !QFile::exists(candidate))
            continue;
        QProcess probe;
        // One import of all three modules: if a single one is missing, Python exits with an error
        // and the candidate is refused.
        probe.start(candidate,
                    {QStringLiteral("-c"), QStringLiteral("import icalendar, vobject, dateutil")});
        // waitForFinished is false both when the program did not start and when it took over 60
        // seconds; either way the next candidate gets its turn. The exit status is asked first
        // because the exit code means something only after a normal exit.
        if (probe.waitForFinished(60000) && probe.exitStatus() == QProcess::NormalExit &&
            probe.exitCode() == 0)
            return candidate;
    }
    // The empty string is what readers() looks for in order to skip.
    return {};
}

// Every fixture converted and written into a vdir in folder.
void writeVdir(const QString& folder) {
    // Each call converts the fixtures afresh, so the files do not depend on which tests ran
    // before. A file already there is overwritten, but others in the folder are left alone.
    for (const QString& name : fixtures) {
        const Converted c = convert(name);
        const QString path = folder + QLatin1Char('/') + c.path;
        // Creates contacts/, calendar/ or tasks/ as needed; a folder that already exists is no
        // error for mkpath.
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // On failure this returns from writeVdir with the rest of the files unwritten. The failure
        // is recorded, and the calling test carries on.
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file is opened without text mode, so the CRLF line ends reach the disk as the
        // converter wrote them.
        file.write(c.text.data(), qint64(c.text.size()));
    }
}

// A TIME_ZONE_INFORMATION record: bias, names and the two changes (month, day of week, week,
// hour), in base64.
QByteArray zoneRecord(int bias, const QString& standardName, const QList<int>& standard,
                      int daylightBias, const QList<int>& daylight) {
    // The record has a fixed size of 172 bytes, and whatever is not written below stays zero: the
    // year of both changes, the bias of standard time and the name of daylight time.
    QByteArray record(172, '\0');
    // Two bytes, low byte first, as the record stores its 16-bit fields.
    const auto put16 = [&](int at, int value) {
        record[at] = char(value & 0xFF);
        record[at + 1] = char((value >> 8) & 0xFF);
    };
    // Four bytes, low byte first. The cast to quint32 makes the shift of a negative bias well
    // defined: -60 becomes 0xFFFFFFC4 and is stored as C4 FF FF FF.
    const auto put32 = [&](int at, int value) {
        for (int i = 0; i < 4; ++i)
            record[at + i] = char((quint32(value) >> (8 * i)) & 0xFF);
    };
    // The bias counts minutes to add to local time to get UTC, so zones east of Greenwich have a
    // negative one: -60 for Berlin, 480 for the Pacific coast.
    put32(0, bias);
    // The name field holds 32 UTF-16 units from byte 4. At most 31 are filled, so the last one
    // stays zero and ends the name.
    for (int i = 0; i < standardName.size() && i < 31; ++i)
        put16(4 + 2 * i, standardName.at(i).unicode());
    // Writes one change at its offset. Its first two bytes, the year, stay zero, which makes it a
    // rule for each year rather than a single date: {10, 0, 5, 3} is the last Sunday of October at
    // 03:00, since week 5 stands for the last one.
    const auto change = [&](int at, const QList<int>& c) {
        // No change leaves the month at zero, which in this record says that the zone has no
        // daylight time.
        if (c.isEmpty())
            return;
        put16(at + 2, c[0]); // month
        put16(at + 4, c[1]); // day of week
        put16(at + 6, c[2]); // week of the month
        put16(at + 8, c[3]); // hour
    };
    // The record puts the change to standard time before the one to daylight time, and the
    // parameters follow that order: the autumn rule comes first for a northern zone.
    change(68, standard);
    change(152, daylight);
    // Added to the bias during daylight time: Berlin's -60 and -60 make -120, which is 120 minutes
    // east.
    put32(168, daylightBias);
    return record.toBase64();
}

// The text has to end in "Z". Without it, Qt would take the time as local to the machine running
// the test, and the result would change with its time zone.
std::int64_t utcSeconds(const char* text) {
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toSecsSinceEpoch();
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot whose name ends in
// _data supplies the rows for the one without. The converters are checked first on their text
// alone, then through other programs; those later tests skip when the program they need is not
// installed.
class TestPimFormats : public QObject {
    Q_OBJECT

private slots:
    void converts_data();
    void converts();
    void readers_data();
    void readers();
    void timeZones_data();
    void timeZones();
    void khardShowsContact();
    void khalListsEvents();

private:
    QJsonObject readBack();
    // Results by fixture name, kept across the rows of readers(), which all run on the same
    // object. Empty means not read yet, or that the last attempt failed.
    QJsonObject readBack_;
};

// Each fixture: the lines its file must hold (unfolded; "*" at the end: a line that starts so)
// and the fields its problems must name (none for a good item).
void TestPimFormats::converts_data() {
    // The column names and types have to agree with the QFETCH lines in converts().
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("problems");

    // Two backslashes in the source are one in the file, so the name is expected as "Novák\, Jana"
    // with its comma escaped. The order of this list does not matter to converts(), and a line the
    // file has beyond the list does not fail the test.
    QTest::newRow("contact with every field")
        << "contact-full"
        << QStringList{"BEGIN:VCARD",
                       "VERSION:4.0",
                       "UID:contact-full",
                       "FN:Novák\\, Jana",
                       "N:Novák;Jana;Marie;Dr.;PhD",
                       "NICKNAME:Janička",
                       "X-PHONETIC-FIRST-NAME:ヤナ",
                       "X-PHONETIC-LAST-NAME:ノヴァーク",
                       "ORG:Example GmbH;Sales",
                       "X-PHONETIC-ORG:イグザンプル",
                       "TITLE:Head of Sales",
                       "EMAIL;PREF=1:jana.novak@example.com",
                       "EMAIL:jana@home.example",
                       "EMAIL:jn@example.org",
                       "TEL;TYPE=cell:+49 171 5550003",
                       "TEL;TYPE=\"home,voice\":+49 30 5550001",
                       "TEL;TYPE=\"home,voice\":+49 30 5550002",
                       "TEL;TYPE=\"home,fax\":+49 30 5550009",
                       "TEL;TYPE=\"work,voice\":+49 30 1234-0",
                       "TEL;TYPE=\"work,voice\":+49 30 1234-2",
                       "TEL;TYPE=\"work,fax\":+49 30 1234-9",
                       "TEL;TYPE=\"work,main-number\":+49 30 1234-1",
                       "TEL;TYPE=\"voice,x-assistant\":+49 30 1234-99",
                       "TEL;TYPE=\"voice,x-car\":+49 170 5550001",
                       "TEL;TYPE=\"voice,x-radio\":+49 30 5550011",
                       "TEL;TYPE=pager:+49 30 5550010",
                       "TEL;TYPE=\"text,x-mms\":+49 171 5550004",
                       "ADR;TYPE=home:;;Lindenstraße "
                       "5\\nHinterhaus;Potsdam;Brandenburg;14467;Germany",
                       "ADR;TYPE=work:;;Invalidenstraße 1;Berlin;Berlin;10115;Germany",
                       "ADR;TYPE=x-other:;;Národní 1;Prague;;110 00;Czechia",
                       "BDAY:19800512",
                       "ANNIVERSARY:20100619",
                       "URL:https://example.com/~jana",
                       "IMPP:sip:jana.novak@example.com",
                       "IMPP:im:jana@jabber.example",
                       "IMPP:xmpp:jn@im.example",
                       "RELATED;TYPE=spouse;VALUE=text:Tomáš Novák",
                       "RELATED;TYPE=child;VALUE=text:Anna",
                       "RELATED;TYPE=child;VALUE=text:Ben",
                       "X-ASSISTANT:Paul Assistant",
                       "X-MANAGER:Max Manager",
                       "CATEGORIES:Business,Fair\\, 2026",
                       "NOTE:Met at the fair.\\nLikes tea\\; not coffee.",
                       "PHOTO:data:image/jpeg;base64,/9j/4AAQSkZJRgABAQAAAQABAAAAAQIDBAUG*",
                       "X-ACTIVESYNC-OFFICELOCATION:Building 2\\, Room 301",
                       "X-ACTIVESYNC-ALIAS:jnovak",
                       "X-ACTIVESYNC-WEIGHTEDRANK:12",
                       "X-ACTIVESYNC-CUSTOMERID:C-4711",
                       "X-ACTIVESYNC-GOVERNMENTID:X123",
                       "X-ACTIVESYNC-ACCOUNTNAME:ACME-77",
                       "END:VCARD"}
        << QStringList{};
    // Checks the escaping in one value: backslash, comma and semicolon get a backslash before
    // them, the colon does not. BDAY:--0301 is the vCard form for 1 March without a year. The note
    // is compared by its start here and in full by the "folded note" row of readers().
    QTest::newRow("contact named by the converter's tables, long note")
        << "contact-wbxml-names"
        << QStringList{"FN:Zoë Ångström",
                       "N:Ångström;Zoë;;;",
                       "TEL;TYPE=\"voice,x-assistant\":+46 8 555 0100",
                       "ADR;TYPE=work:;;Drottninggatan 1;Stockholm;;;Sweden",
                       "BDAY:--0301",
                       "NOTE:Back\\\\slash\\, comma\\; semicolon: colon. Ελληνικά*"}
        << QStringList{};
    // A value that cannot be parsed is not dropped: it is kept as it came under an X-ACTIVESYNC-
    // name, and a problem names its field. The good fields beside it are still converted.
    QTest::newRow("contact with fields that do not parse")
        << "contact-bad"
        << QStringList{"FN:Broken Fields", "EMAIL;PREF=1:broken@example.com",
                       "X-ACTIVESYNC-BIRTHDAY:the fifth of May",
                       "X-ACTIVESYNC-PICTURE:not base64 at all!"}
        << QStringList{"Birthday", "Picture"};

    // One string for the TZID of the VTIMEZONE and for each TZID parameter, because a reader finds
    // the zone by comparing the two. Its "ä" also puts a two-byte character into these lines.
    const QString berlin = QStringLiteral("Mitteleuropäische Zeit");
    // COUNT=6 includes the occurrence that was moved and the one that was cancelled: 10, 17, 24
    // and 31 March, 7 and 14 April. EXDATE takes out 7 April. RECURRENCE-ID keeps the original
    // start of 24 March at 09:00, by which a reader knows which occurrence the one on 25 March at
    // 10:00 replaces.
    QTest::newRow("weekly meeting in Berlin, one moved, one cancelled")
        << "event-weekly-berlin"
        << QStringList{"BEGIN:VTIMEZONE",
                       "TZID:" + berlin,
                       "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU",
                       "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU",
                       "TZOFFSETFROM:+0100",
                       "TZOFFSETTO:+0200",
                       "UID:040000008200E00074C5B7101A82E00800000000AB12CD34EF56",
                       "DTSTAMP:20260301T120000Z",
                       "DTSTART;TZID=" + berlin + ":20260310T090000",
                       "DTEND;TZID=" + berlin + ":20260310T100000",
                       "SUMMARY:Team meeting",
                       "LOCATION:Room 4.12",
                       "ORGANIZER;CN=Jana Novák:mailto:jana.novak@example.com",
                       "ATTENDEE;CN=Ben Berger;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:"
                       "mailto:ben@example.com",
                       "ATTENDEE;CN=\"Cleo, the Consultant\";ROLE=OPT-PARTICIPANT;"
                       "PARTSTAT=TENTATIVE:mailto:cleo@example.com",
                       "ATTENDEE;CN=Room 4.12;CUTYPE=RESOURCE;ROLE=NON-PARTICIPANT;"
                       "PARTSTAT=DECLINED:mailto:room412@example.com",
                       "DESCRIPTION:Agenda:\\n1. Numbers\\n2. Plans",
                       "CATEGORIES:Work,Weekly",
                       "CLASS:PRIVATE",
                       "TRANSP:OPAQUE",
                       "X-MICROSOFT-CDO-BUSYSTATUS:BUSY",
                       "RRULE:FREQ=WEEKLY;BYDAY=TU;COUNT=6;WKST=MO",
                       "EXDATE;TZID=" + berlin + ":20260407T090000",
                       "TRIGGER:-PT15M",
                       "X-ACTIVESYNC-MEETINGSTATUS:1",
                       "X-ACTIVESYNC-RESPONSEREQUESTED:1",
                       "X-ACTIVESYNC-DISALLOWNEWTIMEPROPOSAL:0",
                       "RECURRENCE-ID;TZID=" + berlin + ":20260324T090000",
                       "DTSTART;TZID=" + berlin + ":20260325T100000",
                       "SUMMARY:Team meeting (moved)"}
        << QStringList{};
    // UNTIL is in UTC although the start is in Pacific time. The last meeting, 29 May at 16:30, is
    // 23:30 UTC and so before the limit of 31 May at 00:00; the next last Friday, 26 June, is past
    // it.
    QTest::newRow("monthly review in Pacific time, last Friday")
        << "event-monthly-pacific"
        << QStringList{"TZID:Pacific Standard Time",
                       "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU",
                       "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU",
                       "DTSTAMP:20251220T170000Z",
                       "DTSTART;TZID=Pacific Standard Time:20260130T163000",
                       "RRULE:FREQ=MONTHLY;BYDAY=-1FR;UNTIL=20260531T000000Z",
                       "ORGANIZER;CN=Sam Lee:mailto:sam@example.com",
                       "ATTENDEE;CN=Kim Park;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION:"
                       "mailto:kim@example.com",
                       "X-MICROSOFT-CDO-BUSYSTATUS:TENTATIVE",
                       "CLASS:PUBLIC",
                       "RECURRENCE-ID;TZID=Pacific Standard Time:20260424T163000",
                       "LOCATION:Portland office"}
        << QStringList{};
    // The end date is exclusive: 15 to 17 June covers two days, the 15th and the 16th. The alarm
    // of 1080 minutes is 18 hours before midnight, which is 06:00 on the day before.
    QTest::newRow("all-day conference") << "event-allday"
                                        << QStringList{"UID:event-allday",
                                                       "DTSTART;VALUE=DATE:20260615",
                                                       "DTEND;VALUE=DATE:20260617",
                                                       "CLASS:PRIVATE",
                                                       "X-ACTIVESYNC-SENSITIVITY:1",
                                                       "TRANSP:OPAQUE",
                                                       "X-MICROSOFT-CDO-BUSYSTATUS:OOF",
                                                       "TRIGGER:-PT1080M"}
                                        << QStringList{};
    // With no usable time zone the start is written in UTC, and with no usable end there is no
    // DTEND to expect. Recurrence and exception have fields of their own, so they are kept as
    // name=value pairs joined by semicolons, which are escaped as in any text value.
    QTest::newRow("event with fields that do not parse")
        << "event-bad"
        << QStringList{"SUMMARY:Broken",
                       "DTSTART:20260310T080000Z",
                       "X-ACTIVESYNC-ENDTIME:2026-13-45T99:00",
                       "X-ACTIVESYNC-TIMEZONE:xP///00AaQB0AHQAZQBs",
                       "X-ACTIVESYNC-RECURRENCE:Type=4\\;Interval=1",
                       "X-ACTIVESYNC-EXCEPTION:ExceptionStartTime=soon\\;Deleted=1"}
        << QStringList{"EndTime", "Timezone", "Recurrence", "Exception"};
    // Start and due date are plain dates, while the reminder is a moment in UTC, so its trigger is
    // an absolute DATE-TIME and not an offset like those of the events above.
    QTest::newRow("recurring task") << "task-recurring"
                                    << QStringList{"BEGIN:VTODO",
                                                   "UID:task-recurring",
                                                   "SUMMARY:Weekly report",
                                                   "DTSTART;VALUE=DATE:20260306",
                                                   "DUE;VALUE=DATE:20260306",
                                                   "STATUS:NEEDS-ACTION",
                                                   "PRIORITY:1",
                                                   "DESCRIPTION:Send the weekly report.",
                                                   "X-ACTIVESYNC-BODY-PREVIEW:Send the weekly",
                                                   "CATEGORIES:Reports",
                                                   "CLASS:PUBLIC",
                                                   "RRULE:FREQ=WEEKLY;BYDAY=FR;COUNT=5",
                                                   "X-ACTIVESYNC-RECURRENCE-REGENERATE:0",
                                                   "X-ACTIVESYNC-RECURRENCE-DEADOCCUR:0",
                                                   "TRIGGER;VALUE=DATE-TIME:20260306T080000Z"}
                                    << QStringList{};
    // COMPLETED is a moment in UTC even though the due date has no time. PRIORITY runs from 1 for
    // the highest to 9 for the lowest in iCalendar, so this task is at the other end from the
    // recurring one.
    QTest::newRow("completed task")
        << "task-completed"
        << QStringList{"SUMMARY:Renew passport",
                       "DUE;VALUE=DATE:20260305",
                       "STATUS:COMPLETED",
                       "PERCENT-COMPLETE:100",
                       "COMPLETED:20260302T141500Z",
                       "PRIORITY:9",
                       "X-ACTIVESYNC-ORDINALDATE:2026-02-20T10:00:00.000Z",
                       "X-ACTIVESYNC-SUBORDINALDATE:412"}
        << QStringList{};
}

// Checks the form, then the lines, then the problems. The bytes of the problems are compared as
// unsigned at the end, because where char is signed the UTF-8 bytes from 0x80 up would be negative
// and fail the comparison with 0x20.
void TestPimFormats::converts() {
    QFETCH(QString, fixture);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, problems);

    const Converted c = convert(fixture);
    // Runs on the raw text, since unfolding would remove the very folds and line ends it looks at.
    checkForm(c.text);
    const QStringList written = unfolded(c.text);
    for (const QString& line : lines) {
        // The star is a mark of this table and is cut off before comparing, so a line that really
        // ends in one cannot be asked for in full.
        const bool prefix = line.endsWith(QLatin1Char('*'));
        const QString wanted = prefix ? line.chopped(1) : line;
        const bool found = std::any_of(written.begin(), written.end(), [&](const QString& w) {
            return prefix ? w.startsWith(wanted) : w == wanted;
        });
        QVERIFY2(found, qPrintable(QStringLiteral("no line ") + line + QStringLiteral(" in:\n") +
                                   written.join(QLatin1Char('\n'))));
    }
    // The same number of problems, together with the check below that each field is named, keeps
    // an unexpected extra problem from passing unnoticed. The cast gives both sides the same type,
    // which QCOMPARE asks for.
    QCOMPARE(c.problems.size(), std::size_t(problems.size()));
    for (const QString& field : problems)
        QVERIFY2(std::any_of(c.problems.begin(), c.problems.end(),
                             [&](const std::string& p) {
                                 return QString::fromStdString(p).startsWith(field);
                             }),
                 qPrintable(problemText(c.problems)));
    // Problems are shown to the user: one line each, nothing that steers a terminal.
    for (const std::string& p : c.problems)
        for (const char ch : p)
            QVERIFY(static_cast<unsigned char>(ch) >= 0x20);
}

// What icalendar and vobject read: every file, and for each case the occurrences the item
// implies, in UTC, as "start end summary @ location" (icalendar, the recurrence expanded by
// dateutil in the file's own VTIMEZONE), or a property as "NAME=value" (vobject).
void TestPimFormats::readers_data() {
    // Event and task rows list all occurrences in order and must match exactly. Contact rows list
    // some of the properties, and the file may hold others.
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QStringList>("expected");

    // Tuesdays 09:00 in Berlin: 08:00 UTC in winter time, 07:00 from 29 March; the third
    // moved to Wednesday 10:00, the fifth (7 April) cancelled.
    QTest::newRow("weekly in Berlin") << "event-weekly-berlin"
                                      << QStringList{"2026-03-10T08:00:00Z 2026-03-10T09:00:00Z "
                                                     "Team meeting @ Room 4.12",
                                                     "2026-03-17T08:00:00Z 2026-03-17T09:00:00Z "
                                                     "Team meeting @ Room 4.12",
                                                     "2026-03-25T09:00:00Z 2026-03-25T10:00:00Z "
                                                     "Team meeting (moved) @ Room 4.12",
                                                     "2026-03-31T07:00:00Z 2026-03-31T08:00:00Z "
                                                     "Team meeting @ Room 4.12",
                                                     "2026-04-14T07:00:00Z 2026-04-14T08:00:00Z "
                                                     "Team meeting @ Room 4.12"};
    // Last Fridays 16:30 Pacific: 00:30 UTC the next day in standard time, 23:30 UTC from
    // 8 March; the April one in Portland.
    QTest::newRow("monthly in Pacific time")
        << "event-monthly-pacific"
        << QStringList{"2026-01-31T00:30:00Z 2026-01-31T01:30:00Z Monthly review @ Seattle office",
                       "2026-02-28T00:30:00Z 2026-02-28T01:30:00Z Monthly review @ Seattle office",
                       "2026-03-27T23:30:00Z 2026-03-28T00:30:00Z Monthly review @ Seattle office",
                       "2026-04-24T23:30:00Z 2026-04-25T00:30:00Z Monthly review @ Portland office",
                       "2026-05-29T23:30:00Z 2026-05-30T00:30:00Z Monthly review @ Seattle office"};
    // Dates without a time stay dates and are not moved into UTC. The conference has no location,
    // so the line ends in the "@ " that readers() puts before it.
    QTest::newRow("all day") << "event-allday"
                             << QStringList{"2026-06-15 2026-06-17 Conference @ "};
    // Five Fridays from COUNT=5. The task's due date stands where an event has its end, and here
    // it equals the start.
    QTest::newRow("recurring task") << "task-recurring"
                                    << QStringList{"2026-03-06 2026-03-06 Weekly report @ ",
                                                   "2026-03-13 2026-03-13 Weekly report @ ",
                                                   "2026-03-20 2026-03-20 Weekly report @ ",
                                                   "2026-03-27 2026-03-27 Weekly report @ ",
                                                   "2026-04-03 2026-04-03 Weekly report @ "};
    // The "-" stands for an end that the reader gave as null.
    QTest::newRow("bad event: kept, in UTC")
        << "event-bad" << QStringList{"2026-03-10T08:00:00Z - Broken @ "};
    // These are the values after vobject has undone the escaping: the category "Fair, 2026" has
    // its plain comma back, and the note has a real line break. The other two RELATED lines of
    // this contact are not asked for here.
    QTest::newRow("contact") << "contact-full"
                             << QStringList{"FN=Novák, Jana",
                                            "NOTE=Met at the fair.\nLikes tea; not coffee.",
                                            "CATEGORIES=Business,Fair, 2026", "RELATED=Tomáš Novák",
                                            "X-ACTIVESYNC-OFFICELOCATION=Building 2, Room 301"};
    // The note comes back as the item had it, whatever the folding and escaping did to it.
    const std::string note =
        applicationData(QStringLiteral("contact-wbxml-names")).get<std::string>("Body.Data");
    // The expected text is read from the fixture itself, so a change to the note there needs no
    // change here.
    QTest::newRow("folded note") << "contact-wbxml-names"
                                 << QStringList{"NOTE=" + QString::fromStdString(note)};
}

// Every file of the vdir through both readers, once for all cases: by fixture name, what the
// readers said of its file.
QJsonObject TestPimFormats::readBack() {
    // A failed run leaves the object empty, so the next row tries again instead of reusing the
    // failure.
    if (!readBack_.isEmpty())
        return readBack_;
    // The folder is removed when this function returns. Nothing read back may refer to it later,
    // which is why the results are stored by fixture name and not by path.
    QTemporaryDir folder;
    if (!folder.isValid())
        return {};
    writeVdir(folder.path());
    // To look at the files: QUILLMERE_PIM_FILES=<folder> gets a copy of the vdir.
    if (qEnvironmentVariableIsSet("QUILLMERE_PIM_FILES"))
        writeVdir(qEnvironmentVariable("QUILLMERE_PIM_FILES"));
    // Built in the same way as the keys looked up below: the script's results are found by the
    // exact path it was given on its command line.
    QStringList files;
    for (const QString& name : fixtures)
        files << folder.filePath(convert(name).path);
    QProcess reader;
    // The script comes first, then all files as its arguments, so Python starts once for the whole
    // vdir.
    reader.start(python(), QStringList{pimFolder() + QStringLiteral("readers.py")} + files);
    // Catches a Python that did not start, that ran over two minutes or that ended with an error.
    // The empty result then fails the count in readers(), and the warning carries what the script
    // wrote to standard error.
    if (!reader.waitForFinished(120000) || reader.exitCode() != 0) {
        qWarning("readers.py failed: %s", reader.readAllStandardError().constData());
        return {};
    }
    // Standard output has to be one JSON object and nothing else. Anything that does not parse
    // gives an empty object here, not an exception.
    const QJsonObject all = QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
    // A file the script said nothing about yields an undefined value, and inserting that into a
    // QJsonObject leaves the key out. The result is then smaller than the list of fixtures, which
    // readers() checks.
    for (const QString& name : fixtures)
        readBack_.insert(name, all.value(folder.filePath(convert(name).path)));
    return readBack_;
}

void TestPimFormats::readers() {
    QFETCH(QString, fixture);
    QFETCH(QStringList, expected);
    // Asked before readBack(), which would otherwise try to start a program with an empty name. A
    // missing package is a skip, while a script that fails is a failure.
    if (python().isEmpty())
        QSKIP("Python 3 with icalendar, vobject and dateutil is missing (scripts/setup installs "
              "python3-icalendar and python3-vobject)");

    // Every file, whatever the case looks at, is taken by both readers.
    const QJsonObject all = readBack();
    // Nine fixtures, nine results: fewer means that the script failed or left out a file.
    QCOMPARE(all.size(), fixtures.size());
    for (const QString& name : fixtures) {
        const QJsonObject result = all.value(name).toObject();
        // An "error" entry is reported first, with the fixture's name, since the checks after it
        // would only say that "ok" is missing.
        QVERIFY2(!result.contains(QLatin1String("error")),
                 qPrintable(name + QStringLiteral(": ") +
                            result.value(QLatin1String("error")).toString()));
        // vobject reads both vCards and calendars, so it has to answer for each file. icalendar is
        // asked for events and tasks alone.
        QCOMPARE(result.value(QLatin1String("vobject")).toString(), QStringLiteral("ok"));
        if (!name.startsWith(QLatin1String("contact")))
            QCOMPARE(result.value(QLatin1String("icalendar")).toString(), QStringLiteral("ok"));
    }

    const QJsonObject result = all.value(fixture).toObject();
    QStringList read;
    if (fixture.startsWith(QLatin1String("contact"))) {
        // Maps a property name to a list of entries, because a property such as TEL or EMAIL can
        // occur many times. The value is the second element of an entry.
        const QJsonObject properties = result.value(QLatin1String("properties")).toObject();
        // Names are put in upper case to match the way the expected lines are written.
        for (auto it = properties.begin(); it != properties.end(); ++it)
            for (const QJsonValue& value : it.value().toArray())
                read << it.key().toUpper() + QLatin1Char('=') + value.toArray().at(1).toString();
        for (const QString& line : expected)
            QVERIFY2(read.contains(line),
                     qPrintable(QStringLiteral("vobject did not read ") + line +
                                QStringLiteral(" from:\n") + read.join(QLatin1Char('\n'))));
        return;
    }
    // An instance is start, end, summary and location, in this order.
    for (const QJsonValue& value : result.value(QLatin1String("instances")).toArray()) {
        const QJsonArray i = value.toArray();
        read << i.at(0).toString() + QLatin1Char(' ') +
                    (i.at(1).isNull() ? QStringLiteral("-") : i.at(1).toString()) +
                    QLatin1Char(' ') + i.at(2).toString() + QStringLiteral(" @ ") +
                    i.at(3).toString();
    }
    // Compares the whole list, so an occurrence too many, one missing or one out of order fails:
    // had the cancelled 7 April still been there, the Berlin row would have six entries and not
    // five.
    QCOMPARE(read, expected);
}

// The zone's offset around its changes: Berlin and Pacific (northern), Sydney (southern: summer
// across the new year), Tokyo (no daylight time).
void TestPimFormats::timeZones_data() {
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QStringList>("instants"); // "UTC time=minutes east"

    // Clocks change at local times that both fall on 01:00 UTC: 02:00 at UTC+1 in March and 03:00
    // at UTC+2 in October. The pairs stand one second before the change and right at it. The
    // instant in 1999 shows that the rule holds for years long past too.
    QTest::newRow("Berlin") << zoneRecord(-60, "W. Europe Standard Time", {10, 0, 5, 3}, -60,
                                          {3, 0, 5, 2})
                            << "W. Europe Standard Time"
                            << QStringList{"2026-03-29T00:59:59Z=60",  "2026-03-29T01:00:00Z=120",
                                           "2026-10-25T00:59:59Z=120", "2026-10-25T01:00:00Z=60",
                                           "2027-03-28T01:00:00Z=120", "1999-07-01T00:00:00Z=120"};
    // Offsets west of Greenwich are negative. The change in March at 02:00 is 10:00 UTC with
    // standard time at UTC-8; the one in November at 02:00 is 09:00 UTC with daylight time at
    // UTC-7.
    QTest::newRow("Pacific") << zoneRecord(480, "Pacific Standard Time", {11, 0, 1, 2}, -60,
                                           {3, 0, 2, 2})
                             << "Pacific Standard Time"
                             << QStringList{
                                    "2026-03-08T09:59:59Z=-480", "2026-03-08T10:00:00Z=-420",
                                    "2026-11-01T08:59:59Z=-420", "2026-11-01T09:00:00Z=-480"};
    // Here the year begins in daylight time, so it ends in April and starts in October. Both
    // changes fall on a Sunday that is still Saturday in UTC: 5 April at 03:00 at UTC+11 and 4
    // October at 02:00 at UTC+10 are each 16:00 UTC the day before.
    QTest::newRow("Sydney") << zoneRecord(-600, "AUS Eastern Standard Time", {4, 0, 1, 3}, -60,
                                          {10, 0, 1, 2})
                            << "AUS Eastern Standard Time"
                            << QStringList{"2026-01-15T00:00:00Z=660", "2026-04-04T15:59:59Z=660",
                                           "2026-04-04T16:00:00Z=600", "2026-10-03T15:59:59Z=600",
                                           "2026-10-03T16:00:00Z=660"};
    // With an empty name the id is made from the offset: a bias of -540 minutes is nine hours
    // east, UTC+09:00. Both changes are left out, so January and July have the same offset.
    QTest::newRow("Tokyo, unnamed")
        << zoneRecord(-540, "", {}, 0, {}) << "UTC+09:00"
        << QStringList{"2026-01-01T00:00:00Z=540", "2026-07-01T00:00:00Z=540"};
    // An empty id marks a record that decode() has to refuse. 100 characters of base64 hold 75
    // bytes, well short of the 172 of a full record.
    QTest::newRow("cut short") << zoneRecord(-60, "X", {}, 0, {}).left(100) << "" << QStringList{};
    QTest::newRow("not base64") << QByteArray("%%%%") << "" << QStringList{};
    // Good in length and encoding, so it is the value of the month that has to be refused.
    QTest::newRow("month 13") << zoneRecord(-60, "X", {13, 0, 5, 3}, -60, {3, 0, 5, 2}) << ""
                              << QStringList{};
    // Weeks run from 1 to 5, with 5 for the last of the month, so 6 has no meaning.
    QTest::newRow("week 6") << zoneRecord(-60, "X", {10, 0, 6, 3}, -60, {3, 0, 5, 2}) << ""
                            << QStringList{};
}

void TestPimFormats::timeZones() {
    QFETCH(QByteArray, record);
    QFETCH(QString, id);
    QFETCH(QStringList, instants);

    ActiveSyncTimeZone zone;
    std::string why;
    // The reason is filled in on refusal, and the test asks for one that is not empty; the zone is
    // used only after a successful decode.
    const bool read = ActiveSyncTimeZone::decode(record.toStdString(), zone, why);
    if (id.isEmpty()) {
        QVERIFY(!read);
        QVERIFY(!why.empty());
        return;
    }
    QVERIFY2(read, why.c_str());
    QCOMPARE(QString::fromStdString(zone.id()), id);
    for (const QString& instant : instants) {
        // "2026-11-01T09:00:00Z=-480" splits into the instant and -480. The minus sign stays with
        // the number, as there is a single equals sign.
        const QStringList parts = instant.split(QLatin1Char('='));
        QCOMPARE(zone.offsetAt(utcSeconds(qPrintable(parts[0]))), parts[1].toInt());
    }
}

namespace {

// Runs a program in a home of its own; false when it cannot be started.
bool runIn(const QString& home, const QString& program, const QStringList& arguments,
           QByteArray& output) {
    // The variables set below replace those of the user running the test, so that neither their
    // configuration nor their address books and calendars get into the result. The rest of the
    // environment is kept, PATH included.
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    // New York is neither of the zones the events are in, so a time shown without being converted
    // comes out wrong: 09:00 in Berlin has to appear as 04:00 or 03:00.
    environment.insert(QStringLiteral("TZ"), QStringLiteral("America/New_York"));
    // A UTF-8 locale whatever the machine uses, because the callers decode the output as UTF-8 and
    // look for names such as "Novák" in it.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    // Also false when the program is still running after two minutes.
    if (!process.waitForFinished(120000))
        return false;
    output = process.readAllStandardOutput();
    // An exit with an error still returns true. The code and the standard error are added to the
    // output, so they appear in the message when the caller does not find what it looks for.
    if (process.exitCode() != 0)
        output += "\nexit " + QByteArray::number(process.exitCode()) + ":\n" +
                  process.readAllStandardError();
    return true;
}

// Creates the folders above the file as needed and replaces a file already there. A failed open
// returns from this function, with the failure recorded.
void writeFile(const QString& path, const QString& text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
}

} // namespace

// khard reads the contact with every field out of the vdir and shows them.
void TestPimFormats::khardShowsContact() {
    const QString khard = QStandardPaths::findExecutable(QStringLiteral("khard"));
    if (khard.isEmpty())
        QSKIP("khard is missing (scripts/setup installs it)");
    // Holds the vdir, the configuration and khard's own files, and is removed at the end of the
    // test.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    writeVdir(home.path() + QStringLiteral("/vdir"));
    const QString config = home.filePath(QStringLiteral(".config/khard/khard.conf"));
    // skip_unparsable is off, so a contact khard cannot parse is not silently passed over. The
    // private objects are named without their "X-": they make khard show the X-ASSISTANT and
    // X-MANAGER lines of the contact.
    writeFile(config, QStringLiteral("[addressbooks]\n[[quillmere]]\npath = ") + home.path() +
                          QStringLiteral("/vdir/contacts\n"
                                         "[general]\neditor = /bin/true\n"
                                         "merge_editor = /bin/true\ndefault_action = list\n"
                                         "[vcard]\nskip_unparsable = no\n"
                                         "private_objects = Assistant, Manager\n"));
    QByteArray shown;
    // Looks the contact up by the UID the converter wrote, which is the fixture's name, so the
    // other contacts in the same address book do not get into the output.
    QVERIFY(runIn(home.path(), khard,
                  {QStringLiteral("-c"), config, QStringLiteral("show"), QStringLiteral("--format"),
                   QStringLiteral("yaml"), QStringLiteral("uid:contact-full")},
                  shown));
    const QString text = QString::fromUtf8(shown);
    // The dates are expected with hyphens although the file has BDAY:19800512, so they show that
    // khard understood them as dates and did not just pass the text on. The literals hold UTF-8,
    // hence fromUtf8 for each.
    for (const char* wanted : {"Jana",
                               "Novák",
                               "Marie",
                               "Dr.",
                               "PhD",
                               "Janička",
                               "Example GmbH",
                               "Sales",
                               "Head of Sales",
                               "jana.novak@example.com",
                               "jana@home.example",
                               "jn@example.org",
                               "+49 171 5550003",
                               "+49 30 5550001",
                               "+49 30 1234-0",
                               "+49 30 1234-9",
                               "+49 30 5550010",
                               "Invalidenstraße 1",
                               "Potsdam",
                               "Prague",
                               "1980-05-12",
                               "2010-06-19",
                               "https://example.com/~jana",
                               "Met at the fair.",
                               "Business",
                               "Paul Assistant",
                               "Max Manager"})
        QVERIFY2(text.contains(QString::fromUtf8(wanted)),
                 qPrintable(QStringLiteral("khard does not show ") + QString::fromUtf8(wanted) +
                            QStringLiteral(":\n") + text));
}

// khal lists the events of the vdir in New York time: the Berlin meeting at 04:00 while New York
// already keeps summer time and Berlin not yet, at 03:00 once both do.
void TestPimFormats::khalListsEvents() {
    const QString khal = QStandardPaths::findExecutable(QStringLiteral("khal"));
    if (khal.isEmpty())
        QSKIP("khal is missing (scripts/setup installs it)");
    QTemporaryDir home;
    QVERIFY(home.isValid());
    writeVdir(home.path() + QStringLiteral("/vdir"));
    const QString config = home.filePath(QStringLiteral(".config/khal/config"));
    // Points at the calendar folder alone, so the tasks are not part of the list. The database is
    // put into the temporary home too, and khal starts without anything remembered from an earlier
    // run.
    writeFile(config,
              QStringLiteral("[calendars]\n[[events]]\npath = ") + home.path() +
                  QStringLiteral("/vdir/calendar\ntype = calendar\n"
                                 "[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\n"
                                 "longdateformat = %Y-%m-%d\ndatetimeformat = %Y-%m-%d %H:%M\n"
                                 "longdatetimeformat = %Y-%m-%d %H:%M\n"
                                 "local_timezone = America/New_York\n"
                                 "default_timezone = America/New_York\n"
                                 "[sqlite]\npath = ") +
                  home.path() + QStringLiteral("/khal.db\n"));
    QByteArray listed;
    // The format puts an event on one line with its own dates, and the day format is empty so that
    // headings add no text between them. The range starts on 1 March, which leaves out the January
    // and February dates of the monthly review.
    QVERIFY(runIn(home.path(), khal,
                  {QStringLiteral("-c"), config, QStringLiteral("list"), QStringLiteral("--format"),
                   QStringLiteral("{start} {end} {title}"), QStringLiteral("--day-format"),
                   QString(), QStringLiteral("2026-03-01"), QStringLiteral("2026-06-30")},
                  listed));
    // Drops the empty lines, among them those that the empty day headings may leave.
    QStringList lines = QString::fromUtf8(listed).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // 16:30 Pacific is 19:30 in New York on all three dates, as both are in daylight time. The
    // moved meeting at 10:00 in Berlin on 25 March is 09:00 UTC and so 05:00. khal shows the last
    // day of an all-day event, 16 June, where the file has the exclusive end of 17 June.
    const QStringList expected{
        "2026-03-10 04:00 2026-03-10 05:00 Team meeting",
        "2026-03-17 04:00 2026-03-17 05:00 Team meeting",
        "2026-03-25 05:00 2026-03-25 06:00 Team meeting (moved)",
        "2026-03-27 19:30 2026-03-27 20:30 Monthly review",
        "2026-03-31 03:00 2026-03-31 04:00 Team meeting",
        "2026-04-14 03:00 2026-04-14 04:00 Team meeting",
        "2026-04-24 19:30 2026-04-24 20:30 Monthly review",
        "2026-05-29 19:30 2026-05-29 20:30 Monthly review",
        "2026-06-15 2026-06-16 Conference",
    };
    // Other lines are allowed, since the folder also holds the event with fields that do not
    // parse.
    for (const QString& line : expected)
        QVERIFY2(lines.contains(line), qPrintable(QStringLiteral("khal does not list ") + line +
                                                  QStringLiteral(":\n") + lines.join('\n')));
    // The loop above cannot notice a line too many, so the absence of the cancelled date is
    // checked on its own, anywhere in the output.
    QVERIFY2(!QString::fromUtf8(listed).contains(QLatin1String("2026-04-07")),
             "the cancelled meeting is listed");
}

// Supplies a main() with a QCoreApplication, so the tests need no display. The .moc file is
// included below because the class with Q_OBJECT is defined in this .cpp and not in a header.
QTEST_GUILESS_MAIN(TestPimFormats)
#include "tst_engine_pimformats.moc"
