// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef TESTSUPPORT_LOOPBACK_H
#define TESTSUPPORT_LOOPBACK_H

namespace testsupport {

/// A loopback port nothing listens on.
int closed_port();

} // namespace testsupport

#endif
