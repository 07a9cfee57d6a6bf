// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef TESTSUPPORT_SMALL_SAMPLE_H
#define TESTSUPPORT_SMALL_SAMPLE_H

#include "localserver/sample_mail.hpp"

namespace testsupport {

/// The sample account with three messages a folder and no large message: quick to serve.
inline localserver::sample_options small_sample() {
    localserver::sample_options s;
    s.folder_messages = 3;
    s.large_message_bytes = 0;
    return s;
}

} // namespace testsupport

#endif
