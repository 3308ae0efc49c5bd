// Row programs of the DML row writer, compiled into a machine and emitter
// the build context made (it then calls FinishCompile and frees the
// emitter):
// - the row write program: one field write per column of the row format
//   (a table's columns in stored order), the value taken from column i of
//   the source row view; the write checks of the field opcodes refuse a
//   NULL for a NOT NULL column and a value outside its column, which fails
//   the request and ends the run rejected before the field is written, so
//   the writer gives the row up;
// - the string clearing program: the columns up to the last string column,
//   each string field given back ("field_oblit_str"), the others skipped.
// Both need no value stack (stackDepth 0) and end with "end".
#pragma once

class TableDef;
class dfe_BuildContext;
class dfm_ByteMachine;
class dfv_Row;
struct dfm_Emitter;

bool dfm_buildRowWriteProgram(dfe_BuildContext *context, TableDef *rowFormat, dfm_ByteMachine *machine,
                              dfm_Emitter *emitter, const dfv_Row *sourceRow);
bool dfm_buildClearProgram(dfe_BuildContext *context, TableDef *rowFormat, dfm_ByteMachine *machine,
                           dfm_Emitter *emitter);
