// Reading the profile and station files: the JSON text's syntax errors with their line and
// column, keys given twice, and an object's keys read each at most once with the first fault
// named by its place.
#pragma once

#include "model/format.h"

#include <nlohmann/json.hpp>

#include <stddef.h>

#include <optional>
#include <set>
#include <string>

namespace factory {

using Json = nlohmann::ordered_json;

// The largest profile or station file taken: a larger one is refused.
constexpr size_t kMaxFileBytes = 1 << 20;

// Parses `text`; false with "FILE: parse error at line N, column M: what" on a syntax error,
// "FILE: line N: key "K" given twice" for a key repeated in one object, and "FILE: larger than
// 1 MiB" for a text over kMaxFileBytes.
[[nodiscard]] bool parseJson(const std::string &text, const std::string &file, Json *out,
                             std::string *error);

// Reads one object's keys, each at most once, and reports the first fault with its place.
class Reader {
  public:
    Reader(const Json &obj, std::string where, std::string *error)
        : obj_(obj), where_(std::move(where)), error_(error) {
        if (!obj_.is_object())
            fault("expected an object");
    }

    bool ok() const { return error_->empty(); }
    bool has(const char *key) const { return obj_.is_object() && obj_.contains(key); }

    // An integer, as a JSON number or a text in C notation ("0x48", "72").
    std::optional<int> integer(const char *key, long lo, long hi, bool required) {
        const Json *v = take(key, required);
        if (!v)
            return std::nullopt;
        long n = 0;
        if (v->is_number_integer()) {
            n = v->get<long>();
        } else if (v->is_string()) {
            std::string s = v->get<std::string>();
            char *end = nullptr;
            n = strtol(s.c_str(), &end, 0);
            if (s.empty() || *end != '\0')
                return fault(key, "expected an integer, got \"" + shortName(s) + "\""),
                       std::nullopt;
        } else {
            return fault(key, "expected an integer"), std::nullopt;
        }
        if (n < lo || n > hi)
            return fault(key, std::to_string(n) + " is outside " + std::to_string(lo) + ".." +
                                  std::to_string(hi)),
                   std::nullopt;
        return static_cast<int>(n);
    }

    std::optional<std::string> text(const char *key, bool required) {
        const Json *v = take(key, required);
        if (!v)
            return std::nullopt;
        if (!v->is_string())
            return fault(key, "expected a text"), std::nullopt;
        return v->get<std::string>();
    }

    std::optional<bool> flag(const char *key) {
        const Json *v = take(key, false);
        if (!v)
            return std::nullopt;
        if (!v->is_boolean())
            return fault(key, "expected true or false"), std::nullopt;
        return v->get<bool>();
    }

    const Json *array(const char *key, bool required) {
        const Json *v = take(key, required);
        if (v && !v->is_array())
            return fault(key, "expected an array"), nullptr;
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

    void fault(const char *key, const std::string &what) {
        if (ok())
            *error_ = where_ + ": key \"" + shortName(key) + "\": " + what;
    }
    void fault(const std::string &what) {
        if (ok())
            *error_ = where_ + ": " + what;
    }
    const std::string &where() const { return where_; }

  private:
    const Json *take(const char *key, bool required) {
        if (!ok() || !obj_.is_object())
            return nullptr;
        used_.insert(key);
        if (!obj_.contains(key)) {
            if (required)
                fault(key, "missing");
            return nullptr;
        }
        return &obj_.at(key);
    }

    const Json &obj_;
    std::string where_;
    std::string *error_;
    std::set<std::string> used_;
};

} // namespace factory
