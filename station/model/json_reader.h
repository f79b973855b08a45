// Reading JSON files: the profile and station files' text, its syntax errors with their line and
// column and keys given twice; an object's keys, of those files or of a JSON report, read each at
// most once with the first fault named by its place.
#pragma once

#include "model/format.h"

#include <nlohmann/json.hpp>

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <optional>
#include <set>
#include <string>

namespace station {

using Json = nlohmann::ordered_json;

// The largest profile or station file taken: a larger one is refused.
constexpr size_t kMaxFileBytes = 1 << 20;

// The deepest nesting of arrays and objects taken, far beyond any file or report (they nest
// five or six levels). A text nested deeper is refused as it is parsed, before its tree is
// built: the tree's copy and its printing recurse once per level, and a few ten thousand levels
// would overflow the stack.
constexpr int kMaxJsonDepth = 64;

// Parses `text`; false with "FILE: parse error at line N, column M: what" on a syntax error,
// "FILE: line N: key "K" given twice" for a key repeated in one object, "FILE: nests too deep
// (over 64 levels of arrays and objects)" for a text nested deeper than kMaxJsonDepth, and
// "FILE: larger than 1 MiB" for a text over kMaxFileBytes.
[[nodiscard]] bool parseJson(const std::string &text, const std::string &file, Json *out,
                             std::string *error);

// Parses a report's text, of any size and with keys as the writer gave them; false with
// "FILE: not a JSON document" on a syntax error, or with the nesting's fault as parseJson has it.
[[nodiscard]] bool parseReportJson(const std::string &text, const std::string &file, Json *out,
                                   std::string *error);

// Reads one object's keys, each at most once, and reports the first fault with its place.
class Reader {
  public:
    // Whose words the faults are in, and how strict the reads are. File: a hand-written file (the
    // profile, the station file), `WHERE: key "K": expected a text`; an integer may be a text in
    // C notation; a value that is no object is a fault. Report: a report a requester wrote,
    // `WHERE: "K" is not a text`; an integer only as a JSON number; a value that is no object
    // has no keys (a required one is missing).
    enum class Kind { File, Report };

    Reader(const Json &obj, std::string where, std::string *error, Kind kind = Kind::File)
        : obj_(obj), where_(std::move(where)), error_(error), kind_(kind) {
        if (!obj_.is_object() && kind_ == Kind::File)
            fault("expected an object");
    }

    // Integers as JSON numbers only, in a file too (its integers have no C notation to keep).
    void numbersOnly() { numbersOnly_ = true; }

    bool ok() const { return error_->empty(); }
    bool has(const char *key) const { return obj_.is_object() && obj_.contains(key); }

    // An integer in lo..hi: a JSON number, or (in a file) a text in C notation ("0x48", "72").
    std::optional<int> integer(const char *key, long lo, long hi, bool required) {
        const Json *v = take(key, required);
        if (!v)
            return std::nullopt;
        // 64 bits whatever a long is, so that no number wraps into the range.
        int64_t n = 0;
        if (v->is_number_unsigned()) {
            uint64_t u = v->get<uint64_t>();
            if (hi < 0 || u > static_cast<uint64_t>(hi))
                return fault(key, std::to_string(u) + " is outside " + std::to_string(lo) + ".." +
                                      std::to_string(hi)),
                       std::nullopt;
            n = static_cast<int64_t>(u);
        } else if (v->is_number_integer()) {
            n = v->get<int64_t>();
        } else if (v->is_string() && kind_ == Kind::File && numbersOnly_) {
            return fault(key, "expected a number, not the text \"" +
                                  shortName(v->get<std::string>()) + "\""),
                   std::nullopt;
        } else if (v->is_string() && kind_ == Kind::File) {
            std::string s = v->get<std::string>();
            char *end = nullptr;
            n = strtoll(s.c_str(), &end, 0);
            if (s.empty() || *end != '\0')
                return fault(key, "expected an integer, got \"" + shortName(s) + "\""),
                       std::nullopt;
        } else {
            return fault(key, said(Said::Integer)), std::nullopt;
        }
        if (n < lo || n > hi)
            return fault(key, std::to_string(n) + " is outside " + std::to_string(lo) + ".." +
                                  std::to_string(hi)),
                   std::nullopt;
        return static_cast<int>(n);
    }

    std::optional<double> number(const char *key, bool required) {
        const Json *v = take(key, required);
        if (!v)
            return std::nullopt;
        if (!v->is_number())
            return fault(key, said(Said::Number)), std::nullopt;
        return v->get<double>();
    }

    // A number that may be absent or null (none either way).
    std::optional<double> numberOrNull(const char *key) {
        const Json *v = take(key, false);
        if (!v || v->is_null())
            return std::nullopt;
        return number(key, true);
    }

    std::optional<std::string> text(const char *key, bool required) {
        const Json *v = take(key, required);
        if (!v)
            return std::nullopt;
        if (!v->is_string())
            return fault(key, said(Said::Text)), std::nullopt;
        return v->get<std::string>();
    }

    std::optional<bool> flag(const char *key, bool required = false) {
        const Json *v = take(key, required);
        if (!v)
            return std::nullopt;
        if (!v->is_boolean())
            return fault(key, said(Said::Flag)), std::nullopt;
        return v->get<bool>();
    }

    const Json *array(const char *key, bool required) {
        const Json *v = take(key, required);
        if (v && !v->is_array())
            return fault(key, said(Said::Array)), nullptr;
        return v;
    }

    const Json *object(const char *key, bool required) {
        const Json *v = take(key, required);
        if (v && !v->is_object())
            return fault(key, said(Said::Object)), nullptr;
        return v;
    }

    const Json *any(const char *key, bool required) { return take(key, required); }

    // After the reads: any key not read is unknown.
    void finish() {
        if (!ok() || !obj_.is_object())
            return;
        for (auto it = obj_.begin(); it != obj_.end(); ++it)
            if (!used_.count(it.key()))
                return fault(it.key().c_str(), "unknown key");
    }

    // The first fault only: of a key (`what` in this reader's words), or of the object.
    void fault(const char *key, const std::string &what) {
        if (!ok())
            return;
        if (kind_ == Kind::File)
            *error_ = where_ + ": key \"" + shortName(key) + "\": " + what;
        else
            *error_ = where_ + ": \"" + shortName(key) + "\" " + what;
    }
    void fault(const std::string &what) {
        if (ok())
            *error_ = where_ + ": " + what;
    }
    const std::string &where() const { return where_; }

  private:
    enum class Said { Missing, Integer, Number, Text, Flag, Array, Object };
    const char *said(Said s) const {
        static const char *const kFile[] = {
            "missing",           "expected an integer",    "expected a number",
            "expected a text",   "expected true or false", "expected an array",
            "expected an object"};
        static const char *const kReport[] = {
            "missing",         "is not an integer",    "is not a number",
            "is not a text",   "is not true or false", "is not an array",
            "is not an object"};
        return (kind_ == Kind::File ? kFile : kReport)[static_cast<int>(s)];
    }

    const Json *take(const char *key, bool required) {
        if (!ok())
            return nullptr;
        used_.insert(key);
        if (!obj_.is_object() || !obj_.contains(key)) {
            if (required)
                fault(key, said(Said::Missing));
            return nullptr;
        }
        return &obj_.at(key);
    }

    const Json &obj_;
    std::string where_;
    std::string *error_;
    Kind kind_;
    bool numbersOnly_ = false;
    std::set<std::string> used_;
};

} // namespace station
