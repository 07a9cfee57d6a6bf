// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef BACKUPCONFIG_H
#define BACKUPCONFIG_H

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <vector>

// One account of the configuration file: a section "[name]" and its keys.
struct AccountConfig {
    QString name;
    int line = 0; // where its "[name]" stands
    QString user;
    QString server;        // as accepted ("scheme://host[:port]"); empty: found by Autodiscover
    QString serverAsGiven; // as written
    QString destination;   // absolute
    QStringList folders;   // empty: every folder of the classes
    unsigned classes = 0;  // engine::ItemClass bits; 0: not given (every class)
    QString passwordFile;
    bool passwordKeyring = false; // "password = keyring": the desktop's secret store
    bool microsoft = false;       // "sign-in = microsoft": the remembered Microsoft sign-in
};

// The configuration file of the command: INI, one section per account.
//
//     [work]
//     user = me@example.com
//     server = https://mail.example.com
//     destination = ~/Backups/work
//     folders = Inbox, Projects/Archive
//     classes = mail, contacts
//     password = keyring
//
// Keys: user and destination (both required), server, folders (comma-separated; "\," is a
// comma inside a name, "\\" a backslash), classes, password-file (a file whose first line is
// the password), password (only "keyring"), sign-in ("password" or "microsoft"). A line
// beginning with ";" or "#" is a comment, as is " ;" and what follows it on a line; values are
// taken as written (no quotes). A section name is made of letters, digits and ". _ @ + -" and
// does not begin with "-". Anything else (an unknown key, a key given twice, a bad value, a
// line that is neither "[name]" nor "key = value") is an error naming the file, the line and
// the key.
struct BackupConfig {
    QString file;
    std::vector<AccountConfig> accounts; // in the file's order

    const AccountConfig* find(const QString& name) const;
};

// Reads `file` into `config`; false with `error` ("FILE:LINE: key: what is wrong").
bool readBackupConfig(const QString& file, BackupConfig& config, QString* error);

// $XDG_CONFIG_HOME/quillmere/backup.conf, or ~/.config/quillmere/backup.conf.
QString defaultBackupConfigFile();

// True for a name a section may have.
bool isAccountName(const QString& name);

// The stable share of the accounts a shard takes: an account belongs to shard I of N when the
// 64-bit FNV-1a hash of its section name's UTF-8 bytes, modulo N, is I. The rule never changes,
// so an account stays in its shard from run to run.
quint64 fnv1a64(const QByteArray& bytes);
int shardOf(const QString& accountName, int shardCount);
// "I/N" with 0 <= I < N; false when it is not that.
bool parseShard(const QString& text, int* index, int* count);

#endif
