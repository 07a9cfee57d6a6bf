// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_INITIALIZE_HPP
#define EAS_INITIALIZE_HPP

namespace eas {

/// Prepares libcurl's global state. Call once on the main thread before any exchange.
void initialize();

/// Releases libcurl's global state. Call once after the last exchange has ended.
void cleanup();

/// True between initialize() and the next cleanup().
bool lib_initialized();

} // namespace eas

#endif
