// SPDX-License-Identifier: GPL-3.0-or-later
#include "backupconfig.h"

#include "itemclasses.h"
#include "serverurl.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstring>
#include <ini.h>
#include <map>
#include <set>

namespace {

// What the parser's callbacks share: the text, where the reader stands, and the first error.
struct ParseState {
    const QString* file = nullptr;
    QByteArray text;
    // Byte offset in `text` of the first line not yet handed out.
    qsizetype position = 0;
    int line = 0; // the line the reader handed out last
    // Zero means no error so far; lines count from 1, and both callbacks test this before doing
    // anything.
    int errorLine = 0;
    QString error;
    BackupConfig* config = nullptr;
    // Holds indexes, not pointers, because adding an account can reallocate the vector.
    std::map<QString, std::size_t> sections; // name -> index in config->accounts
    std::set<std::pair<QString, QString>> keysSeen;

    // Only the first error is kept, since later ones may merely follow from it. It returns false
    // so that a caller can pass the failure straight on.
    bool fail(int at, const QString& text) {
        if (errorLine == 0) {
            errorLine = at;
            error = text;
        }
        return false;
    }
};

// Hands the parser one line at a time, so that a key's line is known while it is handled, and
// notes the sections as they begin (a section without keys is still an account to check).
char* readLine(char* str, int num, void* stream) {
    auto* state = static_cast<ParseState*>(stream);
    // A null return looks like the end of the file to the parser. That is how an error ends the
    // parse early; readBackupConfig then finds it in errorLine.
    if (state->errorLine != 0 || state->position >= state->text.size())
        return nullptr;
    // The newline stays part of the line, and the last line may lack one: "a\nb" is handed out as
    // "a\n" and then "b".
    qsizetype end = state->text.indexOf('\n', state->position);
    end = end < 0 ? state->text.size() : end + 1;
    const QByteArray line = state->text.mid(state->position, end - state->position);
    state->position = end;
    ++state->line;
    // `num` is the size of the parser's buffer. A longer line is refused rather than split,
    // because one call must stand for one line or `line` would no longer match the parser's own
    // count.
    if (line.size() > num - 2) {
        state->fail(state->line,
                    QStringLiteral("the line is longer than %1 characters").arg(num - 2));
        return nullptr;
    }
    // The parser works on C strings, so a NUL would silently hide the rest of the line from it.
    if (line.contains('\0')) {
        state->fail(state->line, QStringLiteral("the line holds a NUL byte"));
        return nullptr;
    }
    const QByteArray trimmed = line.trimmed();
    if (trimmed.startsWith('[')) {
        const qsizetype close = trimmed.indexOf(']');
        // For "[ work ]" the bracket closes at 7, mid(1, 6) gives " work " and trimming leaves
        // "work". handleKey trims the section name too, so its lookup finds the same name.
        const QString name =
            QString::fromUtf8(close > 0 ? trimmed.mid(1, close - 1) : QByteArray()).trimmed();
        if (close < 0)
            state->fail(state->line, QStringLiteral("a section's \"[\" has no \"]\""));
        else if (!isAccountName(name))
            state->fail(state->line,
                        QStringLiteral("\"[%1]\" is not an account name: use letters, digits and "
                                       "\". _ @ + -\", not beginning with \"-\"")
                            .arg(name));
        else if (state->sections.count(name) > 0)
            state->fail(state->line, QStringLiteral("the account [%1] is given twice").arg(name));
        if (state->errorLine != 0)
            return nullptr;
        AccountConfig account;
        account.name = name;
        account.line = state->line;
        // The size before push_back is the index the new account is about to get.
        state->sections[name] = state->config->accounts.size();
        state->config->accounts.push_back(account);
    }
    std::memcpy(str, line.constData(), std::size_t(line.size()));
    str[line.size()] = '\0';
    return str;
}

// Splits at commas. A backslash escapes only a comma or another backslash and is an ordinary
// character elsewhere, so `a\,b, c` gives "a,b" and "c". Items are trimmed, and `ok` turns false
// if one is empty, as in "a,,b" or after a trailing comma.
QStringList splitList(const QString& value, bool* ok) {
    QStringList items;
    QString current;
    *ok = true;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c == QLatin1Char('\\') && i + 1 < value.size() &&
            (value.at(i + 1) == QLatin1Char(',') || value.at(i + 1) == QLatin1Char('\\'))) {
            // Stepping `i` here consumes the escaped character, which would otherwise be read as a
            // separator or as the start of another escape.
            current += value.at(++i);
        } else if (c == QLatin1Char(',')) {
            items << current.trimmed();
            current.clear();
        } else {
            current += c;
        }
    }
    items << current.trimmed();
    for (const QString& item : items)
        if (item.isEmpty())
            *ok = false;
    return items;
}

