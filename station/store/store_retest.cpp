// The retest limit's reads and the repairs recorded: a serial's failures at a station since a
// time and since its latest release.
#include "store/store.h"

namespace station {

bool storeFailsSince(Store &s, const std::string &serial, const std::string &stationName,
                     int64_t sinceMs, int *count, int64_t *firstMs, std::string *error) {
    std::vector<Cells> rows;
    // The runs of the serial (runs_serial: serial, start_ms) after both the window's start and
    // the latest release; a run that did not test the handset (not tested, a lost link, an
    // abort) is no failure of the handset's.
    if (!s.db->exec("SELECT count(*), min(start_ms) FROM runs WHERE serial = $1 AND"
                    " station_name = $2 AND start_ms >= $3 AND outcome = 'fail' AND tested = 1 AND"
                    " start_ms > (SELECT coalesce(max(released_ms), -1) FROM releases"
                    " WHERE serial = $1)",
                    {serial, stationName, sinceMs}, &rows) ||
        rows.empty()) {
        *error = s.url + ": " + s.db->error();
        return false;
    }
    *count = static_cast<int>(cellInt(rows[0][0]));
    *firstMs = cellInt(rows[0][1]);
    return true;
}

bool storeRelease(Store &s, const std::string &serial, int64_t atMs,
                  const std::string &operatorName, const std::string &reason, std::string *error) {
    if (!s.db->exec("INSERT INTO releases (serial, released_ms, operator_name, reason)"
                    " VALUES ($1, $2, $3, $4)",
                    {serial, atMs, operatorName, reason})) {
        *error = s.url + ": " + s.db->error();
        return false;
    }
    return true;
}

} // namespace station
