// SPDX-License-Identifier: GPL-3.0-or-later
#include "accountsrun.h"

#include "backuprun.h"
#include "displaytext.h"
#include "exitcodes.h"
#include "jsonsummary.h"
#include "microsoftaccount.h"
#include "stopsignals.h"
#include "wording.h"

#include <QJsonArray>

#include <cstdio>

using namespace engine;

namespace {

// Flushing after each line keeps messages sent to stdout and stderr in the order they were written
// when both end up in the same terminal or log.
void writeLine(std::FILE* out, const QString& text) {
    const QByteArray bytes = displayLines(text).toLocal8Bit() + '\n';
    std::fputs(bytes.constData(), out);
    std::fflush(out);
}

// Gives an exit code a rank from 0 to 7, because the numeric values of the codes do not say which
// outcome is graver. A code not named here ranks 1: worse than complete, but below every failure
// that has a case of its own.
int severity(int code) {
    if (code >= 128)
        return 7;
    switch (code) {
    case exitcode::usage:
        return 6;
    case exitcode::signInRefused:
        return 5;
    case exitcode::serverUnreachable:
        return 4;
    case exitcode::destination:
        return 3;
    case exitcode::folderFailed:
        return 2;
    case exitcode::complete:
        return 0;
    default:
        return 1;
    }
}

} // namespace

// On equal rank `a` is kept, so a caller that folds codes one by one reports the first of the
// gravest. Folding complete, folderFailed, signInRefused, folderFailed gives signInRefused.
int worseExitCode(int a, int b) {
    return severity(b) > severity(a) ? b : a;
}

// Starts from a copy of the command line's options and lays the account's keys over it wherever
// the matching "Given" flag is false. The user and the destination are taken from the account in
// all cases.
BackupOptions optionsForAccount(const AccountConfig& account, const ParsedArguments& parsed,
                                bool oneOfSeveral) {
    const AccountChoice& given = parsed.accounts;
    BackupOptions o = parsed.options;
    o.account = account.name;
    o.oneOfSeveral = oneOfSeveral;
    o.user = account.user;
    o.destination = account.destination;
    if (!given.serverGiven) {
        o.server = account.server;
        o.serverAsGiven = account.serverAsGiven;
    }
    // The ids go together with the names, so that the account's own list is the whole selection.
    if (!given.foldersGiven) {
        o.folders = account.folders;
        o.folderIds.clear();
    }
    // NoClass means the account sets no classes; the value already in the parsed options then
    // stays.
    if (!given.classesGiven && account.classes != NoClass)
        o.classes = account.classes;
    // Either flag sets aside all of the account's sign-in keys as one group, so a password source
    // from the file is never mixed with a sign-in chosen on the command line.
    if (!given.passwordGiven && !given.deviceCodeGiven) {
        o.passwordFileGiven = !account.passwordFile.isEmpty();
        o.passwordFile = account.passwordFile;
        o.passwordKeyring = account.passwordKeyring;
        // A Microsoft account of the file signs in as a scheduled run can: with the sign-in an
        // earlier run remembered (a code only when there is none).
        o.deviceCode = account.microsoft || isMicrosoftAddress(account.user);
        o.remember = o.deviceCode;
    }
    return o;
}

// The pointers in `chosen` point into config.accounts, so `config` must outlive them and its list
// must not change meanwhile. After a false return `chosen` may still hold the names found before
// the unknown one.
bool chooseAccounts(const BackupConfig& config, const AccountChoice& choice,
                    std::vector<const AccountConfig*>& chosen, QString* error) {
    chosen.clear();
    if (choice.all) {
        // A shardCount of 0 means no sharding. With a count of 3, each account matches just one of
        // the indexes 0, 1 and 2, so three runs together cover the file without overlap. A shard
        // can come out empty, which still returns true.
        for (const AccountConfig& account : config.accounts)
            if (choice.shardCount == 0 ||
                shardOf(account.name, choice.shardCount) == choice.shardIndex)
                chosen.push_back(&account);
        return true;
    }
    for (const QString& name : choice.names) {
        const AccountConfig* account = config.find(name);
        if (!account) {
            QStringList names;
            for (const AccountConfig& a : config.accounts)
                names << a.name;
            if (error)
                *error = names.isEmpty()
                             ? QStringLiteral("%1 has no accounts").arg(config.file)
                             : QStringLiteral("%1 has no account [%2]; its accounts are %3")
                                   .arg(config.file, name, names.join(QStringLiteral(", ")));
            return false;
        }
        chosen.push_back(account);
    }
    return true;
}