// Called by the parser for each key; returns 1 to accept it and 0 to report an error on its line.
// Each account was already added by readLine when its section header was read, so this only fills
// in fields.
int handleKey(void* user, const char* section, const char* name, const char* value) {
    auto* state = static_cast<ParseState*>(user);
    if (state->errorLine != 0)
        return 0;
    const int at = state->line;
    const QString key = QString::fromUtf8(name);
    const QString text = QString::fromUtf8(value).trimmed();
    const QString sectionName = QString::fromUtf8(section).trimmed();
    auto bad = [&](const QString& what) {
        return int(state->fail(at, QStringLiteral("%1: %2").arg(key, what)));
    };
    const auto found = state->sections.find(sectionName);
    if (sectionName.isEmpty() || found == state->sections.end())
        return bad(QStringLiteral("a key outside any [account] section"));
    // The parser passes an indented continuation line as a further call with the same key, so such
    // a line is refused here as well and values stay on one line.
    if (!state->keysSeen.insert({sectionName, key}).second)
        return bad(QStringLiteral("given twice in [%1] (a line that begins with a space "
                                  "continues the one before)")
                       .arg(sectionName));
    AccountConfig& account = state->config->accounts[found->second];
    // Because empty values are refused for every key, an empty field in an account can later be
    // taken to mean that the key was not given.
    if (text.isEmpty())
        return bad(QStringLiteral("the value is empty"));

    if (key == QLatin1String("user")) {
        account.user = text;
    } else if (key == QLatin1String("server")) {
        // An empty result means the address was refused. The text as typed is kept beside the
        // accepted form.
        account.server = engine::acceptedServerUrl(text);
        account.serverAsGiven = text;
        if (account.server.isEmpty())
            return bad(QStringLiteral("\"%1\" is not an https:// address, such as "
                                      "https://mail.example.com")
                           .arg(text));
    } else if (key == QLatin1String("destination")) {
        QString path = text;
        // Dropping only the "~" keeps the slash: with the home /home/a, "~/mail" becomes
        // "/home/a/mail". The form "~other/mail" is not expanded and fails the absolute path test.
        if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
            path = QDir::homePath() + path.mid(1);
        if (!QDir::isAbsolutePath(path))
            return bad(QStringLiteral("\"%1\" is not an absolute path (or one beginning with "
                                      "~/)")
                           .arg(text));
        account.destination = QDir::cleanPath(path);
    } else if (key == QLatin1String("folders")) {
        bool ok = false;
        account.folders = splitList(text, &ok);
        account.folders.removeDuplicates();
        if (!ok)
            return bad(QStringLiteral("an empty folder name in the list"));
    } else if (key == QLatin1String("classes")) {
        QString why;
        account.classes = parseItemClasses(text, &why);
        if (account.classes == 0)
            return bad(why);
    } else if (key == QLatin1String("password-file")) {
        if (text == QLatin1String("-"))
            return bad(QStringLiteral("standard input (\"-\") is for the command line's "
                                      "--password-file"));
        QString path = text;
        // A bare "~" is not expanded here, unlike for destination, since the home folder cannot be
        // a password file; it fails the next test.
        if (path.startsWith(QLatin1String("~/")))
            path = QDir::homePath() + path.mid(1);
        if (!QDir::isAbsolutePath(path))
            return bad(QStringLiteral("\"%1\" is not an absolute path (or one beginning with "
                                      "~/)")
                           .arg(text));
        account.passwordFile = QDir::cleanPath(path);
    } else if (key == QLatin1String("password")) {
        if (text != QLatin1String("keyring"))
            return bad(QStringLiteral("the only value is \"keyring\" (the desktop's secret "
                                      "store); a password itself is never written here, use "
                                      "password-file"));
        account.passwordKeyring = true;
    } else if (key == QLatin1String("sign-in")) {
        // "password" is accepted but sets nothing, as it is what an account without this key has
        // anyway.
        if (text == QLatin1String("microsoft"))
            account.microsoft = true;
        else if (text != QLatin1String("password"))
            return bad(
                QStringLiteral("\"%1\" is neither \"password\" nor \"microsoft\"").arg(text));
    } else {
        return bad(QStringLiteral("unknown key; the keys are user, server, destination, folders, "
                                  "classes, password-file, password and sign-in"));
    }
    return 1;
}

} // namespace

// Compares names exactly, including case. The pointer is into `accounts` and lasts only until that
// list changes; an unknown name gives null.
const AccountConfig* BackupConfig::find(const QString& name) const {
    for (const AccountConfig& account : accounts)
        if (account.name == name)
            return &account;
    return nullptr;
}

