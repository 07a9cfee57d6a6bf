// SPDX-License-Identifier: GPL-3.0-or-later
// Contacts, calendar items and tasks: their code pages and their ApplicationData in WBXML.

#include "localserver/pim_items.hpp"

#include <algorithm>
#include <boost/property_tree/xml_parser.hpp>
#include <cctype>
#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace localserver {

namespace pt = boost::property_tree;

namespace {

// The code pages of the item classes and of AirSyncBase.
enum : std::uint8_t {
    // A page added here also needs a table in page_of, where a missing one throws, and a place in
    // the list of page_named if files may use its name as a prefix.
    contacts_page = 1,
    calendar_page = 4,
    tasks_page = 9,
    contacts2_page = 12,
    airsyncbase_page = 17,
};

// Pairs an element name with its tag. The tag has a meaning only together with its page: 0x05 is
// Anniversary in Contacts and Body in Tasks.
struct token {
    std::uint8_t tag;
    const char* name;
};

// Each page's elements under their published names. A few tokens have a second name that other
// tools use (TimeZone for Timezone, BusinessCity for BusinessAddressCity); the first is the
// published one.
const token contacts_tokens[] = {
    {0x05, "Anniversary"},
    {0x06, "AssistantName"},
    {0x07, "AssistantPhoneNumber"},
    {0x07, "AssistantTelephoneNumber"},
    {0x08, "Birthday"},
    {0x09, "Body"},
    {0x0A, "BodySize"},
    {0x0B, "BodyTruncated"},
    {0x0C, "Business2PhoneNumber"},
    {0x0D, "BusinessAddressCity"},
    {0x0D, "BusinessCity"},
    {0x0E, "BusinessAddressCountry"},
    {0x0E, "BusinessCountry"},
    {0x0F, "BusinessAddressPostalCode"},
    {0x0F, "BusinessPostalCode"},
    {0x10, "BusinessAddressState"},
    {0x10, "BusinessState"},
    {0x11, "BusinessAddressStreet"},
    {0x11, "BusinessStreet"},
    {0x12, "BusinessFaxNumber"},
    {0x13, "BusinessPhoneNumber"},
    {0x14, "CarPhoneNumber"},
    {0x15, "Categories"},
    {0x16, "Category"},
    {0x17, "Children"},
    {0x18, "Child"},
    {0x19, "CompanyName"},
    {0x1A, "Department"},
    {0x1B, "Email1Address"},
    {0x1C, "Email2Address"},
    {0x1D, "Email3Address"},
    {0x1E, "FileAs"},
    {0x1F, "FirstName"},
    {0x20, "Home2PhoneNumber"},
    {0x21, "HomeAddressCity"},
    {0x21, "HomeCity"},
    {0x22, "HomeAddressCountry"},
    {0x22, "HomeCountry"},
    {0x23, "HomeAddressPostalCode"},
    {0x23, "HomePostalCode"},
    {0x24, "HomeAddressState"},
    {0x24, "HomeState"},
    {0x25, "HomeAddressStreet"},
    {0x25, "HomeStreet"},
    {0x26, "HomeFaxNumber"},
    {0x27, "HomePhoneNumber"},
    {0x28, "JobTitle"},
    {0x29, "LastName"},
    {0x2A, "MiddleName"},
    {0x2B, "MobilePhoneNumber"},
    {0x2C, "OfficeLocation"},
    {0x2D, "OtherAddressCity"},
    {0x2D, "OtherCity"},
    {0x2E, "OtherAddressCountry"},
    {0x2E, "OtherCountry"},
    {0x2F, "OtherAddressPostalCode"},
    {0x2F, "OtherPostalCode"},
    {0x30, "OtherAddressState"},
    {0x30, "OtherState"},
    {0x31, "OtherAddressStreet"},
    {0x31, "OtherStreet"},
    {0x32, "PagerNumber"},
    {0x33, "RadioPhoneNumber"},
    {0x34, "Spouse"},
    {0x35, "Suffix"},
    {0x36, "Title"},
    {0x37, "WebPage"},
    {0x38, "YomiCompanyName"},
    {0x39, "YomiFirstName"},
    {0x3A, "YomiLastName"},
    {0x3C, "Picture"},
    {0x3D, "Alias"},
    {0x3E, "WeightedRank"},
};

// Searched for contacts after the main Contacts page, so these names need no prefix in an item
// file.
const token contacts2_tokens[] = {
    {0x05, "CustomerId"}, {0x06, "GovernmentId"}, {0x07, "IMAddress"},        {0x08, "IMAddress2"},
    {0x09, "IMAddress3"}, {0x0A, "ManagerName"},  {0x0B, "CompanyMainPhone"}, {0x0C, "AccountName"},
    {0x0D, "NickName"},   {0x0E, "MMS"},
};

// The lookup respects case, which is why DtStamp and DTStamp, like Timezone and TimeZone, each
// need a row of their own.
const token calendar_tokens[] = {
    {0x05, "Timezone"},
    {0x05, "TimeZone"},
    {0x06, "AllDayEvent"},
    {0x07, "Attendees"},
    {0x08, "Attendee"},
    {0x09, "Email"},
    {0x0A, "Name"},
    {0x0B, "Body"},
    {0x0C, "BodyTruncated"},
    {0x0D, "BusyStatus"},
    {0x0E, "Categories"},
    {0x0F, "Category"},
    {0x11, "DtStamp"},
    {0x11, "DTStamp"},
    {0x12, "EndTime"},
    {0x13, "Exception"},
    {0x14, "Exceptions"},
    {0x15, "Deleted"},
    {0x16, "ExceptionStartTime"},
    {0x17, "Location"},
    {0x18, "MeetingStatus"},
    {0x19, "OrganizerEmail"},
    {0x1A, "OrganizerName"},
    {0x1B, "Recurrence"},
    {0x1C, "Type"},
    {0x1D, "Until"},
    {0x1E, "Occurrences"},
    {0x1F, "Interval"},
    {0x20, "DayOfWeek"},
    {0x21, "DayOfMonth"},
    {0x22, "WeekOfMonth"},
    {0x23, "MonthOfYear"},
    {0x24, "Reminder"},
    {0x25, "Sensitivity"},
    {0x26, "Subject"},
    {0x27, "StartTime"},
    {0x28, "UID"},
    {0x29, "AttendeeStatus"},
    {0x2A, "AttendeeType"},
    {0x33, "DisallowNewTimeProposal"},
    {0x34, "ResponseRequested"},
    {0x35, "AppointmentReplyTime"},
    {0x36, "ResponseType"},
    {0x37, "CalendarType"},
    {0x38, "IsLeapMonth"},
    {0x39, "FirstDayOfWeek"},
    {0x3A, "OnlineMeetingConfLink"},
    {0x3B, "OnlineMeetingExternalLink"},
    {0x3C, "ClientUid"},
};

// Many names recur from the calendar page with other tags, Subject being 0x20 here and 0x26 there,
// so a tag must never be carried from one page to another.
const token tasks_tokens[] = {
    {0x05, "Body"},          {0x06, "BodySize"},    {0x07, "BodyTruncated"},
    {0x08, "Categories"},    {0x09, "Category"},    {0x0A, "Complete"},
    {0x0B, "DateCompleted"}, {0x0C, "DueDate"},     {0x0D, "UtcDueDate"},
    {0x0E, "Importance"},    {0x0F, "Recurrence"},  {0x10, "Type"},
    {0x11, "Start"},         {0x12, "Until"},       {0x13, "Occurrences"},
    {0x14, "Interval"},      {0x15, "DayOfMonth"},  {0x16, "DayOfWeek"},
    {0x17, "WeekOfMonth"},   {0x18, "MonthOfYear"}, {0x19, "Regenerate"},
    {0x1A, "DeadOccur"},     {0x1B, "ReminderSet"}, {0x1C, "ReminderTime"},
    {0x1D, "Sensitivity"},   {0x1E, "StartDate"},   {0x1F, "UtcStartDate"},
    {0x20, "Subject"},       {0x22, "OrdinalDate"}, {0x23, "SubOrdinalDate"},
    {0x24, "CalendarType"},  {0x25, "IsLeapMonth"}, {0x26, "FirstDayOfWeek"},
};

// Serves as the fallback for names the class's own pages lack, and as the only page for unprefixed
// names inside an AirSyncBase element.
const token airsyncbase_tokens[] = {
    {0x06, "Type"},          {0x0A, "Body"},
    {0x0B, "Data"},          {0x0C, "EstimatedDataSize"},
    {0x0D, "Truncated"},     {0x0E, "Attachments"},
    {0x0F, "Attachment"},    {0x10, "DisplayName"},
    {0x11, "FileReference"}, {0x12, "Method"},
    {0x13, "ContentId"},     {0x14, "ContentLocation"},
    {0x15, "IsInline"},      {0x16, "NativeBodyType"},
    {0x17, "ContentType"},   {0x18, "Preview"},
    {0x20, "Location"},      {0x21, "Annotation"},
    {0x22, "Street"},        {0x23, "City"},
    {0x24, "State"},         {0x25, "Country"},
    {0x26, "PostalCode"},    {0x27, "Latitude"},
    {0x28, "Longitude"},     {0x29, "Accuracy"},
    {0x2A, "Altitude"},      {0x2B, "AltitudeAccuracy"},
    {0x2C, "LocationUri"},   {0x2D, "InstanceId"},
};

// Refers to one of the constant arrays above without owning it; count is needed because the
// pointer no longer carries the array's length.
struct page_table {
    std::uint8_t page;
    const char* name;
    const token* tokens;
    std::size_t count;
};

template <std::size_t N>
page_table table(std::uint8_t page, const char* name, const token (&tokens)[N]) {
    // N is deduced from the array argument, so the count follows along when rows are added to a
    // table.
    return page_table{page, name, tokens, N};
}

const page_table& page_of(std::uint8_t page) {
    static const page_table pages[] = {
        table(contacts_page, "Contacts", contacts_tokens),
        table(calendar_page, "Calendar", calendar_tokens),
        table(tasks_page, "Tasks", tasks_tokens),
        table(contacts2_page, "Contacts2", contacts2_tokens),
        table(airsyncbase_page, "AirSyncBase", airsyncbase_tokens),
    };
    for (const page_table& p : pages) {
        if (p.page == page) {
            return p;
        }
    }
    // The page numbers passed in come from the constants above and not from an item file, so
    // getting here is a programming error rather than bad input.
    throw std::logic_error("pim_items: no such code page");
}

// Scans the page's table for an exact match, so "TimeZone" on the calendar page gives 0x05 and
// "timezone" gives nothing.
std::optional<std::uint8_t> find_tag(std::uint8_t page, const std::string& name) {
    const page_table& p = page_of(page);
    for (std::size_t i = 0; i < p.count; ++i) {
        if (name == p.tokens[i].name) {
            return p.tokens[i].tag;
        }
    }
    return std::nullopt;
}

bool same_ignoring_case(const std::string& a, const char* b) {
    const std::string other(b);
    // The lengths must be compared first: this form of std::equal reads as many characters from
    // the second range as the first one has.
    return a.size() == other.size() &&
           std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Unlike element names, prefixes match in any case, so "airsyncbase:Body" and "AirSyncBase:Body"
// name the same page.
std::optional<std::uint8_t> page_named(const std::string& prefix) {
    for (std::uint8_t page :
         {contacts_page, calendar_page, tasks_page, contacts2_page, airsyncbase_page}) {
        if (same_ignoring_case(prefix, page_of(page).name)) {
            return page;
        }
    }
    return std::nullopt;
}

// The class's own pages, in the order a name is looked up.
std::vector<std::uint8_t> class_pages(pim_class kind) {
    switch (kind) {
    case pim_class::contacts:
        // element takes the first page that knows a name, so Contacts goes before Contacts2.
        return {contacts_page, contacts2_page};
    case pim_class::calendar:
        return {calendar_page};
    case pim_class::tasks:
        return {tasks_page};
    }
    return {};
}

bool is_markup(const std::string& key) {
    // An XML element name can't begin with "<", so this test can't hide a real element.
    return !key.empty() && key[0] == '<'; // <xmlattr>, <xmlcomment>
}

// Attributes and comments don't count, so an element that holds only those and text is still
// written as a text element.
bool has_elements(const pt::ptree& node) {
    return std::any_of(node.begin(), node.end(),
                       [](const pt::ptree::value_type& child) { return !is_markup(child.first); });
}

// The length of a text cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::size_t cut_length(const std::string& text, std::size_t limit) {
    if (limit >= text.size()) {
        return text.size();
    }
    std::size_t n = limit;
    // A byte of the form 10xxxxxx continues a character, so the cut moves back to that character's
    // first byte. Three steps are enough since a UTF-8 character has at most four bytes. With the
    // bytes 61 C3 A9 and a limit of 2, text[2] is A9, so the result is 1 and only the "a" is kept.
    for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80;
         ++back) {
        --n;
    }
    return n;
}

