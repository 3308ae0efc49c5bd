// The "@@name" global variables as the identifier rule builds them: the
// built-ins layer, above this one, installs the operation that builds a
// reference (a constant, or a call read when the statement runs) when the
// registry starts; until then no name is a global variable.
#pragma once

class dfe_Base;
class dfe_ExprBuilder;

typedef dfe_Base *(*dfe_GlobalVariableBuilder)(dfe_ExprBuilder *builder, const char *name);

void dfe_set_global_variable_builder(dfe_GlobalVariableBuilder build);
// The expression of the global variable the name (with its "@@") names;
// none for a name that names none or while nothing is installed.
dfe_Base *dfe_build_global_variable(dfe_ExprBuilder *builder, const char *name);