bool isAccountName(const QString& name) {
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9._@+][A-Za-z0-9._@+-]*$"));
    return pattern.match(name).hasMatch();
}

// An XDG_CONFIG_HOME that is unset, empty or relative is passed over. With the home /home/a the
// result is then /home/a/.config/quillmere/backup.conf.
QString defaultBackupConfigFile() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(base + QStringLiteral("/quillmere/backup.conf"));
}

bool readBackupConfig(const QString& file, BackupConfig& config, QString* error) {
    config = BackupConfig();
    config.file = file;
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("the configuration file %1 cannot be read: %2")
                         .arg(file, input.errorString());
        return false;
    }
    ParseState state;
    state.file = &file;
    state.text = input.readAll();
    // A byte order mark some editors write is not part of the first line.
    if (state.text.startsWith("\xEF\xBB\xBF"))
        state.text.remove(0, 3);
    state.config = &config;
    // The result is 0 on success, the line number of the first error, or negative when parsing
    // could not be done at all. The same state serves as the stream for readLine and the user data
    // for handleKey.
    const int result = ini_parse_stream(readLine, &state, handleKey, &state);
    auto report = [&](int line, const QString& text) {
        if (error)
            *error = QStringLiteral("%1:%2: %3").arg(file).arg(line).arg(text);
        config.accounts.clear();
        return false;
    };
    // The parser's own complaint (a line that is not "[name]" nor "key = value") can come
    // before a key's.
    if (result > 0 && (state.errorLine == 0 || result < state.errorLine))
        return report(result, QStringLiteral("neither \"[account]\" nor \"key = value\""));
    // Also catches what readLine refused, which the parser itself saw only as the end of the
    // input.
    if (state.errorLine != 0)
        return report(state.errorLine, state.error);
    if (result < 0)
        return report(0, QStringLiteral("the file cannot be parsed"));
    // These checks wait until everything is read because keys may come in any order. They report
    // the line of the section header, as a missing key has no line.
    for (const AccountConfig& account : config.accounts) {
        if (account.user.isEmpty())
            return report(
                account.line,
                QStringLiteral("user: [%1] has no user (the account's address)").arg(account.name));
        if (account.destination.isEmpty())
            return report(
                account.line,
                QStringLiteral("destination: [%1] has no destination folder").arg(account.name));
        // Zero sources are allowed here, and "sign-in = password" adds none, so it can stand
        // beside password-file.
        const int sources = int(account.passwordKeyring) + int(!account.passwordFile.isEmpty()) +
                            int(account.microsoft);
        if (sources > 1)
            return report(account.line,
                          QStringLiteral("password: [%1] gives more than one of password-file, "
                                         "password = keyring and sign-in = microsoft")
                              .arg(account.name));
        if (account.passwordKeyring && account.server.isEmpty())
            return report(account.line,
                          QStringLiteral("password: [%1] keeps its password in the secret "
                                         "store under its server's address: give server")
                              .arg(account.name));
    }
    return true;
}

// The 64-bit FNV-1a hash: XOR first, then multiply, with the unsigned product wrapping modulo 2^64
// as the algorithm expects. It has no seed, so a name hashes alike in every run and on every
// machine, which sharding depends on.
quint64 fnv1a64(const QByteArray& bytes) {
    quint64 hash = 14695981039346656037ULL;
    for (const char c : bytes) {
        // Where char is signed, the cast through quint8 keeps a byte such as 0xC3 from being
        // sign-extended into the upper bits, which would change the hash of non-ASCII text.
        hash ^= quint64(quint8(c));
        hash *= 1099511628211ULL;
    }
    return hash;
}

// Gives an index from 0 to shardCount - 1; the guard avoids a division by zero. The index depends
// on the name and the count alone, so reordering the file moves no account, but changing the count
// can move many.
int shardOf(const QString& accountName, int shardCount) {
    if (shardCount <= 0)
        return 0;
    return int(fnv1a64(accountName.toUtf8()) % quint64(shardCount));
}

// Reads "index/count" with the index counted from 0: "0/3" to "2/3" are accepted, "3/3" and "0/0"
// are not. The outputs are written only on success and must not be null.
bool parseShard(const QString& text, int* index, int* count) {
    // Nine digits at most keep both numbers within an int, so toInt() cannot overflow.
    static const QRegularExpression pattern(QStringLiteral("^([0-9]{1,9})/([0-9]{1,9})$"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return false;
    const int i = match.captured(1).toInt();
    const int n = match.captured(2).toInt();
    if (n < 1 || i >= n)
        return false;
    *index = i;
    *count = n;
    return true;
}
