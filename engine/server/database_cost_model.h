// What database start and stop need of the database's cost model, which
// the statistics layer (above this one) makes: the factory it installs when
// the engine library loads, and the hooks start and stop call. The start
// makes the cost model first, before any database file object; the
// Database destructor deletes it.
#pragma once

class Database;

class a_database_cost_model {
public:
    virtual ~a_database_cost_model() = default;
    // Once the catalog is available.
    virtual void OnDatabaseStarted() = 0;
    // At the start of the database's stop, then the idle flush stopped.
    virtual void OnDatabaseStopping() = 0;
    virtual void StopStatisticsFlush() = 0;
};

using a_cost_model_factory = a_database_cost_model *(*)(Database *db);
// Installed once by the statistics layer; none: databases have no cost model.
void db_set_cost_model_factory(a_cost_model_factory factory);
a_cost_model_factory db_cost_model_factory();