// Writes a property tree as WBXML by recursion: children visits the nodes, element picks page and
// tag and calls children again for nested ones, and write_body handles a structured body. The
// writer is held by reference and must outlive this object.
class item_writer {
public:
    item_writer(wbxml_writer& w, pim_class kind, const pim_body_limit& body)
        : w_(w), pages_(class_pages(kind)), body_(body) {}

    // The path serves only for reporting unplaced elements, while in_airsyncbase tells element on
    // which page to look up unprefixed names.
    void children(const pt::ptree& node, const std::string& path, bool in_airsyncbase) {
        for (const auto& child : node) {
            if (!is_markup(child.first)) {
                element(child.first, child.second, path + "/" + child.first, in_airsyncbase);
            }
        }
    }

    // Paths such as "ApplicationData/Foo", in document order. An unplaced element is left out
    // together with everything below it, and only its own path is listed.
    std::vector<std::string> unplaced;

private:
    void element(const std::string& name, const pt::ptree& node, const std::string& path,
                 bool in_airsyncbase) {
        std::optional<std::uint8_t> page;
        std::optional<std::uint8_t> tag;
        std::string local = name;
        const std::size_t colon = name.find(':');
        // A prefix settles the page alone: if the page doesn't know the name, no other page is
        // tried, and an unknown prefix leaves both page and tag empty.
        if (colon != std::string::npos) {
            page = page_named(name.substr(0, colon));
            local = name.substr(colon + 1);
            if (page) {
                tag = find_tag(*page, local);
            }
        } else if (in_airsyncbase || (has_elements(node) && (name == "Body" || name == "Location" ||
                                                             name == "Attachments"))) {
            // The content decides between namesakes: in a calendar item a Location holding only
            // text is the Calendar element 0x17, while one with child elements is the AirSyncBase
            // element 0x20.
            page = airsyncbase_page;
            tag = find_tag(airsyncbase_page, name);
        } else {
            // For a contact, NickName is not found in Contacts and then matches 0x0D in Contacts2.
            for (std::uint8_t p : pages_) {
                tag = find_tag(p, name);
                if (tag) {
                    page = p;
                    break;
                }
            }
            // Lets elements such as NativeBodyType stand directly in an item without a prefix.
            if (!tag) {
                page = airsyncbase_page;
                tag = find_tag(airsyncbase_page, name);
            }
        }
        // A known prefix with an unknown name sets the page but not the tag, so both have to be
        // checked.
        if (!page || !tag) {
            unplaced.push_back(path);
            return;
        }
        // Compares the local name so that a prefixed Body is also held to the size limit. A Body
        // with text alone skips write_body and is written as it stands.
        if (*page == airsyncbase_page && local == "Body" && has_elements(node)) {
            write_body(node, path);
            return;
        }
        if (!has_elements(node)) {
            w_.element(*page, *tag, node.data());
            return;
        }
        // From here only the children are written; text of the node itself, such as the
        // indentation between its elements, is dropped.
        w_.start(*page, *tag);
        // The page chosen for this element decides how its children are looked up, so Street
        // inside a structured Location resolves to the AirSyncBase tag 0x22.
        children(node, path, *page == airsyncbase_page);
        w_.end();
    }

