#pragma once
// A private database per test process on the test cluster that scripts/test starts.
//
// BRIMLET_TEST_DB names the cluster's template database (the schema applied, nobody
// connected), in the agent's URL form. Each test process gets a fresh copy of it and points
// BRIMLET_DB at the copy, so tests running in parallel never see each other's rows; the copy
// is dropped when the process ends.

#include <string>
#include <string_view>

namespace brimlet::testkit {

// Creates the process's database on first call (later calls return the same one), sets
// BRIMLET_DB to it and returns its URL in the agent's form. Aborts the test program with
// instructions when BRIMLET_TEST_DB is missing.
const std::string& private_database();

// The same database in libpq's plain "postgresql://" form.
std::string private_database_libpq();

// Empties every table of the private database and restarts its id sequences.
void reset_tables();

// Runs SQL text (several statements allowed, no parameters) on the private database.
void run_sql(std::string_view sql);

// Sets the private database's own time zone (ALTER DATABASE ... SET timezone) and ends every
// other session on it, so that each connection opened from here on, pooled ones included,
// starts in `zone`. The setting stays until set again.
void set_database_time_zone(std::string_view zone);

}  // namespace brimlet::testkit
