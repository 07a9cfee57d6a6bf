#ifndef LOCALSERVER_SAMPLE_MAIL_H
#define LOCALSERVER_SAMPLE_MAIL_H

namespace localserver {

/// The sample account served by the demo and used by tests that need no particular account.
inline constexpr const char* sample_user = "demo@quillmere.test";
inline constexpr const char* sample_password = "quillmere-demo";

} // namespace localserver

#endif
