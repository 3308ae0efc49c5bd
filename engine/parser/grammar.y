/* The SQL grammar: both dialects (the server's own and Kolvar-SQL) in one
 * LALR(1) grammar. gen_parse_tables.py turns it, through bison, into the
 * driver's packed tables and the action dispatch of pa_reduce_action
 * (grammar_actions.cpp); see the head of gen_parse_tables.py for the
 * conventions (token names, $$ and $N as pa_Value slots, FLAG(word)).
 *
 * Adding a statement: write its rule in its family's section below, with an
 * action that builds its record; a statement of the shared, server or
 * Kolvar-SQL group records its kind with pa_set_statement_kind and lets
 * `statement` fill the node; a statement allowed only at the statement level
 * fills the current node itself with pa_set_statement. The build fails on
 * any conflict that precedence does not resolve.
 *
 * Value conventions: a token's value is what the lexer left for it (the
 * interned text of names and literals, the token number of a keyword); an
 * absent optional part is 0.
 */
%start parse_unit

%%

/* ---- Entry kinds ------------------------------------------------------ */

parse_unit
    : START_STATEMENT statement semicolon_opt
        { $$ = $2; }
    ;

semicolon_opt
    : %empty
        { $$.ptr = nullptr; }
    | ';'
        { $$.ptr = nullptr; }
    ;

/* ---- Statement level -------------------------------------------------- */

statement
    : shared_statement
        { $$.stmt = pa_statement_from_context_root(context, $1.ptr); }
    | dialect2_statement
        { $$.stmt = pa_statement_from_context_root(context, $1.ptr); }
    | statement_level_statement
    ;

/* Statements only allowed at the statement level: each fills the current
 * statement node with its kind. */
statement_level_statement
    : SAVEPOINT savepoint_name_opt
        { $$.stmt = pa_set_statement(context, PA_KIND_SAVEPOINT, pa_savepoint_name(context, $2.text)); }
    | RELEASE SAVEPOINT savepoint_name_opt
        { $$.stmt = pa_set_statement(context, PA_KIND_RELEASE_SAVEPOINT, pa_savepoint_name(context, $3.text)); }
    | PREPARE TO COMMIT
        { $$.stmt = pa_set_statement(context, PA_KIND_PREPARE_TO_COMMIT,
                                     pa_transaction_record(context, PA_TRANSACTION_PREPARE, nullptr)); }
    | PREPARE TRANSACTION
        { pa_flag_dialect2_construct(context, "prepare transaction");
          pa_mark_dialect2(context, "prepare transaction");
          $$.stmt = pa_set_statement(context, PA_KIND_PREPARE_TO_COMMIT,
                                     pa_transaction_record(context, PA_TRANSACTION_PREPARE, nullptr)); }
    | USE identifier
        { $$.stmt = pa_set_statement(context, PA_KIND_USE, $2.text); }
    ;

/* ---- Transactions (valid in both dialects' bodies) -------------------- */

shared_statement
    : COMMIT work_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_COMMIT,
                                         pa_transaction_record(context, PA_TRANSACTION_END, nullptr)); }
    | COMMIT TRANSACTION savepoint_name_opt
        { pa_flag_dialect2_construct(context, "commit transaction");
          pa_mark_dialect2(context, "commit transaction");
          $$.ptr = pa_set_statement_kind(context, PA_KIND_COMMIT,
                                         pa_transaction_record_named(context, PA_TRANSACTION_END, $3.text)); }
    | ROLLBACK work_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ROLLBACK,
                                         pa_transaction_record(context, PA_TRANSACTION_END, nullptr)); }
    | ROLLBACK TRANSACTION identifier_opt
        { pa_flag_dialect2_construct(context, "rollback transaction");
          pa_mark_dialect2(context, "rollback transaction");
          $$.ptr = pa_set_statement_kind(context, PA_KIND_ROLLBACK,
                                         pa_transaction_record_named(context, PA_TRANSACTION_END, $3.text)); }
    | ROLLBACK TO SAVEPOINT savepoint_name_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ROLLBACK_TO_SAVEPOINT, pa_savepoint_name(context, $4.text)); }
    | ROLLBACK SUBTRANSACTION savepoint_name_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ROLLBACK_TO_SAVEPOINT, pa_savepoint_name(context, $3.text)); }
    | CHECKPOINT
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CHECKPOINT, nullptr); }
    ;

/* Kolvar-SQL's own transaction statements. */
dialect2_statement
    : BEGIN TRANSACTION savepoint_name_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_BEGIN_TRANSACTION, pa_savepoint_name(context, $3.text)); }
    | SAVE TRANSACTION identifier
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_SAVEPOINT, pa_savepoint_name(context, $3.text)); }
    ;

work_opt
    : %empty
    | WORK
    ;

savepoint_name_opt
    : %empty
        { $$.text = nullptr; }
    | savepoint_name
    ;

savepoint_name
    : identifier
    ;

identifier_opt
    : %empty
        { $$.text = nullptr; }
    | identifier
    ;

/* ---- Identifiers ------------------------------------------------------ */

/* @name and #name are names of the second dialect: the flagger allows them
 * only at level bit 3. */
identifier
    : plain_identifier
    | AT_IDENTIFIER
        { FLAG(0x008); }
    | HASH_IDENTIFIER
        { FLAG(0x008); }
    ;

/* A keyword standing for a name has its own text as written. The rules of
 * nonreserved_keyword (one per non-reserved keyword) are generated. */
plain_identifier
    : IDENTIFIER
    | nonreserved_keyword
        { $$.text = pa_keyword_identifier(context, $1.num); }
    | OUT
        { $$.text = pa_keyword_identifier(context, $1.num); }
    | INOUT
        { $$.text = pa_keyword_identifier(context, $1.num); }
    | TIMESTAMP
        { $$.text = pa_keyword_identifier(context, $1.num); }
    | NO
        { $$.text = pa_keyword_identifier(context, $1.num); }
    | DYNAMIC
        { $$.text = pa_keyword_identifier(context, $1.num); }
    | SCROLL
        { $$.text = pa_keyword_identifier(context, $1.num); }
    | INSENSITIVE
        { $$.text = pa_keyword_identifier(context, $1.num); }
    | SENSITIVE
        { $$.text = pa_keyword_identifier(context, $1.num); }
    ;
