// The LALR driver's place. The packed parse tables and the grammar's
// reduction actions are not built yet: until they are, the driver takes the
// start token and refuses the first token after it as a syntax error, so
// every parse ends under its error frame with status 659 at its first token
// (a text of white space only at the end of the text, message 5049).
#include "engine/parser/parser.h"

int pa_lalr_drive(pa_ParseContext *context) {
    pa_Lexer *lx = &context->lexer;
    int token = pa_next_token(lx);
    if (token >= PA_TOK_START_STATEMENT && token <= PA_TOK_START_QUALIFIED_NAME) token = pa_next_token(lx);
    pa_syntax_error(context, nullptr);
}
