// SPDX-License-Identifier: GPL-3.0-or-later
// quillmere-samplegen: writes the sample mail account into a directory.
#include <cstdlib>
#include <iostream>
#include <string>

#include "localserver/sample_mail.hpp"
#include "localserver/sample_pim.hpp"

namespace {

void usage() {
    std::cerr << "usage: quillmere-samplegen --out DIR [--seed N] [--inbox N] [--per-folder N]\n"
                 "         [--large-bytes N] [--bulk N] [--bulk-bytes N] [--pim-items N]\n"
                 "Writes a mail account for quillmere-localserver (same seed, same files),\n"
                 "with contacts, calendar items and tasks beside the mail.\n"
                 "--bulk adds a folder \"Bulk\" of N messages of --bulk-bytes each (default\n"
                 "20480), e.g. --bulk 2000 for benchmarks. --pim-items adds N generated\n"
                 "contacts and N generated events (and a few tasks) to the sample's own.\n";
}

} // namespace

// Returns 0 on success or help, 2 when the command line is unusable, and 1 when writing the
// account throws.
int main(int argc, char** argv) {
    localserver::sample_options o;
    std::string out;
    int pim_items = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        }
        // Every option past this point takes a value, so a name in last place is rejected here,
        // even before checking whether it is known.
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        // Advancing i here makes the loop's own increment land on the next option name. The value
        // is taken as it stands: "--out --seed" sets the directory to "--seed".
        const std::string value = argv[++i];
        try {
            if (arg == "--out") {
                out = value;
            } else if (arg == "--seed") {
                o.seed = static_cast<std::uint32_t>(std::stoul(value));
            } else if (arg == "--inbox") {
                o.inbox_messages = std::stoi(value);
            } else if (arg == "--per-folder") {
                o.folder_messages = std::stoi(value);
            } else if (arg == "--large-bytes") {
                o.large_message_bytes = std::stoul(value);
            } else if (arg == "--bulk") {
                o.bulk_messages = std::stoi(value);
            } else if (arg == "--pim-items") {
                pim_items = std::stoi(value);
            } else if (arg == "--bulk-bytes") {
                o.bulk_message_bytes = std::stoul(value);
            } else {
                usage();
                return 2;
            }
        } catch (const std::exception&) {
            // std::stoi and std::stoul throw on text that does not start with a number and on
            // values out of range; both cases end as usage errors.
            usage();
            return 2;
        }
    }
    // Catches both a missing --out and an explicitly empty one, before anything is written.
    if (out.empty()) {
        usage();
        return 2;
    }
    try {
        auto s = localserver::write_sample_account(out, o);
        // The default of 0 leaves just the sample's own items; a negative count is treated the
        // same way.
        if (pim_items > 0) {
            const auto generated = localserver::write_generated_pim(
                out,
                localserver::sample_pim_directories{"Contacts", "Calendar", "Calendar-Holidays",
                                                    "Tasks"},
                pim_items);
            // Folds the second write into the first summary, so the line printed below covers
            // both; the folder and message counts stay those of the first.
            s.items += generated.items;
            s.bytes += generated.bytes;
        }
        std::cout << s.folders << " folders, " << s.messages << " messages, " << s.items
                  << " contacts, events and tasks, " << s.bytes << " bytes in " << out << "\n";
    } catch (const std::exception& e) {
        // Files written before the exception are not removed here, so the output directory may
        // hold a partial account.
        std::cerr << "quillmere-samplegen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
