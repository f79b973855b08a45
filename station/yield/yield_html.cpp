// The yield page: one self-contained HTML file with Chart.js embedded (a factory PC may have no
// network). The requester computes the numbers and the histogram bins; the page only draws
// them: yield over time, a Pareto chart of the failures, a histogram of each measurement with
// its limit lines (extra line datasets). The page sets data-drawn when its charts are drawn and
// collects script errors in data-errors.
#include "model/format.h"
#include "yield/yield.h"

namespace store {

namespace {

const char kChartJs[] =
#include "chartjs.inc"
    ;

const char kHead[] = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>Yield</title>
<style>
body { font: 14px sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; } h2 { font-size: 1.1em; margin-top: 1.5em; }
table { border-collapse: collapse; } td, th { padding: 2px 8px; text-align: right; }
th { border-bottom: 1px solid #888; } td:first-child, th:first-child { text-align: left; }
.chart { width: 760px; height: 300px; margin-bottom: 1em; }
.hist { display: inline-block; width: 370px; height: 220px; margin: 0 8px 12px 0; }
</style>
<script>
window.onerror = function (msg, src, line, col) {
  var b = document.body || document.documentElement;
  var was = b.getAttribute('data-errors') || '';
  b.setAttribute('data-errors', was + msg + ' (line ' + line + ':' + col + '); ');
};
</script>
<script>
)";

const char kBody[] = R"(
</script>
</head>
<body data-drawn="" data-errors="">
<h1>Yield</h1>
<p id="identity"></p>
<table id="summary"></table>
<h2>Yield over time</h2>
<div class="chart"><canvas id="overTime"></canvas></div>
<h2>Failures (Pareto)</h2>
<div class="chart"><canvas id="pareto"></canvas></div>
<h2>Measurements</h2>
<div id="histograms"></div>
<script>
)";

const char kScript[] = R"(
(function () {
  Chart.defaults.animation = false;
  Chart.defaults.responsive = true;
  Chart.defaults.maintainAspectRatio = false;
  var q = Y.query;
  document.getElementById('identity').textContent =
    'store ' + Y.store + '; profile ' + (q.profile || 'any') + ', station ' +
    (q.station || 'any') + '; from ' + (q.since || 'the first run') + ' to ' +
    (q.until || 'the last run') + '; made ' + Y.made;
  function pct(v) { return v === null ? '-' : (100 * v).toFixed(1) + '%'; }
  var rows = [['runs', Y.runs], ['runs per hour', Y.runs_per_hour.toFixed(2)],
              ['handsets', Y.handsets], ['first-pass yield', pct(Y.first_pass.yield)],
              ['final yield', pct(Y.final.yield)],
              ['runs without a serial', Y.without_serial.runs]];
  var t = document.getElementById('summary');
  rows.forEach(function (r) {
    var tr = t.insertRow(); tr.insertCell().textContent = r[0]; tr.insertCell().textContent = r[1];
  });
  var drawn = 0;
  new Chart(document.getElementById('overTime'), {
    type: 'line',
    data: { labels: Y.hours.map(function (h) { return h.hour; }),
            datasets: [{ label: 'yield of the hour\'s runs (%)', borderColor: '#2a7',
                         data: Y.hours.map(function (h) { return 100 * h.passed / h.runs; }),
                         yAxisID: 'y' },
                       { label: 'runs', type: 'bar', backgroundColor: 'rgba(90,120,200,0.3)',
                         data: Y.hours.map(function (h) { return h.runs; }), yAxisID: 'runs' }] },
    options: { scales: { y: { min: 0, max: 100, title: { display: true, text: '%' } },
                         runs: { position: 'right', beginAtZero: true,
                                 grid: { drawOnChartArea: false } } } }
  });
  drawn++;
  var total = Y.failing.reduce(function (s, f) { return s + f.failures; }, 0), acc = 0;
  new Chart(document.getElementById('pareto'), {
    type: 'bar',
    data: { labels: Y.failing.map(function (f) { return f.name; }),
            datasets: [{ label: 'failures', backgroundColor: '#d55',
                         data: Y.failing.map(function (f) { return f.failures; }) },
                       { label: 'cumulative (%)', type: 'line', borderColor: '#333',
                         yAxisID: 'cum', data: Y.failing.map(function (f) {
                           acc += f.failures; return 100 * acc / total; }) }] },
    options: { scales: { y: { beginAtZero: true, title: { display: true, text: 'failures' } },
                         cum: { position: 'right', min: 0, max: 100,
                                grid: { drawOnChartArea: false } } } }
  });
  drawn++;
  var box = document.getElementById('histograms');
  Y.measurements.forEach(function (m) {
    var div = document.createElement('div'); div.className = 'hist';
    var c = document.createElement('canvas'); div.appendChild(c); box.appendChild(div);
    var h = m.histogram, top = Math.max.apply(null, h.bins);
    var bars = h.bins.map(function (n, i) { return { x: h.low + (i + 0.5) * h.width, y: n }; });
    var lo = h.low, hi = h.low + h.bins.length * h.width;
    var sets = [{ label: 'count', type: 'bar', data: bars, backgroundColor: '#58c',
                  barPercentage: 1, categoryPercentage: 1 }];
    [['low', m.low], ['high', m.high]].forEach(function (l) {
      if (l[1] === null) return;
      lo = Math.min(lo, l[1]); hi = Math.max(hi, l[1]);
      sets.push({ label: l[0] + ' limit ' + l[1], type: 'line', borderColor: '#c33',
                  borderWidth: 2, pointRadius: 0,
                  data: [{ x: l[1], y: 0 }, { x: l[1], y: top }] });
    });
    var pad = (hi - lo) * 0.05 || 1;
    new Chart(c, {
      type: 'bar', data: { datasets: sets },
      options: { parsing: true,
                 plugins: { title: { display: true, text: m.row + ' / ' + m.name +
                   (m.unit ? ' (' + m.unit + ')' : '') + ', n ' + m.count +
                   (m.cpk === null ? '' : ', Cpk ' + m.cpk.toFixed(2)) } },
                 scales: { x: { type: 'linear', min: lo - pad, max: hi + pad },
                           y: { beginAtZero: true } } }
    });
    drawn++;
  });
  document.body.setAttribute('data-drawn', String(drawn));
})();
</script>
</body></html>
)";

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
    std::string page = kHead;
    page += kChartJs;
    page += kBody;
    page +=
        "var Y = " + safe + ";\nY.made = '" + factory::utcIso(factory::utcNowMs(), false) + "';\n";
    page += kScript;
    return page;
}

} // namespace store
