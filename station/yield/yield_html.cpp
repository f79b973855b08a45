// The yield page: one self-contained HTML file with Chart.js embedded (a factory PC may have no
// network). The requester computes the numbers and the histogram bins; the page (page.html) only
// draws them: yield over time, a Pareto chart of the failures, a histogram of each measurement
// with its limit lines (extra line datasets). The page sets data-drawn when its charts are drawn
// and collects script errors in data-errors.
#include "model/format.h"
#include "yield/yield.h"

#include <string.h>

namespace station {

namespace {

const char kChartJs[] =
#include "chartjs.inc"
    ;

// The page, with marks where its script's parts go, in this order: /*@chart.js@*/ the library,
// /*@yield@*/ the numbers (yieldJson), /*@made@*/ the time it was made.
const char kPage[] =
#include "page.inc"
    ;

} // namespace

std::string yieldHtml(const YieldReport &y) {
    // The numbers as a script constant; "<" escaped so that no text from the store can end the
    // script element.
    std::string json = yieldJson(y);
    std::string safe;
    for (char c : json) {
        if (c == '<')
            safe += "\\u003c";
        else
            safe += c;
    }
    const std::pair<const char *, std::string> fills[] = {
        {"/*@chart.js@*/", kChartJs},
        {"/*@yield@*/", safe},
        {"/*@made@*/", station::utcIso(station::utcNowMs(), false)},
    };
    const std::string page = kPage;
    std::string out;
    size_t at = 0;
    for (const auto &f : fills) {
        size_t mark = page.find(f.first, at);
        if (mark == std::string::npos)
            break;
        out.append(page, at, mark - at);
        out += f.second;
        at = mark + strlen(f.first);
    }
    out.append(page, at, std::string::npos);
    return out;
}

} // namespace station
