// What the store's statements share over both back ends: result cells read, and inserts of many
// rows in one statement.
#include "store/store_db.h"

#include <stdlib.h>

namespace station {

std::string cellText(const Cell &c) { return c.value_or(""); }

int64_t cellInt(const Cell &c) { return c ? strtoll(c->c_str(), nullptr, 10) : 0; }

double cellReal(const Cell &c) { return c ? strtod(c->c_str(), nullptr) : 0; }

std::optional<double> cellRealOrNull(const Cell &c) {
    if (!c)
        return std::nullopt;
    return cellReal(c);
}

int64_t RowView::integer(int c) const { return text[c] ? strtoll(text[c], nullptr, 10) : 0; }

double RowView::real(int c) const { return text[c] ? strtod(text[c], nullptr) : 0; }

std::optional<double> RowView::realOrNull(int c) const {
    if (!text[c])
        return std::nullopt;
    return real(c);
}

std::string dbInsertSql(const char *head, int width, size_t count) {
    std::string sql = head;
    sql += " VALUES ";
    int n = 1;
    for (size_t r = 0; r < count; r++) {
        sql += r ? ", (" : "(";
        for (int c = 0; c < width; c++)
            sql += (c ? ", $" : "$") + std::to_string(n++);
        sql += ")";
    }
    return sql;
}

} // namespace station
