#include "backupoptions.h"

#include "serverurl.h"
#include "signinplan.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

using namespace engine;

QString backupVersionText() {
    return QStringLiteral("quillmere-backup %1\n").arg(QStringLiteral(QUILLMERE_VERSION));
}

QString backupHelpText() {
    const QString name = QStringLiteral("quillmere-backup");
    return QStringLiteral(
               "Usage: %1 [options] DESTINATION\n"
               "Backs up the mail folders of an ActiveSync account into one mbox file per folder\n"
               "in DESTINATION, and on later runs adds only what is new.\n"
               "\n"
               "  -u, --user ADDRESS          the account's address (required)\n"
               "  -s, --server URL            ActiveSync URL (default: found by Autodiscover)\n"
               "      --password-file FILE    read the password from FILE (\"-\": standard "
               "input);\n"
               "                              else $QUILLMERE_PASSWORD; else ask on the terminal\n"
               "      --device-code           Microsoft accounts: sign in with the OAuth 2.0 "
               "device\n"
               "                              authorization grant, for machines without a browser\n"
               "      --remember              keep the sign-in's refresh token in the desktop's\n"
               "                              secret store (with --device-code)\n"
               "  -f, --folder PATH           only this folder (repeatable; default: every mail\n"
               "                              folder): its path, such as Projects/Archive, or\n"
               "                              its name alone when no other folder has it\n"
               "      --folder-id ID          only the folder with this server id (repeatable),\n"
               "                              for any folder, even one without a usable name\n"
               "      --list-folders          print the folders (name, parent, type, estimate,\n"
               "                              id) and exit; DESTINATION is optional\n"
               "      --restart               download everything again from the beginning into\n"
               "                              the existing mailboxes; messages already there are\n"
               "                              kept and not saved twice, nothing is deleted. Also\n"
               "                              takes over a DESTINATION that holds another\n"
               "                              account's backup (its mail is kept)\n"
               "      --reorganize            move every mailbox of the account that an older\n"
               "                              backup saved elsewhere to where the tree layout\n"
               "                              puts it (Projects/Archive.mbox), with its state;\n"
               "                              each move is reported, a mailbox whose new place\n"
               "                              is taken stays where it is\n"
               "      --json                  print a JSON summary on standard output at the end\n"
               "  -q, --quiet                 print errors only\n"
               "      --jobs N                at most N requests to the server at once (1 to "
               "64;\n"
               "                              default 2); folders beyond them wait their turn\n"
               "      --protocol VERSION      use ActiveSync VERSION (16.1, 16.0, 14.1 or 14.0) "
               "or\n"
               "                              older, even if the server offers a newer one\n"
               "  -v, --verbose               also log every request's command, status and time,\n"
               "                              and the device policy the server sets\n"
               "      --help                  show this help and exit\n"
               "      --version               show the version and exit\n"
               "\n"
               "A run resumes the backup in DESTINATION, whether this command or the Quillmere\n"
               "wizard made it. Ctrl+C stops after the current batch; a second Ctrl+C stops at\n"
               "once. Nothing saved is lost either way.\n"
               "\n"
               "A message that cannot be read is named and skipped, and the next run tries it\n"
               "again.\n"
               "\n"
               "A folder's mailbox is named after its path: Projects.mbox, and "
               "Projects/Archive.mbox\n"
               "for its subfolder. It follows the folder when the folder is renamed or moved on\n"
               "the server, and is kept when the server resets its state (nothing already saved\n"
               "is saved twice) or deletes the folder (the run reports it as no longer on the\n"
               "server). Nothing is ever deleted.\n"
               "\n"
               "Exit status: 0 every folder complete, 1 some folder failed or some message\n"
               "could not be read, 2 usage error, 3 sign-in refused, 4 server not found or\n"
               "unreachable, 5 destination can't be written or holds another account's backup,\n"
               "130/143 stopped by SIGINT/SIGTERM.\n")
        .arg(name);
}

