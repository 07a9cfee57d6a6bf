// SPDX-License-Identifier: GPL-3.0-or-later
#include "backupschedule.h"

#include "displaytext.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

#include <cstring>

namespace engine {

namespace {

// Keeps a daily backup running through systemd's user manager: one service file and one timer file
// per destination folder, loaded with systemctl and read back for their state. No list of
// schedules is kept; enable, disable and status find the files through unitBaseName, so a
// destination must keep giving the same name. A file counts as the program's own only if it starts
// with markerLine, and others are left alone. Calls to systemctl go through runner_, which the
// caller can supply. enable and disable finish by calling status, so their answer shows what is
// there afterwards.
const char kProgramName[] = "quillmere-backup";
// systemd refuses longer unit names (with the ".service" or ".timer" suffix).
const int kUnitNameMax = 255;

// Accepts characters that mean the same bare and quoted, both in a systemd command line and in a
// shell. A space, quote, "$", "%" or "~" is not among them and makes the whole argument go through
// quoting.
bool isSafeArgumentChar(QChar c) {
    const ushort u = c.unicode();
    if (u >= 0x80) {
        return !isHarmfulForDisplay(u) && !c.isSpace();
    }
    // strchr also finds the zero that ends its string, so a null character has to be ruled out
    // first.
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
           (u != 0 && std::strchr("/._:@+=,-", char(u)) != nullptr);
}

// An empty argument is not plain: written bare it would vanish between two spaces, while quoted it
// stays an argument.
bool isPlainArgument(const QString& argument) {
    if (argument.isEmpty()) {
        return false;
    }
    for (const QChar c : argument) {
        if (!isSafeArgumentChar(c)) {
            return false;
        }
    }
    return true;
}

// crontabLine uses this to turn arguments down: a crontab entry is a single line, and single
// quotes offer no escape for a line feed.
bool hasControlCharacter(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            return true;
        }
    }
    return false;
}

// Outside text for a Description= line: harmless, one line, and without specifiers. (Each
// description ends in a parenthesis of ours, so no backslash can continue the line.)
QString descriptionValue(const QString& text) {
    QString value = displayText(text);
    value.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return value;
}

// The first trim drops leading blank lines, so the line taken has text if there is any; the second
// removes a carriage return left at its end.
QString firstLine(const QByteArray& bytes) {
    const QString text = QString::fromUtf8(bytes).trimmed();
    return displayText(text.section(QLatin1Char('\n'), 0, 0).trimmed());
}

// Prefers what systemctl itself said and falls back to the exit status when it printed no error
// text.
QString systemctlFailure(const QString& what, const CommandRunner::Outcome& outcome) {
    if (!outcome.started) {
        return QStringLiteral("%1: systemctl could not be run.").arg(what);
    }
    const QString detail = firstLine(outcome.errors);
    if (detail.isEmpty()) {
        return QStringLiteral("%1: systemctl ended with status %2.")
            .arg(what)
            .arg(outcome.exitCode);
    }
    // Both texts go in with one arg call, so a "%1" inside the detail is not taken for a
    // placeholder.
    return QStringLiteral("%1: %2").arg(what, detail);
}

// "Key=value" lines as `systemctl show` prints them.
QHash<QString, QString> showProperties(const QByteArray& output) {
    QHash<QString, QString> properties;
    const QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const int equals = line.indexOf(QLatin1Char('='));
        // Splits at the first "=", so a value may contain more of them. Lines without a key are
        // dropped, and the last of several equal keys wins.
        if (equals > 0) {
            properties.insert(line.left(equals), line.mid(equals + 1).trimmed());
        }
    }
    return properties;
}

// A timestamp as `systemctl show` prints it: "@1766043060" with --timestamp=unix, else
// "Fri 2026-12-18 07:31:00 UTC" (read as local time: systemctl runs with our time zone).
// Empty, "n/a" and "0" are no time at all.
QDateTime showTimestamp(const QString& value) {
    if (value.isEmpty() || value == QLatin1String("n/a") || value == QLatin1String("0")) {
        return {};
    }
    if (value.startsWith(QLatin1Char('@'))) {
        bool ok = false;
        const qint64 seconds = value.mid(1).toLongLong(&ok);
        if (!ok || seconds <= 0) {
            return {};
        }
        return QDateTime::fromSecsSinceEpoch(seconds);
    }
    // Only the date and the time are parsed; the weekday and the zone name are passed over. Text
    // that does not fit gives an invalid QDateTime, which readSystemdState tests for.
    const QStringList parts = value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() < 3) {
        return {};
    }
    return QDateTime::fromString(parts.at(1) + QLatin1Char(' ') + parts.at(2),
                                 QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// QSaveFile writes to a temporary file and puts it in place at commit, so a failure leaves an
// earlier file whole. error must not be null.
bool writeFile(const QString& path, const QString& text, QString* error) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
        *error =
            QStringLiteral("%1 could not be written: %2")
                .arg(displayText(QDir::toNativeSeparators(path)), displayText(file.errorString()));
        return false;
    }
    return true;
}

} // namespace

