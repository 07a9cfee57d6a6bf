// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef PASSWORDSOURCE_H
#define PASSWORDSOURCE_H

#include <QString>

#include <string>

// Where the password comes from, in this order: the file given with --password-file ("-" is
// standard input), the environment variable QUILLMERE_PASSWORD, a prompt on the controlling
// terminal with echo off. Never from the command line. The first line is the password; its
// line end is dropped.
struct PasswordResult {
    bool ok = false;
    std::string password;
    QString error; // when !ok: what the user has to do
};

// `file` empty and `fileGiven` false: the environment, then the terminal.
PasswordResult readPassword(bool fileGiven, const QString& file, const QString& user);

// The first line of a text: everything up to "\n" or "\r\n".
std::string firstLine(const std::string& text);

#endif