    // Type, EstimatedDataSize, Truncated and Data as the request's BodyPreference asks, then the
    // body's other elements as the file has them.
    void write_body(const pt::ptree& body, const std::string& path) {
        const std::string data = body.get<std::string>("Data", std::string());
        // Sizes are in bytes, and data exactly as long as the limit is still sent whole.
        const bool cut = data.size() > body_.size;
        w_.start(airsyncbase_page, find_tag(airsyncbase_page, "Body").value());
        if (const auto type = body.get_optional<std::string>("Type")) {
            w_.element(airsyncbase_page, *find_tag(airsyncbase_page, "Type"), *type);
        }
        // A size given in the file wins; otherwise it is the full length before any cut. With 5000
        // bytes of data and a limit of 1000, the client is told 5000 and so learns how much there
        // is.
        w_.element(airsyncbase_page, *find_tag(airsyncbase_page, "EstimatedDataSize"),
                   body.get<std::string>("EstimatedDataSize", std::to_string(data.size())));
        if (cut) {
            // Once the data is cut here, this replaces whatever Truncated the file holds.
            w_.element(airsyncbase_page, *find_tag(airsyncbase_page, "Truncated"), 1);
        } else if (const auto truncated = body.get_optional<std::string>("Truncated")) {
            w_.element(airsyncbase_page, *find_tag(airsyncbase_page, "Truncated"), *truncated);
        }
        if (!cut) {
            // An empty Data element in the file is written as an empty one, while a missing one
            // stays missing; the string in data alone couldn't tell the two apart.
            if (body.get_child_optional("Data")) {
                w_.element(airsyncbase_page, *find_tag(airsyncbase_page, "Data"), data);
            }
        } else if (!body_.all_or_none && body_.size > 0) {
            // The piece may be up to three bytes shorter than the limit so that no character is
            // split. With all_or_none set, or a limit of 0, cut data is left out altogether and
            // only the size and the Truncated mark tell of it.
            w_.element(airsyncbase_page, *find_tag(airsyncbase_page, "Data"),
                       data.substr(0, cut_length(data, body_.size)));
        }
        for (const auto& child : body) {
            const std::string& name = child.first;
            // These four have been dealt with above and would otherwise appear twice, with Data at
            // its full length.
            if (is_markup(name) || name == "Type" || name == "EstimatedDataSize" ||
                name == "Truncated" || name == "Data") {
                continue;
            }
            // Passing true keeps unprefixed names in the body on the AirSyncBase page, whatever
            // class the item has.
            element(name, child.second, path + "/" + name, true);
        }
        w_.end();
    }