CommandRunner::~CommandRunner() = default;

// started stays false both when the program cannot be started and when it runs out of time, so
// callers need to look at it before exitCode. The call blocks, for up to timeoutMs_ in each of the
// two waits.
CommandRunner::Outcome ProcessRunner::run(const QString& program, const QStringList& arguments) {
    Outcome outcome;
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs_)) {
        return outcome;
    }
    if (!process.waitForFinished(timeoutMs_)) {
        // The killed process gets a second to end, because destroying a QProcess that still runs
        // would itself have to kill it and wait.
        process.kill();
        process.waitForFinished(1000);
        return outcome;
    }
    outcome.started = true;
    // A crash has no exit code of its own; -1 makes it fail the callers' tests for 0.
    outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.output = process.readAllStandardOutput();
    outcome.errors = process.readAllStandardError();
    return outcome;
}

// A null runner or an empty string selects the default. program_ can still be empty after the
// search: enable then refuses, while serviceText and crontabLine fall back to the bare program
// name.
BackupSchedule::BackupSchedule(std::shared_ptr<CommandRunner> runner, const QString& unitDirectory,
                               const QString& program)
    : runner_(runner ? std::move(runner) : std::make_shared<ProcessRunner>()),
      unitDirectory_(unitDirectory.isEmpty() ? unitDirectoryFromEnvironment() : unitDirectory),
      program_(program.isEmpty() ? findBackupProgram() : program) {}

// This text is the mark of ownership on disk. If a word of it changes, files written with the
// former text no longer pass writtenByUs, and enable and disable leave them alone.
QString BackupSchedule::markerLine() {
    return QStringLiteral("# Written by Quillmere for a scheduled backup: Quillmere removes this "
                          "file when the schedule is turned off.");
}

// Reads one byte beyond the marker to make sure the line ends there. An absent or unreadable file
// gives false too, so callers that look for foreign files also test for existence.
bool BackupSchedule::writtenByUs(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray marker = markerLine().toUtf8();
    const QByteArray start = file.read(marker.size() + 1);
    return start == marker + '\n';
}

QString BackupSchedule::unitDirectoryFromEnvironment() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored as the XDG rules ask; it would otherwise depend on the
    // current directory.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        base = QDir::homePath() + QStringLiteral("/.config");
    }
    return QDir::cleanPath(base + QStringLiteral("/systemd/user"));
}

// The copy beside the running program comes before PATH, so an installation finds its own. An
// empty result means neither place has it.
QString BackupSchedule::findBackupProgram() {
    // applicationDirPath needs an application object, so without one only PATH is searched.
    if (QCoreApplication::instance()) {
        const QFileInfo beside(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                               QLatin1String(kProgramName));
        if (beside.isFile() && beside.isExecutable()) {
            return beside.absoluteFilePath();
        }
    }
    const QString found = QStandardPaths::findExecutable(QLatin1String(kProgramName));
    return found.isEmpty() ? QString() : QFileInfo(found).absoluteFilePath();
}

// Follows systemd's escaping of paths: "/" becomes "-" and other special bytes become \xNN, so a
// real "-" stays distinct. "/srv/my-mail" gives "srv-my\x2dmail".
QString BackupSchedule::escapePath(const QString& path) {
    QString cleaned = QDir::cleanPath(path);
    while (cleaned.startsWith(QLatin1Char('/'))) {
        cleaned.remove(0, 1);
    }
    while (cleaned.endsWith(QLatin1Char('/'))) {
        cleaned.chop(1);
    }
    // The root folder has nothing left once its slashes are gone, and its escaped form is a single
    // "-".
    if (cleaned.isEmpty() || cleaned == QLatin1String(".")) {
        return QStringLiteral("-");
    }
    // Works on UTF-8 bytes, not characters: "é" becomes "\xc3\xa9". The result is plain ASCII, so
    // its length in characters is also its length in bytes, which unitBaseName counts on.
    const QByteArray bytes = cleaned.toUtf8();
    QString escaped;
    escaped.reserve(bytes.size() * 2);
    for (int i = 0; i < bytes.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(bytes.at(i));
        if (b == '/') {
            escaped += QLatin1Char('-');
            continue;
        }
        const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                           (b >= '0' && b <= '9') || b == ':' || b == '_' || b == '.';
        // A dot is escaped only at the very start: "/.mail" gives "\x2email", while "/srv/a.b"
        // keeps its dot.
        if (plain && !(i == 0 && b == '.')) {
            escaped += QLatin1Char(char(b));
        } else {
            escaped += QStringLiteral("\\x%1").arg(b, 2, 16, QLatin1Char('0'));
        }
    }
    return escaped;
}

