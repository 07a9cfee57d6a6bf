// SPDX-License-Identifier: GPL-3.0-or-later
// Sender, date and message text from the server -> one mbox record. Whatever they hold, the
// record starts with exactly one separator line, no later line can be taken for a separator,
// and the record ends with its empty terminator line.
#include "mboxrecord.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Fields separated by 0xFF bytes: sender, date, message text.
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t a = input.find('\xFF');
    const std::size_t b = a == std::string::npos ? a : input.find('\xFF', a + 1);
    const std::string from = input.substr(0, a);
    const std::string date =
        a == std::string::npos ? std::string() : input.substr(a + 1, b - a - 1);
    const std::string mime = b == std::string::npos ? std::string() : input.substr(b + 1);

    std::string record;
    engine::mboxrecord::appendRecord(record, from, date, mime);
    if (record.compare(0, 5, "From ") != 0)
        std::abort();
    const std::size_t first_end = record.find('\n');
    if (first_end == std::string::npos)
        std::abort();
    for (std::size_t i = 0; i < first_end; ++i) {
        const unsigned char c = record[i];
        if (c < 0x20 || c == 0x7F)
            std::abort();
    }
    for (std::size_t at = record.find("\nFrom ", first_end); at != std::string::npos;
         at = record.find("\nFrom ", at + 1)) {
        std::abort();
    }
    if (record.size() < 2 || record.compare(record.size() - 2, 2, "\n\n") != 0)
        std::abort();
    return 0;
}
