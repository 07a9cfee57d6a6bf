// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef BACKUPSCHEDULE_H
#define BACKUPSCHEDULE_H

#include "mailfolders.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTime>

#include <memory>

namespace engine {

// One backup as a schedule repeats it: the same account, server, destination and choice of
// folders as the run the user just made.
struct ScheduledBackup {
    QString address;
    QString server;                // the ActiveSync URL; empty: found by Autodiscover on every run
    QString destination;           // absolute
    QStringList folders;           // folder paths; empty: every folder of `classes`
    unsigned classes = AllClasses; // the command's default: every class
    bool microsoft = false;        // signs in with the remembered refresh token, not a password
};

// Runs a program and waits for it. The schedule talks to systemd through this, so that tests can
// answer in its place.
class CommandRunner {
public:
    struct Outcome {
        bool started = false; // false: the program could not be started (or did not end in time)
        int exitCode = -1;
        QByteArray output;
        QByteArray errors;
    };
    virtual ~CommandRunner();
    virtual Outcome run(const QString& program, const QStringList& arguments) = 0;
};

// The real one: QProcess, at most `timeoutMs` per program.
class ProcessRunner : public CommandRunner {
public:
    explicit ProcessRunner(int timeoutMs = 30000) : timeoutMs_(timeoutMs) {}
    Outcome run(const QString& program, const QStringList& arguments) override;

private:
    int timeoutMs_;
};

// What is known about the schedule of one destination.
struct ScheduleStatus {
    // Whether systemd's user units can be used here; when not, `unavailableReason` says why in
    // words (and enable() gives the crontab line to use instead).
    bool available = false;
    QString unavailableReason;

    bool scheduled = false; // our timer file is there
    QTime time;             // the time of day it runs at (when scheduled)
    bool timerEnabled = false;
    // A unit file by our name that this program did not write: it is never changed or removed.
    bool foreignFile = false;

    // The last run (only when systemd answers and the service has run).
    //   Unknown: the timer started it at lastRunTime, and systemd no longer knows how it ended
    //   (the user's service manager has restarted since).
    enum class LastRun { Never, Running, Finished, Failed, Unknown };
    LastRun lastRun = LastRun::Never;
    QDateTime lastRunTime; // when it started
    int exitStatus = 0;    // the command's exit status
    QString result;        // systemd's word for how it ended ("success", "exit-code", "signal"...)
};

// The outcome of turning a schedule on or off.
struct ScheduleChange {
    bool ok = false;
    QString error; // in words, when not ok
    // When systemd's user units are not available: the line to add to a crontab instead (empty
    // when the backup cannot be written as one crontab line).
    QString crontabLine;
    ScheduleStatus status;
};

// Keeps one backup current with a systemd user timer: a service that runs quillmere-backup for
// the backup and a timer that starts it every day at a chosen time, both in the user's unit
// folder ($XDG_CONFIG_HOME/systemd/user), named after the destination. Both files begin with a
// marker line; a file without it was not written here and is never replaced or removed.
//
// Where systemd's user manager does not answer, nothing is written and the crontab line for the
// same command at the same time is offered instead.
//
// The calls wait for systemctl (through the runner) and belong on one thread.
class BackupSchedule {
public:
    // `unitDirectory` empty: unitDirectoryFromEnvironment(); `program` empty: findBackupProgram().
    explicit BackupSchedule(std::shared_ptr<CommandRunner> runner = {},
                            const QString& unitDirectory = {}, const QString& program = {});

    // Writes the service and the timer for `backup` at `time` (seconds are ignored), reloads
    // systemd and enables and starts the timer. Replaces an earlier schedule of ours for the same
    // destination.
    ScheduleChange enable(const ScheduledBackup& backup, QTime time);
    // Disables the timer of `destination` and removes the two files, each only if we wrote it.
    ScheduleChange disable(const QString& destination);
    // The schedule of `destination`.
    ScheduleStatus status(const QString& destination);

    // Whether systemd's user units can be used, and why not in words.
    bool available(QString* reason = nullptr);

    // The unit files' contents.
    QString serviceText(const ScheduledBackup& backup) const;
    QString timerText(const ScheduledBackup& backup, QTime time) const;
    // The line to add to a crontab for the same command at `time`; empty when an argument holds a
    // line break or another control character, which no crontab line can carry.
    QString crontabLine(const ScheduledBackup& backup, QTime time) const;
    // The command's arguments (without the program) for `backup`.
    static QStringList commandArguments(const ScheduledBackup& backup);

    QString program() const { return program_; }
    QString unitDirectory() const { return unitDirectory_; }
    QString servicePath(const QString& destination) const;
    QString timerPath(const QString& destination) const;

    // "quillmere-backup-<instance>" for a destination.
    static QString unitBaseName(const QString& destination);
    // A path escaped as `systemd-escape --path` escapes it: the path cleaned, outer slashes
    // dropped, "/" as "-", and every byte other than ASCII letters, digits, ":", "_" and "."
    // (and a leading ".") as "\xNN"; "/" alone is "-".
    static QString escapePath(const QString& path);
    // One argument (or, with `program`, the program's path) as systemd's ExecStart= reads it
    // back unchanged.
    static QString execArgument(const QString& argument, bool program = false);
    // One argument as a POSIX shell in a crontab line reads it back unchanged.
    static QString crontabArgument(const QString& argument);

    // $XDG_CONFIG_HOME/systemd/user (~/.config/systemd/user when the variable is unset).
    static QString unitDirectoryFromEnvironment();
    // The installed quillmere-backup beside the running program, else in PATH; empty if none.
    static QString findBackupProgram();

    // The first line of both files.
    static QString markerLine();
    // True when the file at `path` begins with markerLine().
    static bool writtenByUs(const QString& path);

private:
    CommandRunner::Outcome systemctl(const QStringList& arguments);
    void readSystemdState(const QString& destination, ScheduleStatus* status);

    std::shared_ptr<CommandRunner> runner_;
    QString unitDirectory_;
    QString program_;
};

} // namespace engine

#endif