// Reads the file and resolves the names before the first account runs, so a mistake in either
// returns the usage status with nothing backed up.
int runAccounts(const ParsedArguments& parsed, StopSignals& stop,
                const engine::NetworkSetup& networkSetup) {
    const AccountChoice& choice = parsed.accounts;
    const QString file =
        choice.configFile.isEmpty() ? defaultBackupConfigFile() : choice.configFile;
    auto usage = [](const QString& text) {
        writeLine(stderr, QStringLiteral("quillmere-backup: %1").arg(displayText(text)));
        return exitcode::usage;
    };
    BackupConfig config;
    QString why;
    if (!readBackupConfig(file, config, &why))
        return usage(why);
    std::vector<const AccountConfig*> chosen;
    if (!chooseAccounts(config, choice, chosen, &why))
        return usage(why);
    const BackupOptions& general = parsed.options;
    // Two cases end here: a file without accounts is a usage error, while a shard that no account
    // hashes into is a normal outcome and counts as complete.
    if (chosen.empty()) {
        if (config.accounts.empty())
            return usage(QStringLiteral("%1 has no accounts").arg(file));
        if (!general.quiet)
            writeLine(stderr, QStringLiteral("quillmere-backup: no account of %1 is in shard "
                                             "%2/%3; nothing to do")
                                  .arg(file)
                                  .arg(choice.shardIndex)
                                  .arg(choice.shardCount));
        // An empty array is still written, so that a program reading stdout gets a document in
        // this case too.
        if (general.json) {
            const QByteArray text = accountsJsonSummary(exitcode::complete, QJsonArray());
            std::fwrite(text.constData(), 1, std::size_t(text.size()), stdout);
            std::fflush(stdout);
        }
        return exitcode::complete;
    }

    // With --all even one chosen account counts as several, so the form of the output does not
    // depend on how many accounts a shard happens to hold.
    const bool several = choice.all || chosen.size() > 1;
    int worst = exitcode::complete;
    QJsonArray summaries;
    QStringList lines;
    for (const AccountConfig* account : chosen) {
        // The loop goes on instead of breaking, so that each account left over gets its "not
        // begun" line. Such an account has no entry in the JSON summaries.
        if (stop.stopRequested()) {
            lines << QStringLiteral("%1: not begun, stopped").arg(account->name);
            continue;
        }
        BackupRun run(optionsForAccount(*account, parsed, several), stop, networkSetup);
        const int code = run.exec();
        worst = worseExitCode(worst, code);
        summaries.append(run.summaryObject());
        lines << (run.endedEarly()
                      ? QStringLiteral("%1: not backed up (exit status %2): %3")
                            .arg(account->name)
                            .arg(code)
                            .arg(run.summaryLine())
                      : QStringLiteral("%1: %2").arg(account->name, run.summaryLine()));
    }
    if (!several)
        return worst;
    if (!general.quiet) {
        // With JSON the readable lines move to stderr, leaving stdout to the JSON text alone.
        std::FILE* out = general.json ? stderr : stdout;
        if (chosen.size() > 1)
            writeLine(out, QStringLiteral("%1:").arg(counted(qint64(chosen.size()),
                                                             QStringLiteral("account"),
                                                             QStringLiteral("accounts"))));
        for (const QString& line : lines)
            writeLine(out, line);
    }
    if (general.json) {
        const QByteArray text = accountsJsonSummary(worst, summaries);
        std::fwrite(text.constData(), 1, std::size_t(text.size()), stdout);
        std::fflush(stdout);
    }
    return worst;
}
