// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ENGINE_ERROR_H
#define ENGINE_ERROR_H

#include <QString>

#include <string>

namespace engine {

// The engine's one way of saying what went wrong. It names the kind of failure and what is known
// of it; a view chooses the words it shows (never by reading `detail`'s words).
struct Error {
    enum class Kind {
        None,
        Canceled,      // the user (or a signal) stopped it
        Connection,    // the server could not be reached or the connection broke
        SignInRefused, // the server no longer accepts the credentials
        Destination,   // the mailbox or its state could not be written, or is locked
        FolderGone,    // the server no longer knows the folder
        // The server will not serve this device: a remote wipe directive (never obeyed), a
        // policy that cannot be set up, or the account's device limit. `detail` says which.
        DeviceRefused,
        ServerStatus, // the server refused a command with `serverStatus`
        // The server kept asking for pauses (HTTP 503, throttling) for longer than the run may
        // wait.
        ServerBusy,
        Other,
    };

    Kind kind = Kind::None;
    // The ActiveSync command concerned ("Sync", "ItemOperations", ...), when there is one.
    std::string command;
    // The server's status for the command, 0 when it gave none.
    int serverStatus = 0;
    // What else is known, for the details and the log: a file's name, the library's message.
    // Made of outside text at times: shown only through displayText().
    QString detail;
    // For a destination that could not be written: the system's error number (ENOSPC for a full
    // disk), 0 when not known.
    int systemError = 0;

    bool failed() const { return kind != Kind::None; }
    explicit operator bool() const { return failed(); }

    static Error of(Kind kind, QString detail = {}) {
        Error error;
        error.kind = kind;
        error.detail = std::move(detail);
        return error;
    }
    static Error status(const std::string& command, int serverStatus, QString detail = {}) {
        Error error;
        error.kind = Kind::ServerStatus;
        error.command = command;
        error.serverStatus = serverStatus;
        error.detail = std::move(detail);
        return error;
    }
};

} // namespace engine

#endif
