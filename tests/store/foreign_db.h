// A SQLite file of another program, for the tests that a store refuses it untouched.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

// Makes `path` a SQLite file with a table of its own (no store's tables).
inline void makeForeignDb(const std::string &path) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE parts (id INTEGER)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}