ParsedArguments parseBackupArguments(const QStringList& arguments) {
    ParsedArguments parsed;
    // Help and version first, as long as they come before a lone "--".
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments.at(i);
        if (a == QLatin1String("--"))
            break;
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            parsed.action = ParsedArguments::Action::ShowHelp;
            return parsed;
        }
        if (a == QLatin1String("--version")) {
            parsed.action = ParsedArguments::Action::ShowVersion;
            return parsed;
        }
    }

    auto usage = [&parsed](const QString& text) {
        parsed.action = ParsedArguments::Action::UsageError;
        parsed.error = text;
        return parsed;
    };

    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    const QCommandLineOption user({QStringLiteral("u"), QStringLiteral("user")}, QString(),
                                  QStringLiteral("ADDRESS"));
    const QCommandLineOption server({QStringLiteral("s"), QStringLiteral("server")}, QString(),
                                    QStringLiteral("URL"));
    const QCommandLineOption passwordFile(QStringLiteral("password-file"), QString(),
                                          QStringLiteral("FILE"));
    const QCommandLineOption deviceCode(QStringLiteral("device-code"));
    const QCommandLineOption remember(QStringLiteral("remember"));
    const QCommandLineOption folder({QStringLiteral("f"), QStringLiteral("folder")}, QString(),
                                    QStringLiteral("NAME"));
    const QCommandLineOption folderId(QStringLiteral("folder-id"), QString(), QStringLiteral("ID"));
    const QCommandLineOption listFolders(QStringLiteral("list-folders"));
    const QCommandLineOption restart(QStringLiteral("restart"));
    const QCommandLineOption reorganize(QStringLiteral("reorganize"));
    const QCommandLineOption json(QStringLiteral("json"));
    const QCommandLineOption quiet(QStringList{QStringLiteral("q"), QStringLiteral("quiet")});
    const QCommandLineOption verbose(QStringList{QStringLiteral("v"), QStringLiteral("verbose")});
    const QCommandLineOption protocol(QStringLiteral("protocol"), QString(),
                                      QStringLiteral("VERSION"));
    const QCommandLineOption jobs(QStringLiteral("jobs"), QString(), QStringLiteral("N"));
    parser.addOptions({user, server, passwordFile, deviceCode, remember, folder, folderId,
                       listFolders, restart, reorganize, json, quiet, verbose, protocol, jobs});
    if (!parser.parse(arguments))
        return usage(parser.errorText());

    auto single = [&parser](const QCommandLineOption& option) {
        return parser.values(option).size() > 1;
    };
    for (const QCommandLineOption* option : {&user, &server, &passwordFile, &protocol, &jobs})
        if (single(*option))
            return usage(QStringLiteral("--%1 may be given once only").arg(option->names().last()));

    BackupOptions& o = parsed.options;
    o.user = parser.value(user).trimmed();
    if (o.user.isEmpty())
        return usage(QStringLiteral("the account's address is missing (--user ADDRESS)"));
    if (parser.isSet(server)) {
        o.server = acceptedServerUrl(parser.value(server).trimmed());
        if (o.server.isEmpty())
            return usage(QStringLiteral("the server must be an https:// address, such as "
                                        "https://mail.example.com"));
    }
    o.passwordFileGiven = parser.isSet(passwordFile);
    o.passwordFile = parser.value(passwordFile);
    if (o.passwordFileGiven && o.passwordFile.isEmpty())
        return usage(QStringLiteral("--password-file needs a file name (or \"-\")"));
    o.deviceCode = parser.isSet(deviceCode);
    o.remember = parser.isSet(remember);
    if (o.deviceCode && o.passwordFileGiven)
        return usage(QStringLiteral("--device-code signs in without a password; leave out "
                                    "--password-file"));
    if (o.remember && !o.deviceCode)
        return usage(QStringLiteral("--remember goes with --device-code"));
    for (const QString& name : parser.values(folder)) {
        if (name.isEmpty())
            return usage(QStringLiteral("--folder needs a folder name (a folder without a name "
                                        "is chosen with --folder-id)"));
        if (!o.folders.contains(name))
            o.folders << name;
    }
    for (const QString& id : parser.values(folderId)) {
        if (id.isEmpty())
            return usage(QStringLiteral("--folder-id needs a folder's id (see --list-folders)"));
        if (!o.folderIds.contains(id))
            o.folderIds << id;
    }
    o.listFolders = parser.isSet(listFolders);
    o.restart = parser.isSet(restart);
    o.reorganize = parser.isSet(reorganize);
    o.json = parser.isSet(json);
    o.quiet = parser.isSet(quiet);
    o.verbose = parser.isSet(verbose);
    if (o.quiet && o.verbose)
        return usage(QStringLiteral("--quiet and --verbose exclude each other"));
    if (parser.isSet(protocol)) {
        o.protocol = parser.value(protocol).trimmed();
        if (!engine::SignInPlan::isKnownProtocolVersion(o.protocol.toStdString()))
            return usage(QStringLiteral("--protocol takes 16.1, 16.0, 14.1 or 14.0"));
    }
    if (parser.isSet(jobs)) {
        bool ok = false;
        o.jobs = parser.value(jobs).trimmed().toInt(&ok);
        if (!ok || o.jobs < 1 || o.jobs > 64)
            return usage(QStringLiteral("--jobs takes a number from 1 to 64"));
    }
    if (o.listFolders &&
        (o.restart || o.reorganize || o.json || !o.folders.isEmpty() || !o.folderIds.isEmpty()))
        return usage(QStringLiteral("--list-folders goes with neither --folder, --restart, "
                                    "--reorganize nor --json"));

    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1)
        return usage(QStringLiteral("one DESTINATION only, got %1").arg(positional.size()));
    if (positional.isEmpty() && !o.listFolders)
        return usage(QStringLiteral("the DESTINATION folder is missing"));
    if (!positional.isEmpty()) {
        if (positional.first().isEmpty())
            return usage(QStringLiteral("the DESTINATION folder is empty"));
        o.destination = QDir::cleanPath(QFileInfo(positional.first()).absoluteFilePath());
    }
    return parsed;
}
