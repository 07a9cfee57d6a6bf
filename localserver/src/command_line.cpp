// SPDX-License-Identifier: GPL-3.0-or-later
// quillmere-localserver's switches, read into server options.

#include "localserver/command_line.hpp"

#include <functional>
#include <map>
#include <stdexcept>

#include "localserver/sample_mail.hpp"

namespace localserver {

namespace {

// Turns the argument list into server options plus the few switches that belong to the program
// itself. Two tables drive the parse: one pairs a switch with a setter that consumes the following
// argument, the other pairs a switch with a bool that becomes true. The converters signal bad text
// by throwing, and the parse loop turns the exception into the error text of the result. The first
// error met in the loop ends the parse with the earlier settings still filled in, so error has to
// be looked at before settings are used.
int number(const std::string& text) {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    // std::stoi stops at the first character that is no digit and reports how far it came. For
    // "80x" it returns 80 with used at 2 while the size is 3, so the text is refused. Empty text
    // and numbers beyond int make std::stoi throw by itself. A sign is accepted, and no range is
    // checked here.
    if (used != text.size()) {
        throw std::invalid_argument(text);
    }
    return value;
}

// Matches the whole text exactly, upper and lower case being different. Anything else throws,
// which the caller reports in the same way as a bad number.
throttling_options::how throttle_kind(const std::string& text) {
    using how = throttling_options::how;
    static const std::map<std::string, how> kinds = {
        {"503", how::http_503}, {"111", how::status_111}, {"header", how::throttle_header}};
    const auto it = kinds.find(text);
    if (it == kinds.end()) {
        throw std::invalid_argument(text);
    }
    return it->second;
}

} // namespace

// The switch list is kept by hand: a row added to either table in read_command_line needs its text
// here too. The sample account comes from the same constants that serve as defaults there, while
// the other defaults are plain text.
std::string command_line_usage() {
    return "usage: quillmere-localserver --mail-dir DIR [--user NAME] [--password TEXT]\n"
           "         [--address ADDR] [--port N] [--cert FILE --key FILE]\n"
           "         [--latency MS] [--echo-sync-key] [--threads N] [--state FILE]\n"
           "         [--preload] [--ignore-mime-support] [--oauth] [--device-interval S]\n"
           "         [--versions LIST] [--provision] [--refuse-with STATUS] [--remote-wipe]\n"
           "         [--anchor-host NAME] [--hold-nested-folders]\n"
           "         [--foldersync-drops-state] [--race] [--race-hold MS] [--empty-first-sync]\n"
           "         [--throttle N] [--throttle-with 503|111|header] [--retry-after VALUE]\n"
           "         [--reset-on-signal]\n"
           "Serves the account in DIR at http(s)://ADDR:PORT/Microsoft-Server-ActiveSync\n"
           "until interrupted; prints the base URL once it listens. --state keeps the sync\n"
           "keys in FILE so that they outlive the server; --preload reads every message\n"
           "into memory before serving; --ignore-mime-support sends no message bodies in\n"
           "Sync answers, as a server without MIME support. --oauth accepts the Bearer tokens\n"
           "of the built-in authorization server (client id quillmere-test-client); a sign-in\n"
           "with a device code is approved by opening the verification address it names;\n"
           "--device-interval sets the polling interval it asks for (default 5 s).\n"
           "--versions sets the ActiveSync versions offered (\"16.1\": that one only).\n"
           "--provision answers commands without the device's policy key with HTTP 449\n"
           "(or, with --refuse-with, the status 141, 142, 143 or 144); --remote-wipe\n"
           "answers every Provision with a remote wipe directive. --anchor-host NAME\n"
           "refuses requests to NAME without the DefaultAnchorMailbox cookie.\n"
           "--hold-nested-folders lists subfolders only in the second FolderSync.\n"
           "Servers with manners of their own: --foldersync-drops-state makes FolderSync\n"
           "with key 0 forget the device's Sync keys; --race answers a Sync that overlaps\n"
           "another request of its device with status 13, holding each request --race-hold\n"
           "MS (default 30); --empty-first-sync answers the first Sync after priming a\n"
           "folder with nothing; --throttle N refuses every Nth command with HTTP 503 and\n"
           "Retry-After (--retry-after, default 2; \"\" for none), or with status 111 or\n"
           "503 and X-MS-ASThrottle (--throttle-with 111, header).\n"
           "--reset-on-signal: on SIGUSR1 the server loses every device's state, as after a\n"
           "removed partnership: each folder gets a new id (kept in the account's folders.txt),\n"
           "each message a new id, and old sync keys are refused; SIGUSR2 does the same but\n"
           "keeps the messages' ids. Each reset prints a line with the new folder ids.\n"
           "Defaults: the sample account " +
           std::string(sample_user) + " / " + sample_password + ", 127.0.0.1, a free port.\n";
}

command_line read_command_line(const std::vector<std::string>& arguments) {
    command_line line;
    // A reference into the result, so that the setters and flag pointers below write straight into
    // what is returned.
    options& o = line.settings;
    // Defaults go in before the loop, so a switch given later replaces them.
    o.user = sample_user;
    o.password = sample_password;
    o.record_requests = false;

    using text_switch = std::function<void(const std::string&)>;
    // Built anew on each call because the setters capture this call's locals by reference. When a
    // switch is repeated, the last value wins.
    const std::map<std::string, text_switch> with_value = {
        {"--mail-dir", [&](const std::string& v) { o.mail_directory = v; }},
        {"--user", [&](const std::string& v) { o.user = v; }},
        {"--password", [&](const std::string& v) { o.password = v; }},
        {"--address", [&](const std::string& v) { o.bind_address = v; }},
        {"--port", [&](const std::string& v) { o.port = number(v); }},
        {"--cert", [&](const std::string& v) { o.cert_file = v; }},
        {"--key", [&](const std::string& v) { o.key_file = v; }},
        {"--latency", [&](const std::string& v) { o.latency_ms = number(v); }},
        {"--threads", [&](const std::string& v) { o.threads = number(v); }},
        {"--state", [&](const std::string& v) { o.state_file = v; }},
        {"--device-interval",
         [&](const std::string& v) { o.device_authorization.interval_s = number(v); }},
        {"--versions", [&](const std::string& v) { o.protocol_versions = v; }},
        {"--refuse-with", [&](const std::string& v) { o.provisioning.refusal = number(v); }},
        {"--anchor-host", [&](const std::string& v) { o.anchor_cookie_host = v; }},
        {"--race-hold", [&](const std::string& v) { o.race_hold_ms = number(v); }},
        {"--throttle", [&](const std::string& v) { o.throttling.every_nth = number(v); }},
        {"--throttle-with", [&](const std::string& v) { o.throttling.kind = throttle_kind(v); }},
        {"--retry-after", [&](const std::string& v) { o.throttling.retry_after = v; }},
    };
    // The pointers aim into line and are used only during this call. Both spellings of help share
    // one bool.
    const std::map<std::string, bool*> flags = {
        {"--preload", &line.preload},
        {"--reset-on-signal", &line.reset_on_signal},
        {"--echo-sync-key", &o.echo_sync_key_at_end},
        {"--ignore-mime-support", &o.ignore_mime_support},
        {"--oauth", &o.accept_bearer},
        {"--provision", &o.provisioning.required},
        {"--remote-wipe", &o.provisioning.remote_wipe},
        {"--hold-nested-folders", &o.hold_nested_folders},
        {"--foldersync-drops-state", &o.foldersync_zero_drops_state},
        {"--race", &o.race_concurrent_requests},
        {"--empty-first-sync", &o.empty_first_sync},
        {"--help", &line.help},
        {"-h", &line.help},
    };
    // Counted by index because a switch with a value uses up two arguments.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        const auto flag = flags.find(arg);
        if (flag != flags.end()) {
            *flag->second = true;
            continue;
        }
        const auto setter = with_value.find(arg);
        if (setter == with_value.end()) {
            line.error = "unknown switch " + arg;
            return line;
        }
        // Tested before the index moves on, since the setter call below reads the next element
        // without a check of its own.
        if (i + 1 >= arguments.size()) {
            line.error = arg + " needs a value";
            return line;
        }
        try {
            // The next argument is taken whatever it looks like: "--user --race" sets the user to
            // "--race" and leaves the race flag alone. With "--port 80x" the index moves from 0 to
            // 1 before the setter throws, so the message below can name the value as arguments[i].
            setter->second(arguments[++i]);
        } catch (const std::exception&) {
            line.error = "not a value for " + arg + ": " + arguments[i];
            return line;
        }
    }
    // Help needs no mail directory. It doesn't end the loop either, so a bad switch after --help
    // still gives an error. An empty value for --mail-dir counts as none.
    if (!line.help && o.mail_directory.empty()) {
        line.error = "--mail-dir is required";
    }
    return line;
}

} // namespace localserver