QString BackupSchedule::unitBaseName(const QString& destination) {
    const QString prefix = QStringLiteral("quillmere-backup-");
    // The prefix takes 17 characters and the suffix 8, which leaves 255 - 17 - 8 = 230 for the
    // escaped path.
    const QString escaped = escapePath(destination);
    // ".service" is the longer suffix.
    const int room = kUnitNameMax - int(prefix.size()) - int(sizeof(".service") - 1);
    if (escaped.size() <= room) {
        return prefix + escaped;
    }
    // A very long path: its beginning, cut before an escape, and a digest of the whole path,
    // which keeps the name stable and distinct.
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(QDir::cleanPath(destination).toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(16));
    // 16 digits and a "-" leave 230 - 17 = 213 characters of the path.
    int keep = room - int(digest.size()) - 1;
    const int escapeStart = escaped.lastIndexOf(QLatin1Char('\\'), keep - 1);
    // An escape is four characters long. One that starts at 211 would run to 215, past 213, so the
    // cut moves back to 211 and no half escape remains.
    if (escapeStart >= 0 && escapeStart + 4 > keep) {
        keep = escapeStart;
    }
    return prefix + escaped.left(keep) + QLatin1Char('-') + digest;
}

QString BackupSchedule::servicePath(const QString& destination) const {
    return unitDirectory_ + QLatin1Char('/') + unitBaseName(destination) +
           QStringLiteral(".service");
}

// The timer's text names no unit, so systemd starts the service with the same base name. Both
// paths must therefore come from unitBaseName.
QString BackupSchedule::timerPath(const QString& destination) const {
    return unitDirectory_ + QLatin1Char('/') + unitBaseName(destination) + QStringLiteral(".timer");
}

QString BackupSchedule::execArgument(const QString& argument, bool program) {
    // Neither "%" nor "$" counts as plain, so an argument with one of them always reaches the
    // doubling below: "5% $x" becomes "5%% $$x" within its quotes.
    if (isPlainArgument(argument)) {
        return argument;
    }
    // Double quotes, inside which systemd undoes C escapes; "%" is doubled because specifiers
    // are expanded even there, and so is "$" in the arguments (not in the program's path, which
    // systemd takes as it stands) because variables are too.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        const ushort u = c.unicode();
        if (c == QLatin1Char('\\') || c == QLatin1Char('"')) {
            quoted += QLatin1Char('\\');
            quoted += c;
        } else if (c == QLatin1Char('%') || (c == QLatin1Char('$') && !program)) {
            quoted += c;
            quoted += c;
        } else if (u < 0x20 || u == 0x7f) {
            // A line feed becomes \x0a, which keeps ExecStart on one line.
            quoted += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        } else {
            quoted += c;
        }
    }
    quoted += QLatin1Char('"');
    return quoted;
}

