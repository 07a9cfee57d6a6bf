// SPDX-License-Identifier: GPL-3.0-or-later
#include "backupoptions.h"

#include "backupconfig.h"
#include "itemclasses.h"
#include "serverurl.h"
#include "signinplan.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

using namespace engine;

// Turns the command line into a ParsedArguments value and supplies the help and version texts.
// Help and version are looked for first, then QCommandLineParser splits the arguments, then the
// checks run in a fixed order and the first mistake ends the parse with one line of text. A run
// has one of two forms, an account given with --user and a destination, or accounts of the
// configuration file, and the last checks depend on which it is. Nothing is printed here: the
// caller acts on the action it gets back.
QString backupVersionText() {
    return QStringLiteral("quillmere-backup %1\n").arg(QStringLiteral(QUILLMERE_VERSION));
}

// One arg() call fills all three "%1" of the usage lines, because QString::arg replaces each
// occurrence of the lowest numbered place marker. A percent sign followed by a digit anywhere else
// in this text would be taken for a marker as well. Some lines are split into two literals only to
// keep the source narrow; the compiler joins them, so the printed line has no break there.
QString backupHelpText() {
    const QString name = QStringLiteral("quillmere-backup");
    return QStringLiteral(
               "Usage: %1 [options] -u ADDRESS DESTINATION\n"
               "       %1 [options] NAME...\n"
               "       %1 [options] --all [--shard I/N]\n"
               "Backs up an ActiveSync account into DESTINATION: each mail folder into an mbox\n"
               "file, each contacts, calendar or tasks folder into a folder of vCard or\n"
               "iCalendar files (Contacts/<id>.vcf, Calendar/<id>.ics) with one import file\n"
               "beside them (Contacts.vcf, Calendar.ics). Later runs add only what is new.\n"
               "The second form backs up the accounts NAME of the configuration file, the\n"
               "third all of them.\n"
               "\n"
               "  -u, --user ADDRESS          the account's address\n"
               "  -s, --server URL            ActiveSync URL (default: found by Autodiscover)\n"
               "      --password-file FILE    read the password from FILE (\"-\": standard "
               "input);\n"
               "                              else $QUILLMERE_PASSWORD; else ask on the terminal\n"
               "      --password-keyring      take the password the Quillmere wizard kept in the\n"
               "                              desktop's secret store for ADDRESS and URL (needs\n"
               "                              --server), as a scheduled backup does\n"
               "      --device-code           Microsoft accounts: sign in with the OAuth 2.0 "
               "device\n"
               "                              authorization grant, for machines without a browser\n"
               "      --remember              keep the sign-in's refresh token in the desktop's\n"
               "                              secret store (with --device-code); later runs use\n"
               "                              it without showing a code\n"
               "      --classes LIST          what to back up: a comma-separated list of mail,\n"
               "                              contacts, calendar and tasks (default: all four)\n"
               "  -f, --folder PATH           only this folder (repeatable; default: every\n"
               "                              folder of the classes): its path, such as\n"
               "                              Projects/Archive, or its name alone when no other\n"
               "                              folder has it\n"
               "      --folder-id ID          only the folder with this server id (repeatable),\n"
               "                              for any folder, even one without a usable name\n"
               "      --list-folders          print the folders of the classes (name, parent,\n"
               "                              type, estimate, id) and exit; DESTINATION is\n"
               "                              optional. With --json: a JSON array of them\n"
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
               "      --config FILE           the configuration file (default:\n"
               "                              $XDG_CONFIG_HOME/quillmere/backup.conf, that is\n"
               "                              ~/.config/quillmere/backup.conf)\n"
               "      --all                   back up every account of the configuration file in\n"
               "                              turn; one failing does not stop the others\n"
               "      --shard I/N             with --all: only the accounts of shard I of N\n"
               "                              (0 <= I < N), for N machines or jobs sharing them\n"
               "      --help                  show this help and exit\n"
               "      --version               show the version and exit\n"
               "\n"
               "The configuration file has one section per account, named NAME (letters,\n"
               "digits and \". _ @ + -\"):\n"
               "    [work]\n"
               "    user = me@example.com\n"
               "    server = https://mail.example.com\n"
               "    destination = ~/Backups/work\n"
               "    folders = Inbox, Projects/Archive\n"
               "    classes = mail, contacts\n"
               "    password = keyring\n"
               "Keys: user and destination (required), server, folders (comma-separated; \"\\,\"\n"
               "is a comma in a name), classes, password-file (a file whose first line is the\n"
               "password), password = keyring (the secret store; needs server), sign-in =\n"
               "microsoft (the remembered Microsoft sign-in, as --device-code --remember).\n"
               "Without a password key the password comes from $QUILLMERE_PASSWORD or the\n"
               "terminal. Unknown keys and bad values are errors naming the file and the line.\n"
               "With one NAME, --server, --folder/--folder-id, --classes, --password-file,\n"
               "--password-keyring and --device-code replace the account's keys of the same\n"
               "meaning; with several or --all only --classes does, and those naming one\n"
               "account's things are refused. --jobs, --protocol, --restart, --reorganize, -q,\n"
               "-v and --json apply to every account run. --user never reads the file.\n"
               "\n"
               "--shard I/N takes the accounts whose section name, hashed with 64-bit FNV-1a\n"
               "over its UTF-8 bytes, is I modulo N: a rule that never changes, so that each\n"
               "account is in exactly one shard and stays there.\n"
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
               "could not be read, 2 usage error (or an account's settings are wrong), 3\n"
               "sign-in refused, 4 server not found or unreachable, 5 destination can't be\n"
               "written or holds another account's backup, 130/143 stopped by SIGINT/SIGTERM.\n"
               "With several accounts the status is the worst of theirs, in this order: stopped\n"
               "by a signal, 2, 3, 4, 5, 1, 0. A signal stops the accounts not yet begun too.\n")
        .arg(name);
}

