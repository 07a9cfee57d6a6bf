// quillmere-localserver: serves a mail directory over ActiveSync until it is stopped.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "localserver/sample_mail.hpp"
#include "localserver/server.hpp"

namespace {

void usage() {
    std::cerr
        << "usage: quillmere-localserver --mail-dir DIR [--user NAME] [--password TEXT]\n"
           "         [--address ADDR] [--port N] [--cert FILE --key FILE]\n"
           "         [--latency MS] [--echo-sync-key] [--threads N] [--state FILE]\n"
           "         [--preload] [--ignore-mime-support] [--oauth] [--device-interval S]\n"
           "         [--versions LIST] [--provision] [--refuse-with STATUS] [--remote-wipe]\n"
           "         [--anchor-host NAME]\n"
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
           "Defaults: the sample account "
        << localserver::sample_user << " / " << localserver::sample_password
        << ", 127.0.0.1, a free port.\n";
}

} // namespace

int main(int argc, char** argv) {
    localserver::options o;
    o.user = localserver::sample_user;
    o.password = localserver::sample_password;
    o.record_requests = false;
    bool preload = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        try {
            if (arg == "--mail-dir") {
                o.mail_directory = value();
            } else if (arg == "--user") {
                o.user = value();
            } else if (arg == "--password") {
                o.password = value();
            } else if (arg == "--address") {
                o.bind_address = value();
            } else if (arg == "--port") {
                o.port = std::stoi(value());
            } else if (arg == "--cert") {
                o.cert_file = value();
            } else if (arg == "--key") {
                o.key_file = value();
            } else if (arg == "--latency") {
                o.latency_ms = std::stoi(value());
            } else if (arg == "--threads") {
                o.threads = std::stoi(value());
            } else if (arg == "--state") {
                o.state_file = value();
            } else if (arg == "--preload") {
                preload = true;
            } else if (arg == "--echo-sync-key") {
                o.echo_sync_key_at_end = true;
            } else if (arg == "--ignore-mime-support") {
                o.ignore_mime_support = true;
            } else if (arg == "--oauth") {
                o.accept_bearer = true;
            } else if (arg == "--device-interval") {
                o.device_authorization.interval_s = std::stoi(value());
            } else if (arg == "--versions") {
                o.protocol_versions = value();
            } else if (arg == "--provision") {
                o.provisioning.required = true;
            } else if (arg == "--refuse-with") {
                o.provisioning.refusal = std::stoi(value());
            } else if (arg == "--remote-wipe") {
                o.provisioning.remote_wipe = true;
            } else if (arg == "--anchor-host") {
                o.anchor_cookie_host = value();
            } else if (arg == "--help" || arg == "-h") {
                usage();
                return 0;
            } else {
                usage();
                return 2;
            }
        } catch (const std::exception&) {
            usage();
            return 2;
        }
    }
    if (o.mail_directory.empty()) {
        usage();
        return 2;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        localserver::server s(o);
        if (preload) {
            s.preload();
        }
        s.start();
        std::cout << s.base_url() << std::endl;
        int received = 0;
        sigwait(&signals, &received);
        s.stop();
    } catch (const std::exception& e) {
        std::cerr << "quillmere-localserver: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