QString BackupSchedule::crontabArgument(const QString& argument) {
    // cron turns "%" into a line break unless a backslash precedes it (the backslash is dropped
    // before the shell sees the line).
    if (isPlainArgument(argument)) {
        return argument;
    }
    QString quoted = argument;
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote is added and the string is opened again: it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    quoted.replace(QLatin1Char('%'), QStringLiteral("\\%"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// Shared by serviceText and crontabLine, so both ways of scheduling run the same command. The
// arguments are unquoted here; each caller quotes them for its own format.
QStringList BackupSchedule::commandArguments(const ScheduledBackup& backup) {
    QStringList arguments{QStringLiteral("-u"), backup.address};
    if (!backup.server.isEmpty()) {
        arguments << QStringLiteral("-s") << backup.server;
    }
    if (!backup.microsoft) {
        arguments << QStringLiteral("--password-keyring");
    }
    for (const QString& folder : backup.folders) {
        arguments << QStringLiteral("-f") << folder;
    }
    // The command backs up every class unless told otherwise.
    const unsigned classes = backup.classes & AllClasses;
    if (classes != AllClasses && classes != NoClass) {
        arguments << QStringLiteral("--classes") << itemClassList(classes);
    }
    arguments << backup.destination;
    return arguments;
}

// The service has no [Install] section, since the timer starts it. All three values go in with one
// arg call: a "%2" within a path would be replaced if the calls were chained.
QString BackupSchedule::serviceText(const ScheduledBackup& backup) const {
    QStringList command{
        execArgument(program_.isEmpty() ? QLatin1String(kProgramName) : program_, true)};
    for (const QString& argument : commandArguments(backup)) {
        command << execArgument(argument);
    }
    return markerLine() + QLatin1Char('\n') +
           QStringLiteral("[Unit]\n"
                          "Description=Quillmere backup of %1 (%2)\n"
                          "\n"
                          "[Service]\n"
                          "Type=oneshot\n"
                          "ExecStart=%3\n")
               .arg(descriptionValue(backup.destination), descriptionValue(backup.address),
                    command.join(QLatin1Char(' ')));
}

// status reads the time back by the exact text "OnCalendar=*-*-* " and the format HH:mm:ss, so a
// change to that line has to be made there as well. Persistent=true makes up for a run missed
// while the timer was inactive, and the random delay puts a start up to five minutes after the set
// time.
QString BackupSchedule::timerText(const ScheduledBackup& backup, QTime time) const {
    return markerLine() + QLatin1Char('\n') +
           QStringLiteral("[Unit]\n"
                          "Description=Daily Quillmere backup of %1 (%2)\n"
                          "\n"
                          "[Timer]\n"
                          "OnCalendar=*-*-* %3:00\n"
                          "Persistent=true\n"
                          "RandomizedDelaySec=5min\n"
                          "\n"
                          "[Install]\n"
                          "WantedBy=timers.target\n")
               .arg(descriptionValue(backup.destination), descriptionValue(backup.address),
                    time.toString(QStringLiteral("HH:mm")));
}

// Gives an empty string when the program or an argument holds a control character. 07:30 gives a
// line that starts with "30 7 * * *".
QString BackupSchedule::crontabLine(const ScheduledBackup& backup, QTime time) const {
    const QStringList arguments = commandArguments(backup);
    QStringList words{crontabArgument(program_.isEmpty() ? QLatin1String(kProgramName) : program_)};
    for (const QString& argument : arguments) {
        if (hasControlCharacter(argument)) {
            return {};
        }
        words << crontabArgument(argument);
    }
    // The program is already quoted here, but quoting adds no control characters, so the test
    // still holds.
    if (hasControlCharacter(words.first())) {
        return {};
    }
    // The command goes in last, because a later arg call would replace a "%1" inside a path.
    return QStringLiteral("%1 %2 * * * %3")
        .arg(time.minute())
        .arg(time.hour())
        .arg(words.join(QLatin1Char(' ')));
}

// --user addresses the user's own service manager, so no administrator rights are needed.
CommandRunner::Outcome BackupSchedule::systemctl(const QStringList& arguments) {
    return runner_->run(QStringLiteral("systemctl"),
                        QStringList{QStringLiteral("--user")} + arguments);
}

// Asks the manager for its version, which succeeds only if it answers; finding systemctl alone
// would not show that. reason may be null, and it is emptied on success.
bool BackupSchedule::available(QString* reason) {
    const CommandRunner::Outcome outcome =
        systemctl({QStringLiteral("show"), QStringLiteral("--property=Version")});
    QString why;
    if (!outcome.started) {
        why = QStringLiteral("systemctl was not found, so this system does not run systemd's "
                             "user services.");
    } else if (outcome.exitCode != 0) {
        const QString detail = firstLine(outcome.errors);
        why = QStringLiteral("systemd's user service manager does not answer here");
        why += detail.isEmpty() ? QStringLiteral(".") : QStringLiteral(" (%1).").arg(detail);
    }
    if (reason) {
        *reason = why;
    }
    return why.isEmpty();
}

// The files tell whether a schedule exists and at what time, even when systemd does not answer;
// systemd adds whether the timer is active and how the last run went.
ScheduleStatus BackupSchedule::status(const QString& destination) {
    ScheduleStatus status;
    status.available = available(&status.unavailableReason);
    const QString timer = timerPath(destination);
    const QString service = servicePath(destination);
    // Existence is tested as well, because writtenByUs is also false for a file that is not there.
    status.foreignFile = (QFileInfo::exists(timer) && !writtenByUs(timer)) ||
                         (QFileInfo::exists(service) && !writtenByUs(service));
    status.scheduled = writtenByUs(timer);
    if (status.scheduled) {
        QFile file(timer);
        if (file.open(QIODevice::ReadOnly)) {
            const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
            for (const QString& line : lines) {
                const QString key = QStringLiteral("OnCalendar=*-*-* ");
                if (line.startsWith(key)) {
                    // A line that does not parse leaves an invalid time, while scheduled stays
                    // true.
                    status.time = QTime::fromString(line.mid(key.size()).trimmed(),
                                                    QStringLiteral("HH:mm:ss"));
                }
            }
        }
    }
    if (status.available && status.scheduled) {
        readSystemdState(destination, &status);
    }
    return status;
}

// If systemctl fails, show gives an empty table: the timer then counts as not enabled, and the
// last run keeps its default. status must not be null.
void BackupSchedule::readSystemdState(const QString& destination, ScheduleStatus* status) {
    const QString base = unitBaseName(destination);
    const auto show = [this](const QString& unit, const QString& properties) {
        CommandRunner::Outcome outcome =
            systemctl({QStringLiteral("show"), QStringLiteral("--timestamp=unix"),
                       QStringLiteral("--property=") + properties, unit});
        // Only a nonzero exit is tried again; when systemctl did not run at all, a second call
        // would just cost another wait.
        if (outcome.started && outcome.exitCode != 0) {
            // An older systemctl without --timestamp=unix: its own format is read as well.
            outcome = systemctl(
                {QStringLiteral("show"), QStringLiteral("--property=") + properties, unit});
        }
        return outcome.started && outcome.exitCode == 0 ? showProperties(outcome.output)
                                                        : QHash<QString, QString>();
    };
    const QHash<QString, QString> timer =
        show(base + QStringLiteral(".timer"), QStringLiteral("ActiveState,LastTriggerUSec"));
    const QHash<QString, QString> service =
        show(base + QStringLiteral(".service"),
             QStringLiteral("ActiveState,Result,ExecMainStatus,ExecMainStartTimestamp"));

    status->timerEnabled = timer.value(QStringLiteral("ActiveState")) == QLatin1String("active");
    const QDateTime started =
        showTimestamp(service.value(QStringLiteral("ExecMainStartTimestamp")));
    const QDateTime triggered = showTimestamp(timer.value(QStringLiteral("LastTriggerUSec")));
    const QString state = service.value(QStringLiteral("ActiveState"));
    // A oneshot service is "activating" for as long as its command runs, so that state means a
    // backup in progress.
    if (state == QLatin1String("activating") || state == QLatin1String("active") ||
        state == QLatin1String("reloading")) {
        status->lastRun = ScheduleStatus::LastRun::Running;
        status->lastRunTime = started.isValid() ? started : triggered;
    } else if (started.isValid()) {
        status->result = service.value(QStringLiteral("Result"));
        status->exitStatus = service.value(QStringLiteral("ExecMainStatus")).toInt();
        status->lastRunTime = started;
        // Both must agree: toInt gives 0 for a missing ExecMainStatus, so the status alone would
        // not prove success.
        status->lastRun = status->result == QLatin1String("success") && status->exitStatus == 0
                              ? ScheduleStatus::LastRun::Finished
                              : ScheduleStatus::LastRun::Failed;
    } else if (triggered.isValid()) {
        // The timer has fired, but the service has no start time to report, so the outcome cannot
        // be told.
        status->lastRun = ScheduleStatus::LastRun::Unknown;
        status->lastRunTime = triggered;
    }
}

// The checks come before the first change to the disk. Then the order is fixed: write both files,
// reload, enable.
ScheduleChange BackupSchedule::enable(const ScheduledBackup& backup, QTime time) {
    ScheduleChange change;
    if (backup.address.isEmpty() || !QDir::isAbsolutePath(backup.destination) || !time.isValid()) {
        change.error = QStringLiteral("The backup's address, folder and time are needed.");
        change.status = status(backup.destination);
        return change;
    }
    // Drops the seconds, since both the timer and cron are set to the minute: 07:30:45 becomes
    // 07:30.
    const QTime minute(time.hour(), time.minute());
    QString reason;
    if (!available(&reason)) {
        change.error = reason;
        // Without systemd the caller gets a crontab line to offer instead; it is empty if the
        // arguments do not fit on one.
        change.crontabLine = crontabLine(backup, minute);
        change.status = status(backup.destination);
        return change;
    }
    if (program_.isEmpty()) {
        change.error = QStringLiteral("quillmere-backup was found neither beside this program nor "
                                      "in PATH.");
        change.status = status(backup.destination);
        return change;
    }
    const QString service = servicePath(backup.destination);
    const QString timer = timerPath(backup.destination);
    // Both paths are checked before either is written, so a foreign timer does not leave a new
    // service file behind.
    for (const QString& path : {service, timer}) {
        if (QFileInfo::exists(path) && !writtenByUs(path)) {
            change.error =
                QStringLiteral("%1 was not written by Quillmere, so it is left as it is.")
                    .arg(displayText(QDir::toNativeSeparators(path)));
            change.status = status(backup.destination);
            return change;
        }
    }
    if (!QDir().mkpath(unitDirectory_)) {
        change.error = QStringLiteral("The folder %1 could not be made.")
                           .arg(displayText(QDir::toNativeSeparators(unitDirectory_)));
        change.status = status(backup.destination);
        return change;
    }
    // Has to be read before the writes, after which the timer would always count as ours.
    const bool existed = writtenByUs(timer);
    if (!writeFile(service, serviceText(backup), &change.error) ||
        !writeFile(timer, timerText(backup, minute), &change.error)) {
        change.status = status(backup.destination);
        return change;
    }
    // systemd sees new or changed unit files only after a reload, so enable must wait for it to
    // succeed.
    const CommandRunner::Outcome reload = systemctl({QStringLiteral("daemon-reload")});
    CommandRunner::Outcome enabled;
    if (reload.started && reload.exitCode == 0) {
        // enable makes the timer start with later sessions; --now also starts it at once.
        enabled = systemctl({QStringLiteral("enable"), QStringLiteral("--now"),
                             unitBaseName(backup.destination) + QStringLiteral(".timer")});
    }
    if (!(reload.started && reload.exitCode == 0)) {
        change.error =
            systemctlFailure(QStringLiteral("systemd could not read the schedule"), reload);
    } else if (!(enabled.started && enabled.exitCode == 0)) {
        change.error =
            systemctlFailure(QStringLiteral("systemd could not start the schedule"), enabled);
    } else {
        change.ok = true;
    }
    if (!change.ok && !existed) {
        // Nothing half done is left behind: the two files just written go again.
        for (const QString& path : {timer, service}) {
            // The marker is checked again just before removal, so a file that has since been
            // replaced by someone else's stays.
            if (writtenByUs(path)) {
                QFile::remove(path);
            }
        }
        systemctl({QStringLiteral("daemon-reload")});
    }
    change.status = status(backup.destination);
    return change;
}

// The timer is stopped while its file still exists, because systemctl needs the unit file to
// disable it. If that fails, the files stay and the call can be repeated.
ScheduleChange BackupSchedule::disable(const QString& destination) {
    ScheduleChange change;
    const QString service = servicePath(destination);
    const QString timer = timerPath(destination);
    QString reason;
    const bool systemd = available(&reason);
    // Without systemd there is nothing to stop, and the files are removed all the same.
    if (systemd && writtenByUs(timer)) {
        const CommandRunner::Outcome outcome =
            systemctl({QStringLiteral("disable"), QStringLiteral("--now"),
                       unitBaseName(destination) + QStringLiteral(".timer")});
        if (!outcome.started || outcome.exitCode != 0) {
            change.error =
                systemctlFailure(QStringLiteral("systemd could not stop the schedule"), outcome);
            change.status = status(destination);
            return change;
        }
    }
    QStringList left;
    bool removed = false;
    for (const QString& path : {timer, service}) {
        // Absent and foreign files are skipped without an error, so turning off a schedule that
        // does not exist succeeds.
        if (writtenByUs(path)) {
            if (QFile::remove(path)) {
                removed = true;
            } else {
                left << displayText(QDir::toNativeSeparators(path));
            }
        }
    }
    // The reload makes systemd forget the removed units; it is needed even if only one of the two
    // files went.
    if (systemd && removed) {
        systemctl({QStringLiteral("daemon-reload")});
    }
    if (!left.isEmpty()) {
        change.error =
            QStringLiteral("%1 could not be removed.").arg(left.join(QStringLiteral(", ")));
    } else {
        change.ok = true;
    }
    change.status = status(destination);
    return change;
}

} // namespace engine
