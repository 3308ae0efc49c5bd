// The property built-ins: server, database and connection properties by
// number (the property table of engine/request/properties.h), their names,
// descriptions and kinds, the walks over connections and databases, and the
// event built-ins.
//
// Privacy: the properties of a connection other than the caller's own that
// carry its statements, plans, user or address (the rows marked private in
// the property table) answer NULL unless the caller has DBA authority; its
// counters and other properties stay readable.
#pragma once

class dfm_CallFrame;

int fcn_db_id(dfm_CallFrame *frame);
int fcn_db_name(dfm_CallFrame *frame);
int fcn_property_name(dfm_CallFrame *frame);
int fcn_property_description(dfm_CallFrame *frame);
int fcn_property_is_cumulative(dfm_CallFrame *frame);
int fcn_property_is_numeric(dfm_CallFrame *frame);
int fcn_property_number(dfm_CallFrame *frame);
int fcn_next_connection(dfm_CallFrame *frame);
int fcn_next_database(dfm_CallFrame *frame);
int fcn_property(dfm_CallFrame *frame);
int fcn_extended_property(dfm_CallFrame *frame);
int fcn_connection_property(dfm_CallFrame *frame);
int fcn_connection_extended_property(dfm_CallFrame *frame);
int fcn_db_property(dfm_CallFrame *frame);
int fcn_db_extended_property(dfm_CallFrame *frame);
int fcn_index_enabled(dfm_CallFrame *frame);
int fcn_event_parameter(dfm_CallFrame *frame);
int fcn_event_condition(dfm_CallFrame *frame);

// Whether the caller may see property n of connection `number`: always for
// its own connection and for rows not marked private, else with DBA
// authority only.
bool conn_property_visible(unsigned number, int n);
