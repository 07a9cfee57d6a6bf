// SPDX-License-Identifier: GPL-3.0-or-later
#include "bounded_json.hpp"

#include <nlohmann/json.hpp>

namespace eas {
namespace detail {

// Reads a JSON text into a flat map of its top-level members from parser events, without building
// a tree. read_json_object gives sax_parse a top_level_members handler, whose callbacks follow the
// nesting depth and add values to the caller's json_object as they arrive. A callback that returns
// false ends the parse. Members may have been added by then, which is why read_json_object empties
// the object again on failure.
std::string json_object::get(const std::string& name, const std::string& fallback) const {
    const auto found = members_.find(name);
    return found == members_.end() ? fallback : found->second;
}

namespace {

// Events of nlohmann's push parser, kept to the top-level members; nothing is built for deeper
// values. The parser itself keeps its state on the heap (no recursion); this handler stops it
// before the nesting passes the limit.
class top_level_members {
public:
    using json = nlohmann::json;
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    explicit top_level_members(json_object& object) : object_(object) {}

    bool null() { return scalar("null"); }
    bool boolean(bool value) { return scalar(value ? "true" : "false"); }
    bool number_integer(number_integer_t value) { return scalar(std::to_string(value)); }
    bool number_unsigned(number_unsigned_t value) { return scalar(std::to_string(value)); }
    bool number_float(number_float_t, const string_t& written) { return scalar(written); }
    bool string(string_t& value) { return scalar(value); }
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t) {
        if (depth_ == 0)
            top_is_object_ = true;
        if (depth_ == 1)
            array_first_ = false;
        return enter();
    }
    bool key(string_t& name) {
        // Names at deeper levels are ignored, so key_ still holds the top-level name when a value
        // inside that member's array arrives.
        if (depth_ == 1)
            key_ = name;
        return true;
    }
    bool end_object() { return leave(); }
    bool start_array(std::size_t) {
        if (depth_ == 0)
            return fail("the answer is not a JSON object");
        if (depth_ == 1)
            array_first_ = true;
        return enter();
    }
    bool end_array() { return leave(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return fail(error_.empty() ? "the answer is not well-formed JSON" : error_);
    }

    bool top_is_object() const { return top_is_object_; }
    const std::string& error() const { return error_; }

private:
    // depth_ counts the open containers. Depth 1 is a direct member, as a top-level array has been
    // refused; depth 2 counts only inside an array still waiting for its first scalar. In
    // {"a":[{"b":1},2]} the 1 comes at depth 3 and is passed over, so "a" becomes "2".
    bool scalar(const std::string& value) {
        if (depth_ == 0)
            return fail("the answer is not a JSON object");
        if (depth_ == 1) {
            object_.add(key_, value);
        } else if (depth_ == 2 && array_first_) {
            object_.add(key_, value);
            array_first_ = false;
        }
        return true;
    }
    bool enter() {
        // Counted before the test, so the 16th level is accepted and the 17th ends the parse.
        if (++depth_ > max_json_depth)
            return fail("the answer's JSON is nested more than " + std::to_string(max_json_depth) +
                        " deep");
        return true;
    }
    bool leave() {
        // An array that closes without a scalar of its own, such as [] or [{}], adds no member.
        if (depth_ == 2)
            array_first_ = false;
        --depth_;
        return true;
    }
    // Keeps the first reason and returns false, so a callback can record the failure and stop the
    // parser in one statement.
    bool fail(const std::string& why) {
        if (error_.empty())
            error_ = why;
        return false;
    }

    // The caller's object, filled during the parse; it must outlive this handler.
    json_object& object_;
    std::string key_;
    std::string error_;
    int depth_ = 0;
    bool array_first_ = false;
    bool top_is_object_ = false;
};

} // namespace

bool read_json_object(const std::string& text, json_object& object, std::string* error) {
    object.clear();
    top_level_members events(object);
    bool ok = false;
    try {
        // The last argument asks for strict reading: anything but whitespace after the closing
        // brace fails the whole text.
        ok = nlohmann::json::sax_parse(text, &events, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception&) {
        // An exception during the parse is reported as an ordinary failure and does not reach the
        // caller.
        ok = false;
    }
    if (!ok || !events.top_is_object()) {
        object.clear();
        if (error)
            *error = events.error().empty() ? "the answer is not a JSON object" : events.error();
        return false;
    }
    return true;
}

} // namespace detail
} // namespace eas
