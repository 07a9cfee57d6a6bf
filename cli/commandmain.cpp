// SPDX-License-Identifier: GPL-3.0-or-later
#include "commandmain.h"

#include "accountsrun.h"
#include "applicationidentity.h"
#include "backupoptions.h"
#include "backuprun.h"
#include "exitcodes.h"
#include "requestlogging.h"
#include "runtime.h"
#include "stopsignals.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <sys/prctl.h>

using namespace engine;

namespace {

void print(std::FILE* out, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fputs(bytes.constData(), out);
    std::fflush(out);
}

} // namespace

int runBackupCommand(int argc, char* argv[], const engine::NetworkSetup& networkSetup) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Help, version and mistakes are answered before anything else: no display, no network.
    const ParsedArguments parsed = parseBackupArguments(arguments);
    switch (parsed.action) {
    case ParsedArguments::Action::ShowHelp:
        print(stdout, backupHelpText());
        return exitcode::complete;
    case ParsedArguments::Action::ShowVersion:
        print(stdout, backupVersionText());
        return exitcode::complete;
    case ParsedArguments::Action::UsageError:
        print(stderr, QStringLiteral("quillmere-backup: %1\nTry 'quillmere-backup --help'.\n")
                          .arg(parsed.error));
        return exitcode::usage;
    case ParsedArguments::Action::Run:
        break;
    }

    // The password lives in this process's memory: no core dump may carry it to the disk.
    prctl(PR_SET_DUMPABLE, 0);
    setApplicationIdentity();
    // Ready before anything connects; released after the run and the application are gone.
    const Runtime runtime;
    QCoreApplication application(argc, argv);
    if (parsed.options.verbose)
        startRequestLogging();
    int code = exitcode::complete;
    {
        StopSignals stop;
        if (parsed.accounts.fromConfig()) {
            code = runAccounts(parsed, stop, networkSetup);
        } else {
            BackupRun run(parsed.options, stop, networkSetup);
            code = run.exec();
        }
    }
    stopRequestLogging();
    return code;
}
