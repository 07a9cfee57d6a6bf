// SPDX-License-Identifier: GPL-3.0-or-later
#include "pimdownload.h"

#include "displaytext.h"
#include "folderdownload.h"
#include "icalendarwriter.h"
#include "mailfolders.h"
#include "vcardwriter.h"
#include "vdirsink.h"

#include <eas/connection.hpp>
#include <eas/pim_sync.hpp>

#include <boost/shared_ptr.hpp>

#include <QCoreApplication>

#include <exception>
#include <stdexcept>
#include <vector>

namespace engine {

namespace {

// Downloads one folder of contacts, events or tasks page by page into a sink. open() must come
// first: it fetches the key that run() starts from and tells the sink's notices. run() sends the
// current key, stores the answer's deletes, adds and changes in one batch, commits that batch with
// the new key, and repeats with that key until the server has no more. Failures found on the way
// end in stop(), which abandons the batch and reports.
QString tr(const char* text) {
    return QCoreApplication::translate("engine::PimDownload", text);
}

// The Sync status that makes run() start over once. A second one, or one in answer to key "0",
// ends in refused() like other failures.
const int invalidSyncKey = 3;

} // namespace

// When the result is false, kind keeps the value the caller gave it.
bool pimClassOf(int folderType, eas::pim::item_class& kind) {
    switch (itemClassOf(folderType)) {
    case ContactsClass:
        kind = eas::pim::item_class::contacts;
        return true;
    case CalendarClass:
        kind = eas::pim::item_class::calendar;
        return true;
    case TasksClass:
        kind = eas::pim::item_class::tasks;
        return true;
    default:
        return false;
    }
}

std::string pimProtocolVersion(const eas::connection& connection) {
    const std::string version = connection.protocol_version();
    return version.empty() ? std::string("14.1") : version;
}

PimDownload::PimDownload(VdirSink& sink, std::string folderId, int folderType,
                         DownloadReports& reports)
    : sink(sink), folderId(std::move(folderId)), folderType(folderType), reports(reports) {}

// Returns false so that callers can report and leave in one statement. It also runs when no batch
// is open, for example from open() or after a failed send, so abandonBatch() has to accept that.
bool PimDownload::stop(const Error& error, const QString& text) {
    sink.abandonBatch();
    reports.failed(error, text);
    return false;
}

bool PimDownload::refused(int status) {
    const Error error = syncRefusal(status);
    return stop(error, error.detail);
}

bool PimDownload::open(bool resume) {
    Error opened;
    startKey = sink.prepare(resume, opened);
    if (opened)
        return stop(opened, opened.detail);
    for (const QString& notice : sink.notices())
        reports.notice(notice);
    for (const QString& warning : sink.warnings()) {
        reports.notice(warning);
        reports.warning(warning);
    }
    // Remembers how many warnings were told, so that run() tells only those the sink adds later.
    warned = int(sink.warnings().size());
    return true;
}

bool PimDownload::run(eas::connection& connection) {
    eas::pim::item_class kind = eas::pim::item_class::calendar;
    pimClassOf(folderType, kind);
    const std::string version = pimProtocolVersion(connection);
    std::string key = startKey.toStdString();
    bool restarted = false;
    bool moreAvailable = true;
    // A window the sink has settled on wins over the default. It stays the same for the whole run
    // and is handed back to the sink with each page.
    const int window = sink.settledWindow() > 0 ? sink.settledWindow() : windowSize;
    while (moreAvailable) {
        if (reports.stopRequested())
            return stop(Error::of(Error::Kind::Canceled), tr("Canceled by the user"));
        boost::shared_ptr<eas::pim::response> answer;
        try {
            // Exceptions other than the two kinds caught below pass to the caller. No batch is
            // open at this point, as the last page was committed before the loop came round.
            const eas::pim::request request(kind, key, folderId, window, version);
            connection.send(request, answer);
        } catch (const std::invalid_argument&) {
            const QString text = tr("The server's protocol version %1 has no contacts or calendars")
                                     .arg(displayText(QString::fromStdString(version)));
            return stop(Error::of(Error::Kind::Other, text), text);
        } catch (const boost::property_tree::ptree_error&) {
            const QString text = tr("Sync: the server's answer could not be read");
            return stop(Error::of(Error::Kind::Connection, text), text);
        }
        if (answer->empty) {
            // Nothing changed since the key: the folder is up to date.
            break;
        }
        // With key "0" there is nothing earlier to go back to, and the restarted flag keeps a
        // server that refuses again from looping forever.
        if (answer->status == invalidSyncKey && key != "0" && !restarted) {
            // The server forgot our key: from the beginning, keeping what is stored.
            restarted = true;
            sink.restartFromBeginning();
            reports.notice(tr("The server no longer knew where the last download ended; the "
                              "folder is looked at again from the beginning, and items already "
                              "saved are kept"));
            key = "0";
            continue;
        }
        if (answer->status != 1)
            return refused(answer->status);
        // Must be read before key is replaced at the end of the page.
        const bool priming = key == "0";
        // Tested before the batch opens, since a page without a key could not be committed or
        // continued from.
        if (answer->sync_key.empty()) {
            const QString text = tr("Sync: the server's answer has no sync key");
            return stop(Error::status("Sync", answer->status, text), text);
        }
        Error failure = sink.beginBatch();
        if (failure)
            return stop(failure, failure.detail);
        for (const std::string& serverId : answer->deleted) {
            failure = sink.deleteItem(serverId);
            if (failure)
                return stop(failure, failure.detail);
        }
        // Adds and changes are stored alike, so one loop serves both; the pointers spare a copy of
        // the lists.
        for (std::vector<eas::pim::item>* list : {&answer->added, &answer->changed}) {
            for (const eas::pim::item& item : *list) {
                if (reports.stopRequested())
                    return stop(Error::of(Error::Kind::Canceled), tr("Canceled by the user"));
                // The count runs on across pages and includes items that are skipped below.
                reports.messageStarted(++itemCount);
                // The uid depends on the server id alone, so an item that comes again is written
                // with the same uid.
                const std::string uid = VdirSink::itemId(item.server_id);
                std::vector<std::string> problems;
                std::string text;
                try {
                    switch (kind) {
                    case eas::pim::item_class::contacts:
                        text = contactToVCard(item.data, uid, problems);
                        break;
                    case eas::pim::item_class::calendar:
                        text = eventToICalendar(item.data, uid, problems);
                        break;
                    case eas::pim::item_class::tasks:
                        text = taskToICalendar(item.data, uid, problems);
                        break;
                    }
                } catch (const std::exception&) {
                    // Cleared so that a converter that throws and one that returns nothing are
                    // both skipped below. Problems collected before the exception are still told.
                    text.clear();
                }
                for (const std::string& problem : problems)
                    reports.notice(tr("Item %1: %2")
                                       .arg(displayText(QString::fromStdString(item.server_id)),
                                            displayText(QString::fromStdString(problem))));
                if (text.empty()) {
                    reports.notice(tr("Item %1 could not be converted and was skipped")
                                       .arg(displayText(QString::fromStdString(item.server_id))));
                    continue;
                }
                failure = sink.putItem(item.server_id, text);
                if (failure)
                    return stop(failure, failure.detail);
            }
        }
        sink.keepWindow(window);
        failure = sink.commitBatch(QString::fromStdString(answer->sync_key));
        if (failure)
            return stop(failure, failure.detail);
        // Advances only after the commit, so the server is not asked to go on from a page that was
        // not stored.
        key = answer->sync_key;
        // The priming answer says nothing of what follows: the items come with the next Sync.
        moreAvailable = priming || answer->more_available;
    }
    const Error completing = sink.folderComplete();
    if (completing)
        return stop(completing, completing.detail);
    // If open() told two warnings and the sink now holds three, only the one at index 2 is told
    // here.
    for (int i = warned; i < int(sink.warnings().size()); ++i) {
        reports.notice(sink.warnings()[i]);
        reports.warning(sink.warnings()[i]);
    }
    warned = int(sink.warnings().size());
    return true;
}

} // namespace engine
