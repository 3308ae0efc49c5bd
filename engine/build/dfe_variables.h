// How the builder names procedure variables: the procedure scopes key
// their variables by an interned name's identity (one pointer per name
// text, engine/machine dfm_variables.h); the builder has a name's text and
// asks the installed naming for its identity.
#pragma once

struct dfe_VariableNames {
    // The identity of the name text; none when no variable can bear it.
    const void *(*identity)(const char *text);
};

// None puts the default back: no name has an identity, so no procedure
// variable is found.
void dfe_set_variable_names(const dfe_VariableNames *names);
