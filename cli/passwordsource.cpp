// SPDX-License-Identifier: GPL-3.0-or-later
#include "passwordsource.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Finds the password in one of three places: a given file or standard input, then this environment
// variable, then a prompt on the terminal. A given file is final: if it fails, the error is
// returned and the other sources are not tried. File and terminal input both go through readFd()
// and firstLine(), so only the first line counts. The prompt shares its descriptor and saved
// settings with a signal handler through file-level variables, which must be set before the
// handler is installed.
const char* const passwordVariable = "QUILLMERE_PASSWORD";

// Echo must come back even when Ctrl+C ends the prompt.
int promptFd = -1;
// Filled before the handler is installed, and read by it to put the terminal back.
struct termios savedTerminal;

// Runs as a signal handler, so it keeps to calls POSIX allows there: tcsetattr, write and _exit,
// which skips exit handlers and stdio flushing. The status follows the shell's rule, e.g. 130 for
// SIGINT (2).
void restoreTerminalAndExit(int signal) {
    if (promptFd >= 0) {
        ::tcsetattr(promptFd, TCSAFLUSH, &savedTerminal);
        (void)!::write(promptFd, "\n", 1);
    }
    ::_exit(128 + signal);
}

// Appends to `text` until a newline, the end of input or the size limit, and returns false only on
// a read error. End of input with nothing read is still true, so callers must check for empty text
// themselves. Bytes after the newline may be included; firstLine() cuts them off.
bool readFd(int fd, std::string& text) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is no failure; the read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text.append(buffer, std::size_t(n));
        // One line is all that is read; stop at its end so that a pipe may stay open.
        if (text.find('\n') != std::string::npos)
            return true;
        // Bounds input that has no newline. The check follows the append, so the text can pass
        // 65536 bytes by at most one buffer.
        if (text.size() > 64 * 1024)
            return true;
    }
}

PasswordResult fromTerminal(const QString& user) {
    PasswordResult result;
    // Opens the controlling terminal itself, so the prompt works even when standard input or
    // output is redirected.
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        result.error = QStringLiteral("no password: give --password-file FILE (\"-\" for standard "
                                      "input) or set QUILLMERE_PASSWORD");
        return result;
    }
    struct termios quiet;
    if (::tcgetattr(fd, &savedTerminal) != 0) {
        ::close(fd);
        result.error = QStringLiteral("no password: the terminal cannot hide what is typed; give "
                                      "--password-file FILE or set QUILLMERE_PASSWORD");
        return result;
    }
    quiet = savedTerminal;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    // ICANON delivers the input by whole lines, with erasing handled by the terminal; ECHONL still
    // shows the Enter key's newline while ECHO is off.
    quiet.c_lflag |= ICANON | ECHONL;
    // Set before the handlers and reset to -1 before the close, so the handler never uses a closed
    // descriptor.
    promptFd = fd;
    struct sigaction restore = {}, oldInt = {}, oldTerm = {};
    restore.sa_handler = restoreTerminalAndExit;
    ::sigaction(SIGINT, &restore, &oldInt);
    ::sigaction(SIGTERM, &restore, &oldTerm);
    const std::string question = "Password for " + user.toStdString() + ": ";
    (void)!::write(fd, question.data(), question.size());
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
    std::string text;
    const bool read = readFd(fd, text);
    ::tcsetattr(fd, TCSAFLUSH, &savedTerminal);
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    promptFd = -1;
    ::close(fd);
    if (!read) {
        result.error = QStringLiteral("the password could not be read from the terminal");
        return result;
    }
    result.password = firstLine(text);
    std::fill(text.begin(), text.end(), '\0');
    result.ok = true;
    return result;
}

} // namespace

// Without a newline, find() gives npos and substr() takes the whole text. One '\r' is dropped for
// files with Windows line ends: "abc\r\n" gives "abc". Spaces are kept as part of the password.
std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

PasswordResult readPassword(bool fileGiven, const QString& file, const QString& user) {
    PasswordResult result;
    if (fileGiven) {
        std::string text;
        bool read = false;
        // Only the exact name "-" means standard input; a file so named can be given as "./-".
        if (file == QLatin1String("-")) {
            read = readFd(STDIN_FILENO, text);
        } else {
            const QByteArray name = QFile::encodeName(file);
            const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                read = readFd(fd, text);
                ::close(fd);
            } else {
                result.error = QStringLiteral("the password file %1 cannot be read: %2")
                                   .arg(file, QString::fromLocal8Bit(std::strerror(errno)));
                return result;
            }
        }
        if (!read) {
            result.error =
                QStringLiteral("the password could not be read from %1")
                    .arg(file == QLatin1String("-") ? QStringLiteral("standard input") : file);
            return result;
        }
        result.password = firstLine(text);
        std::fill(text.begin(), text.end(), '\0');
        if (result.password.empty()) {
            result.error =
                QStringLiteral("the password read from %1 is empty")
                    .arg(file == QLatin1String("-") ? QStringLiteral("standard input") : file);
            return result;
        }
        result.ok = true;
        return result;
    }
    if (const char* value = std::getenv(passwordVariable)) {
        // A variable set to nothing counts as not set, and the prompt follows. Its value is taken
        // whole, without firstLine().
        if (*value) {
            result.password = value;
            result.ok = true;
            return result;
        }
    }
    return fromTerminal(user);
}