// Fills `parsed` step by step and returns early at the first mistake, so the order of the checks
// decides which message a command line with several mistakes gets. Later checks count on earlier
// ones: the form of the run (--user or configuration file) is settled before --shard is looked at,
// and the password options are known before the checks on combinations.
ParsedArguments parseBackupArguments(const QStringList& arguments) {
    ParsedArguments parsed;
    // Help and version first, as long as they come before a lone "--".
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments.at(i);
        // After a lone "--" everything is a positional argument, so a destination that is really
        // named "--help" can still be given as "-- --help".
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

    // Marks the result as a usage error and returns a copy of it, so that each check can end the
    // parse with "return usage(...)". What was parsed before stays in the copy, but only the error
    // text counts then.
    auto usage = [&parsed](const QString& text) {
        parsed.action = ParsedArguments::Action::UsageError;
        parsed.error = text;
        return parsed;
    };

    QCommandLineParser parser;
    // Letters after a single dash are separate short options: "-qv" is -q and -v, not an option
    // named "qv".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    const QCommandLineOption user({QStringLiteral("u"), QStringLiteral("user")}, QString(),
                                  QStringLiteral("ADDRESS"));
    const QCommandLineOption server({QStringLiteral("s"), QStringLiteral("server")}, QString(),
                                    QStringLiteral("URL"));
    const QCommandLineOption passwordFile(QStringLiteral("password-file"), QString(),
                                          QStringLiteral("FILE"));
    const QCommandLineOption passwordKeyring(QStringLiteral("password-keyring"));
    const QCommandLineOption deviceCode(QStringLiteral("device-code"));
    const QCommandLineOption remember(QStringLiteral("remember"));
    const QCommandLineOption classes(QStringLiteral("classes"), QString(), QStringLiteral("LIST"));
    // In the options with two names the short one comes first and the long one last. The message
    // about repeated options relies on this when it takes names().last().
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
    const QCommandLineOption config(QStringLiteral("config"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption all(QStringLiteral("all"));
    const QCommandLineOption shard(QStringLiteral("shard"), QString(), QStringLiteral("I/N"));
    parser.addOptions({user,    server, passwordFile, passwordKeyring, deviceCode, remember,
                       classes, folder, folderId,     listFolders,     restart,    reorganize,
                       json,    quiet,  verbose,      protocol,        jobs,       config,
                       all,     shard});
    // parse() only reports an unknown option or a missing value through its return value, where
    // process() would print a message and exit the program by itself. The caller thus keeps
    // control of the output and the exit status.
    if (!parser.parse(arguments))
        return usage(parser.errorText());

    // True when the option was given more than once, that is, when the "once only" rule is broken.
    auto single = [&parser](const QCommandLineOption& option) {
        return parser.values(option).size() > 1;
    };
    // value() returns the last of several values, so without this check "--server A --server B"
    // would silently use B. --folder and --folder-id are left out because they may be repeated,
    // and the options without a value because repeating them changes nothing.
    for (const QCommandLineOption* option :
         {&user, &server, &passwordFile, &protocol, &jobs, &classes, &config, &shard})
        if (single(*option))
            return usage(QStringLiteral("--%1 may be given once only").arg(option->names().last()));

    // Both are references into `parsed`, so what is stored through them is part of the result at
    // every return.
    BackupOptions& o = parsed.options;
    AccountChoice& accounts = parsed.accounts;
    const QStringList positional = parser.positionalArguments();
    // Trimmed, so that an address made of blanks only counts as missing below.
    o.user = parser.value(user).trimmed();
    accounts.all = parser.isSet(all);
    if (parser.isSet(config)) {
        accounts.configFile = parser.value(config);
        if (accounts.configFile.isEmpty())
            return usage(QStringLiteral("--config needs a file name"));
        // Made absolute against the current folder now, so that the path means the same wherever
        // it is used later. Run in /home/me, "conf/../backup.conf" becomes /home/me/backup.conf.
        accounts.configFile = QDir::cleanPath(QFileInfo(accounts.configFile).absoluteFilePath());
    }
    // The two forms part here. With --user the positional arguments are the destination, checked
    // at the end; without it they are account names, checked at once.
    if (parser.isSet(user)) {
        if (o.user.isEmpty())
            return usage(QStringLiteral("the account's address is missing (--user ADDRESS)"));
        if (accounts.all || parser.isSet(config))
            return usage(QStringLiteral("--user names the account on the command line; the "
                                        "configuration file's accounts are named by NAME or "
                                        "--all, without --user"));
    } else {
        if (accounts.all && !positional.isEmpty())
            return usage(QStringLiteral("--all takes every account of the configuration file; "
                                        "leave out the names"));
        for (const QString& name : positional) {
            // A slash or an empty text cannot be an account name but looks like a destination, so
            // "quillmere-backup /mnt/backup" is told that the address is missing. Other wrong
            // names, such as "my work" with its blank, get the rule for names instead.
            if (!isAccountName(name))
                return usage(
                    name.contains(QLatin1Char('/')) || name.isEmpty()
                        ? QStringLiteral("the account's address is missing (--user ADDRESS "
                                         "DESTINATION, or an account of the configuration file "
                                         "by its NAME)")
                        : QStringLiteral("\"%1\" is not an account name of the configuration "
                                         "file (letters, digits and \". _ @ + -\")")
                              .arg(name));
            // A repeated name is dropped and the order kept: "work home work" runs work, then
            // home. It also makes "work work" count as one account below, so the options for a
            // single account stay allowed.
            if (!accounts.names.contains(name))
                accounts.names << name;
        }
        // Reached with neither --user, --all nor a name, so there is no account to run at all.
        if (!accounts.fromConfig())
            return usage(QStringLiteral("the account's address is missing (--user ADDRESS), or "
                                        "name an account of the configuration file (NAME or "
                                        "--all)"));
    }
    if (parser.isSet(shard)) {
        // This refuses --shard beside --user too, because --user together with --all has already
        // been turned down and `all` is false there.
        if (!accounts.all)
            return usage(QStringLiteral("--shard goes with --all"));
        // Fills index and count together. Without the option the count keeps its 0, which stands
        // for no sharding.
        if (!parseShard(parser.value(shard), &accounts.shardIndex, &accounts.shardCount))
            return usage(QStringLiteral("--shard takes I/N with 0 <= I < N, such as 0/4"));
    }

    if (parser.isSet(server)) {
        // Both forms are kept: the accepted one is used to connect, the written one is a second
        // key under which the secret store may hold the password. An empty result of
        // acceptedServerUrl() means the address was refused.
        o.serverAsGiven = parser.value(server).trimmed();
        o.server = acceptedServerUrl(o.serverAsGiven);
        if (o.server.isEmpty())
            return usage(QStringLiteral("the server must be an https:// address, such as "
                                        "https://mail.example.com"));
    }
    // Whether the option was given is kept apart from its value, so that an empty file name is
    // reported as a mistake instead of passing for an absent option.
    o.passwordFileGiven = parser.isSet(passwordFile);
    o.passwordFile = parser.value(passwordFile);
    if (o.passwordFileGiven && o.passwordFile.isEmpty())
        return usage(QStringLiteral("--password-file needs a file name (or \"-\")"));
    o.passwordKeyring = parser.isSet(passwordKeyring);
    o.deviceCode = parser.isSet(deviceCode);
    o.remember = parser.isSet(remember);
    // A run takes its sign-in from one source. These three checks refuse combinations in which one
    // option would have to be ignored, and --remember alone, since it is the device-code sign-in
    // whose token is kept.
    if (o.passwordKeyring && o.passwordFileGiven)
        return usage(QStringLiteral("--password-keyring and --password-file exclude each other"));
    if (o.deviceCode && (o.passwordFileGiven || o.passwordKeyring))
        return usage(QStringLiteral("--device-code signs in without a password; leave out "
                                    "--password-file and --password-keyring"));
    if (o.remember && !o.deviceCode)
        return usage(QStringLiteral("--remember goes with --device-code"));
    // Without the option the default, every class, stays in place. NoClass from the parser means
    // that the list was not understood, and `why` then says what was wrong with it.
    if (parser.isSet(classes)) {
        QString why;
        o.classes = parseItemClasses(parser.value(classes), &why);
        if (o.classes == engine::NoClass)
            return usage(QStringLiteral("--classes: %1").arg(why));
    }
    // Names are compared and kept exactly as written, without trimming, because blanks can belong
    // to a folder's name. A repeated name is kept once.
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
    // One asks for errors only, the other for more lines than usual, so neither could be honoured
    // beside the other.
    if (o.quiet && o.verbose)
        return usage(QStringLiteral("--quiet and --verbose exclude each other"));
    if (parser.isSet(protocol)) {
        o.protocol = parser.value(protocol).trimmed();
        // The version is checked against the known ones here, so a typing mistake ends as a usage
        // error before any request is made.
        if (!engine::SignInPlan::isKnownProtocolVersion(o.protocol.toStdString()))
            return usage(QStringLiteral("--protocol takes 16.1, 16.0, 14.1 or 14.0"));
    }
    if (parser.isSet(jobs)) {
        bool ok = false;
        // toInt() clears `ok` for text that is not a whole number or does not fit an int. " 8 "
        // gives 8, while "4x", "0" and "65" are refused. Zero must not pass, because jobs == 0
        // means that the option was not given and the setting's value applies.
        o.jobs = parser.value(jobs).trimmed().toInt(&ok);
        if (!ok || o.jobs < 1 || o.jobs > 64)
            return usage(QStringLiteral("--jobs takes a number from 1 to 64"));
    }
    // A listing shows the folders and downloads nothing, so options that choose folders for a
    // download or change how it treats the mailboxes have no meaning beside it.
    if (o.listFolders &&
        (o.restart || o.reorganize || !o.folders.isEmpty() || !o.folderIds.isEmpty()))
        return usage(QStringLiteral("--list-folders goes with neither --folder, --restart nor "
                                    "--reorganize"));

    // Records what was really on the command line, so that the caller can tell an override from a
    // default. The options alone do not show it: `classes` holds every class both when nothing was
    // given and when all four were listed.
    accounts.serverGiven = parser.isSet(server);
    accounts.foldersGiven = !o.folders.isEmpty() || !o.folderIds.isEmpty();
    accounts.classesGiven = parser.isSet(classes);
    accounts.passwordGiven = o.passwordFileGiven || o.passwordKeyring;
    accounts.deviceCodeGiven = o.deviceCode;
    if (accounts.fromConfig()) {
        // --all counts as several accounts whatever the file holds, since the file has not been
        // read yet. The options are gathered before the check, so "--all --server URL
        // --device-code" gets one message naming both instead of one mistake per try.
        if (accounts.all || accounts.names.size() > 1) {
            QStringList oneAccount;
            if (accounts.serverGiven)
                oneAccount << QStringLiteral("--server");
            if (accounts.foldersGiven)
                oneAccount << QStringLiteral("--folder");
            if (o.passwordFileGiven)
                oneAccount << QStringLiteral("--password-file");
            if (o.passwordKeyring)
                oneAccount << QStringLiteral("--password-keyring");
            if (o.deviceCode)
                oneAccount << QStringLiteral("--device-code");
            if (o.listFolders)
                oneAccount << QStringLiteral("--list-folders");
            if (!oneAccount.isEmpty())
                return usage(QStringLiteral("%1 name one account's things; with several accounts "
                                            "give them in the configuration file")
                                 .arg(oneAccount.join(QStringLiteral(", "))));
        }
        // The checks below read the positional arguments as a destination. Here they were account
        // names, and the destination comes from each account's section, so the parse ends.
        return parsed;
    }
    // Checked for the --user form only: an account of the configuration file may still get its
    // server from its section.
    if (o.passwordKeyring && o.server.isEmpty())
        return usage(QStringLiteral("--password-keyring needs --server URL: the secret store "
                                    "keeps the password under the server's address"));

    if (positional.size() > 1)
        return usage(QStringLiteral("one DESTINATION only, got %1").arg(positional.size()));
    // Only a listing may do without a destination. The field then stays empty, which tells the run
    // that there is no backup to go on from.
    if (positional.isEmpty() && !o.listFolders)
        return usage(QStringLiteral("the DESTINATION folder is missing"));
    if (!positional.isEmpty()) {
        // An empty argument, such as a quoted shell variable that is not set, is refused before it
        // is resolved against the current folder.
        if (positional.first().isEmpty())
            return usage(QStringLiteral("the DESTINATION folder is empty"));
        // Absolute and without "." or ".." parts, so the same folder written in two such ways
        // gives the same path: in /home/me, "mail" and "./x/../mail" both become /home/me/mail.
        o.destination = QDir::cleanPath(QFileInfo(positional.first()).absoluteFilePath());
    }
    return parsed;
}
