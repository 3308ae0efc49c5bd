/* A small grammar for the driver's own tests: parenthesised names nest as
 * deep as the text goes, a name may be a non-reserved keyword (the keyword
 * default), `item: name` is a unit reduction, and `flagged` carries a
 * flagger word that no conformance level allows. */
%start unit

%%

unit
    : START_STATEMENT item
        { context->root->record = $2.ptr; context->root->kind = 1; }
    | START_STATEMENT flagged
        { context->root->record = $2.ptr; context->root->kind = 2; }
    ;

item
    : '(' item ')'
        { $$.num = $2.num + 1; }
    | name
    ;

name
    : IDENTIFIER
        { $$.num = 0; }
    | nonreserved_keyword
        { $$.num = 0; }
    ;

flagged
    : IDENTIFIER CHECKPOINT IDENTIFIER
        { FLAG(0x000); $$.num = 7; }
    ;
