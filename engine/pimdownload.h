// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef PIMDOWNLOAD_H
#define PIMDOWNLOAD_H

#include "error.h"

#include <QString>

#include <string>

namespace eas {
class connection;
namespace pim {
enum class item_class;
}
} // namespace eas

namespace engine {

class DownloadReports;
class VdirSink;

// The class a contacts (9, 14), calendar (8, 13) or tasks (7, 15) folder type is asked for in;
// false for any other type.
bool pimClassOf(int folderType, eas::pim::item_class& kind);
// The protocol version such a folder's Sync is asked in: the connection's, else 14.1.
std::string pimProtocolVersion(const eas::connection& connection);

// Downloads one contacts, calendar or tasks folder into a VdirSink: Sync pages of the folder's
// class (eas::pim::request, in the protocol version the connection negotiated), each page's
// adds and changes converted to vCard or iCalendar and stored, its deletes moved aside, and the
// page committed with its key. A folder started from the beginning is first primed with key
// "0". When the server no longer knows the key, the folder starts again from "0" once, and the
// items that come again reuse their stored files. A field the converters could not express is
// kept in the item and told as a notice; one item's trouble never fails the folder. Items count
// as messages for the reports.
class PimDownload {
public:
    PimDownload(VdirSink& sink, std::string folderId, int folderType, DownloadReports& reports);

    // Opens the sink and tells its notices; false (reported) when it cannot be used.
    bool open(bool resume);
    // Downloads the folder over `connection`, after open(). True when it is done, false when it
    // ended otherwise (reported). Throws what the connection throws.
    bool run(eas::connection& connection);

    // Items per Sync page.
    static const int windowSize = 100;

private:
    bool stop(const Error& error, const QString& text);
    bool refused(int status);

    VdirSink& sink;
    const std::string folderId;
    const int folderType;
    DownloadReports& reports;
    QString startKey;
    int itemCount = 0;
    int warned = 0; // the sink's warnings told so far
};

} // namespace engine

#endif
