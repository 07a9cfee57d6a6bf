// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOCALSERVER_SAMPLE_PIM_HPP
#define LOCALSERVER_SAMPLE_PIM_HPP

#include <cstddef>
#include <cstdint>
#include <string>

namespace localserver {

/// Directories (below the account directory) of the sample's folders of contacts, calendar
/// items and tasks.
struct sample_pim_directories {
    std::string contacts; ///< default contacts folder
    std::string calendar; ///< default calendar
    std::string holidays; ///< a calendar of the user's own
    std::string tasks;    ///< default tasks folder
};

/// What write_sample_pim() wrote.
struct sample_pim_summary {
    int items = 0;
    std::size_t bytes = 0;
};

/// Writes the sample account's items, one ApplicationData XML file each (read_item_file()):
///
/// - Contacts: "contact-01.xml", a contact with every field of both contact code pages and a
///   photo (sample_photo_jpeg(), base64), and three more: one with a name only in Japanese
///   script and its Yomi readings, a company without a person, a name and an address only.
/// - Calendar: "event-01.xml", a weekly meeting organised in Pacific time (its TimeZone with
///   the US daylight saving rules) from Thursday 8 January 2026, 09:00, until 2 April: the
///   occurrence of 22 January moved to Friday 23 January 10:00, the one of 12 March (the first
///   after the clocks changed) cancelled; "event-02.xml", an all-day event over two days in
///   Western European time; "event-03.xml", a single appointment with a reminder.
/// - Holidays: "holiday-01.xml", New Year's Day, all day, every year.
/// - Tasks: "task-01.xml", a weekly recurring task; "task-02.xml", a plain task with a due
///   date; "task-03.xml", a completed task.
///
/// Throws std::runtime_error when a file cannot be written.
sample_pim_summary write_sample_pim(const std::string& account_directory,
                                    const sample_pim_directories& directories);

/// Writes `count` generated contacts and `count` generated calendar items, and a few tasks
/// (five, or `count` when fewer), beside the sample's items in the same folders, for
/// benchmarks of many items: "gen-contact-NNNNNN.xml", "gen-event-NNNNNN.xml",
/// "gen-task-NNNNNN.xml". Item n is the same whatever the count (the items of a smaller count
/// are the first ones of a larger).
///
/// Contacts have names from several languages, one to three e-mail addresses, one to four
/// telephone numbers, one or two postal addresses, some a company, a birthday, a note,
/// categories, and every tenth a photo of its own (a small JPEG). Events are in one of five
/// time zones (Pacific, US Eastern, Western Europe, Tokyo, India) at working hours, with
/// attendees, reminders, locations and notes; some are all-day, some recur daily, weekly or
/// monthly (a few with an occurrence cancelled or moved).
///
/// Throws std::runtime_error when a file cannot be written.
sample_pim_summary write_generated_pim(const std::string& account_directory,
                                       const sample_pim_directories& directories, int count);

/// A small generated JPEG picture (32 x 32 pixels, baseline, colour), always the same bytes.
std::string sample_photo_jpeg();

/// A TIME_ZONE_INFORMATION structure (172 bytes) as the Calendar TimeZone element carries it
/// (before its base64): "pacific" (UTC-8, daylight time from the second Sunday of March to the
/// first Sunday of November), "eastern" (UTC-5, the same changes), "western-europe" (UTC+1,
/// daylight time from the last Sunday of March to the last Sunday of October), "tokyo" (UTC+9)
/// or "india" (UTC+5:30), the last two without daylight time. Throws std::invalid_argument for
/// another name.
std::string sample_time_zone(const std::string& name);

} // namespace localserver

#endif