    wbxml_writer& w_;
    std::vector<std::uint8_t> pages_;
    pim_body_limit body_;
};

} // namespace

// Two type numbers lead to each class; any other number gives no value, which callers must check
// before using the result.
std::optional<pim_class> pim_class_of_type(int type) {
    switch (type) {
    case 7:
    case 15:
        return pim_class::tasks;
    case 8:
    case 13:
        return pim_class::calendar;
    case 9:
    case 14:
        return pim_class::contacts;
    default:
        return std::nullopt;
    }
}

const char* pim_class_name(pim_class kind) {
    switch (kind) {
    case pim_class::contacts:
        return "Contacts";
    case pim_class::calendar:
        return "Calendar";
    case pim_class::tasks:
        return "Tasks";
    }
    // Reached only by a value outside the enumeration; the caller gets an empty string rather than
    // a null pointer.
    return "";
}

// Parses the text, checks the document element and returns its content for write_application_data.
// Both kinds of failure are thrown as std::runtime_error, so callers need not know the parser's
// own exception type.
pt::ptree read_item_file(const std::string& xml_text) {
    pt::ptree document;
    try {
        std::istringstream in(xml_text);
        pt::read_xml(in, document);
    } catch (const pt::xml_parser_error& e) {
        throw std::runtime_error(std::string("not an XML document: ") + e.what());
    }
    // A comment ahead of the document element shows up as a node of its own and has to be passed
    // over.
    const auto root = std::find_if(document.begin(), document.end(),
                                   [](const auto& child) { return !is_markup(child.first); });
    if (root == document.end() || root->first != "ApplicationData") {
        throw std::runtime_error("the document element is not ApplicationData");
    }
    // Returns the content without the element's name; write_application_data opens that element
    // itself.
    return root->second;
}

// Writes the complete ApplicationData element into w, at the point the caller has reached. Names
// without a tag don't stop the writing: their paths are returned, and an empty list means that
// every element found its place.
std::vector<std::string> write_application_data(wbxml_writer& w, pim_class kind,
                                                const pt::ptree& data, const pim_body_limit& body) {
    item_writer writer(w, kind, body);
    w.start(wbxml::airsync, wbxml::airsync_tag::application_data);
    // Starts with in_airsyncbase false, so top-level names are looked up on the pages of the
    // item's class first.
    writer.children(data, "ApplicationData", false);
    w.end();
    return writer.unplaced;
}

} // namespace localserver
