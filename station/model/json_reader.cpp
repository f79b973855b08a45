// The JSON text of a profile or station file: its syntax errors as the JSON library reports
// them, with line and column, and keys given twice; a report's text; both nested no deeper than
// the bound.
#include "model/json_reader.h"

#include <iterator>
#include <set>
#include <vector>

namespace station {

namespace {

// A character iterator that counts the characters read through it, so that the parser's
// callback knows how far the text has been read.
class CountingIt {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char *;
    using reference = const char &;

    CountingIt(const char *p, size_t *count) : p_(p), count_(count) {}
    reference operator*() const { return *p_; }
    CountingIt &operator++() {
        ++p_;
        ++*count_;
        return *this;
    }
    CountingIt operator++(int) {
        CountingIt was = *this;
        ++*this;
        return was;
    }
    bool operator==(const CountingIt &o) const { return p_ == o.p_; }
    bool operator!=(const CountingIt &o) const { return p_ != o.p_; }

  private:
    const char *p_;
    size_t *count_;
};

// Whether `event` at `depth` (the containers around it) opens one more level than the bound.
bool nestsTooDeep(int depth, Json::parse_event_t event) {
    return (event == Json::parse_event_t::object_start ||
            event == Json::parse_event_t::array_start) &&
           depth >= kMaxJsonDepth;
}

std::string tooDeep(const std::string &file) {
    return file + ": nests too deep (over " + std::to_string(kMaxJsonDepth) +
           " levels of arrays and objects)";
}

} // namespace

bool parseReportJson(const std::string &text, const std::string &file, Json *out,
                     std::string *error) {
    // Past the bound nothing more is kept: the levels below are parsed, never built.
    bool deep = false;
    auto bound = [&deep](int depth, Json::parse_event_t event, Json &) {
        deep = deep || nestsTooDeep(depth, event);
        return !deep;
    };
    Json doc = Json::parse(text, bound, false);
    if (deep)
        return *error = tooDeep(file), false;
    if (doc.is_discarded())
        return *error = file + ": not a JSON document", false;
    *out = std::move(doc);
    return true;
}

bool parseJson(const std::string &text, const std::string &file, Json *out, std::string *error) {
    if (text.size() > kMaxFileBytes) {
        *error = file + ": larger than 1 MiB";
        return false;
    }
    // The keys of each object open at the moment, and the first key given twice.
    std::vector<std::set<std::string>> open;
    std::string twice;
    size_t twiceAt = 0, read = 0;
    bool deep = false;
    auto check = [&](int depth, Json::parse_event_t event, Json &parsed) {
        // Past the nesting's bound nothing more is kept (nor are the keys' sets made).
        deep = deep || nestsTooDeep(depth, event);
        if (deep)
            return false;
        if (event == Json::parse_event_t::object_start) {
            open.emplace_back();
        } else if (event == Json::parse_event_t::object_end) {
            if (!open.empty())
                open.pop_back();
        } else if (event == Json::parse_event_t::key && !open.empty()) {
            std::string key = parsed.get<std::string>();
            if (!open.back().insert(key).second && twice.empty()) {
                twice = key;
                twiceAt = read;
            }
        }
        return true;
    };
    try {
        *out = Json::parse(CountingIt(text.data(), &read),
                           CountingIt(text.data() + text.size(), &read), check);
    } catch (const Json::parse_error &e) {
        if (deep)
            return *error = tooDeep(file), false;
        // The library's own words, without its exception's number ("[json.exception...] ").
        std::string what = e.what();
        size_t close = what.rfind("] ", what.find("parse error"));
        *error = file + ": " + (close == std::string::npos ? what : what.substr(close + 2));
        return false;
    }
    if (deep)
        return *error = tooDeep(file), false;
    if (!twice.empty()) {
        // The key's line: the parser has read up to its closing quote (and a character beyond).
        int line = 1;
        for (size_t i = 0; i < twiceAt && i < text.size(); i++)
            line += text[i] == '\n';
        *error = file + ": line " + std::to_string(line) + ": key \"" + shortName(twice) +
                 "\" given twice";
        return false;
    }
    return true;
}

} // namespace station
