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

/* Binary operators, from the loosest to the tightest: || (right), + -,
 * * / %, the prefix operators (a prefix - or ~ applies to the whole bit
 * expression after it: -a & b is -(a & b)), & | ^. */
/* The second dialect's IF without ELSE takes an ELSE that follows it. */
%precedence IF
%precedence ELSE
/* CREATE SCHEMA takes the CREATE and GRANT statements written after it as
 * its elements. */
%precedence AUTHORIZATION
%precedence CREATE GRANT
%left UNION EXCEPT
%left INTERSECT
%right CONCAT TOKEN_156
%left '+' '-'
%left '*' '/' '%'
%precedence '~'
%left '&' '|' '^'

%%

/* ---- Entry kinds ------------------------------------------------------ */

parse_unit
    : START_STATEMENT statement semicolon_opt
        { $$ = $2; }
    | START_CHECK_CONSTRAINT CHECK '(' search_condition ')' check_on_commit_flag
        { $$.stmt = pa_set_statement(context, PA_KIND_CREATE_DBSPACE,
                                     pa_check_item(context, nullptr, nullptr, $4.node, 0)); }
    | START_SEARCH_CONDITION search_condition
        { $$.stmt = pa_set_statement(context, PA_KIND_CREATE_DBSPACE, $2.ptr); }
    | START_EXPRESSION expression
        { $$.stmt = pa_set_statement(context, PA_KIND_CREATE_DBSPACE, $2.ptr); }
    | START_PROCEDURE_STATEMENT statement_list
        { $$.stmt = pa_set_statement(context, PA_KIND_PROCEDURE_UNIT, pa_procedure_unit(context, $2.stmt)); }
    | START_DIALECT2_STATEMENT dialect2_batch
        { $$.stmt = pa_set_statement(context, PA_KIND_PROCEDURE_UNIT, pa_procedure_unit(context, $2.stmt)); }
    | START_QUALIFIED_NAME call_without_keyword
        { $$.stmt = pa_set_statement(context, PA_KIND_CALL, $2.ptr); }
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
    | server_statement
        { $$.stmt = pa_statement_from_context_root(context, $1.ptr); }
    | load_unload_statement
        { $$.stmt = pa_statement_from_context_root(context, $1.ptr); }
    | statement_level_statement
    | utility_statement
        { $$.stmt = pa_statement_from_context_root(context, $1.ptr); }
    | query_statement option_clause
        { $$.stmt = pa_query_statement(context, $1.node, 0, $2.ptr); }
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
    | execute_statement
        { $$.stmt = pa_set_statement(context, PA_KIND_CALL, $1.ptr); }
    | declare_temporary_table_statement
        { $$.stmt = pa_set_statement(context, PA_KIND_DECLARE_LOCAL_TEMPORARY_TABLE, $1.ptr); }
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
    | SET column_reference EQ expression
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_SET_VARIABLE, pa_set_variable(context, $2.node, $4.node)); }
    | delete_statement option_clause
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DELETE, pa_set_statement_options(context, $2.ptr, $1.ptr)); }
    | insert_statement option_clause
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_INSERT, pa_set_statement_options(context, $2.ptr, $1.ptr)); }
    | update_statement option_clause
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_UPDATE, pa_set_statement_options(context, $2.ptr, $1.ptr)); }
    | ddl_statement
    | data_movement_statement
    | setting_statement
    | routine_drop_statement
    ;

/* Dropping a procedure, function or trigger: a plain DDL statement that
 * either dialect's bodies and batches may hold. The CREATE forms stay
 * statement-level: the second dialect's body of one runs to the end of the
 * text, so inside a batch it would swallow the statements after it. */
routine_drop_statement
    : DROP PROCEDURE object_name
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_PROCEDURE,
              pa_drop_object(context, static_cast<pa_ObjectName *>($3.ptr), 0)); }
    | DROP FUNCTION object_name
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_PROCEDURE,
              pa_drop_object(context, static_cast<pa_ObjectName *>($3.ptr), 0)); }
    | DROP TRIGGER trigger_name
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_TRIGGER, $3.ptr); }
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

/* ---- Expressions ------------------------------------------------------ */

/* An operand is a value expression or a parenthesised query (a scalar
 * subquery). A lone parenthesised query inside parentheses is a nested
 * query, never an operand in parentheses: ((SELECT a)) is one query with
 * two pairs of parentheses. */
expression
    : value_expression
    | paren_query
        { $$.node = pa_paren(context, pa_check_subquery(context, $1.node, 0)); }
    ;

value_expression
    : primary
    | expression CONCAT expression
        { $$.node = pa_binary(context, E_CONCAT, $1.node, $3.node); }
    | expression TOKEN_156 expression
        { $$.node = pa_binary(context, E_CONCAT, $1.node, $3.node); }
    | expression '+' expression
        { $$.node = pa_binary(context, E_ADD, $1.node, $3.node); }
    | expression '-' expression
        { $$.node = pa_binary(context, E_SUB, $1.node, $3.node); }
    | expression '*' expression
        { $$.node = pa_binary(context, E_MUL, $1.node, $3.node); }
    | expression '/' expression
        { $$.node = pa_binary(context, E_DIV, $1.node, $3.node); }
    | expression '%' expression
        { $$.node = pa_binary(context, E_MOD, $1.node, $3.node); }
    | expression '&' expression
        { $$.node = pa_binary(context, E_BITAND, $1.node, $3.node); }
    | expression '|' expression
        { $$.node = pa_binary(context, E_BITOR, $1.node, $3.node); }
    | expression '^' expression
        { $$.node = pa_binary(context, E_BITXOR, $1.node, $3.node); }
    | '-' expression %prec '~'
        { $$.node = pa_unary(context, E_NEG, $2.node); }
    | '~' expression
        { $$.node = pa_unary(context, E_BITNOT, $2.node); }
    | '+' expression %prec '~'
        { $$ = $2; }
    ;

/* The operands of the operators: every form below binds tighter than any
 * operator. */
primary
    : column_reference
    | literal_value
    | NULL
        { $$.node = pa_special_value(context, E_NULL); }
    | '(' value_expression ')'
        { $$.node = pa_unary(context, E_PAREN, $2.node); }
    | primary '(' argument_list_opt ignore_nulls_opt order_by_clause ')' over_clause
        { $$.node = pa_function_call(context, $1.node, $3.list, reinterpret_cast<pa_List *>($5.ptr),
                                     static_cast<pa_Window *>($7.ptr), 1, 1, int($4.num)); }
    | keyword_function_name '(' argument_list_opt ')'
        { $$.node = pa_function_call(context, pa_name(context, nullptr, nullptr, pa_keyword_identifier(context, $1.num)),
                                     $3.list, nullptr, nullptr, 1, 1, 0); }
    | IF search_condition THEN expression ENDIF
        { $$.node = pa_ternary(context, E_IF, $2.node, $4.node, nullptr); }
    | IF search_condition THEN expression ELSE expression ENDIF
        { $$.node = pa_ternary(context, E_IF, $2.node, $4.node, $6.node); }
    | CASE expression simple_case_list END
        { $$.node = pa_binary(context, E_CASE_VALUE, $2.node, $3.node); }
    | CASE searched_case_list END
        { $$.node = pa_searched_case(context, $2.node); }
    | CAST '(' expression AS data_type ')'
        { $$.node = pa_cast(context, $3.node, static_cast<pa_DataType *>($5.ptr), nullptr); }
    | CAST '(' expression AS data_type FORMAT expression ')'
        { $$.node = pa_cast(context, $3.node, static_cast<pa_DataType *>($5.ptr), $7.node); }
    | CONVERT '(' data_type ',' expression ')'
        { $$.node = pa_cast(context, $5.node, static_cast<pa_DataType *>($3.ptr), pa_special_value(context, E_NULL)); }
    | CONVERT '(' data_type ',' expression ',' expression ')'
        { $$.node = pa_cast(context, $5.node, static_cast<pa_DataType *>($3.ptr), $7.node); }
    | NEW new_class_name '(' argument_list_opt ')'
        { $$.node = pa_new_object(context, $2.node, $4.list); }
    ;

/* The class of NEW: a name, or a dotted name built from the left. */
new_class_name
    : identifier
        { $$.node = pa_name(context, nullptr, nullptr, $1.text); }
    | new_class_name '.' identifier
        { $$.node = pa_qualify(context, 0, $1.node, pa_name(context, nullptr, nullptr, $3.text)); }
    ;

/* Functions whose names are reserved words. */
keyword_function_name
    : CHAR
    | DATE
    | LEFT
    | RIGHT
    | NCHAR
    ;

/* a.b.c is built from the left: ((a . b) . c). */
column_reference
    : identifier
        { $$.node = pa_name(context, nullptr, nullptr, $1.text); }
    | primary '.' identifier
        { $$.node = pa_qualify(context, 0, $1.node, pa_name(context, nullptr, nullptr, $3.text)); }
    | primary '.' '.' identifier
        { $$.node = pa_qualify(context, 0, pa_qualify(context, 0, $1.node, nullptr),
                               pa_name(context, nullptr, nullptr, $4.text)); }
    | primary MEMBER identifier
        { $$.node = pa_qualify(context, 1, $1.node, pa_name(context, nullptr, nullptr, $3.text)); }
    ;

simple_case_list
    : WHEN expression THEN expression simple_case_next
        { $$.node = pa_ternary(context, E_WHEN, $2.node, $4.node, $5.node); }
    ;

simple_case_next
    : %empty
        { $$.node = nullptr; }
    | simple_case_list
    | ELSE expression
        { $$ = $2; }
    ;

searched_case_list
    : WHEN search_condition THEN expression searched_case_next
        { $$.node = pa_ternary(context, E_WHEN, $2.node, $4.node, $5.node); }
    ;

searched_case_next
    : %empty
        { $$.node = nullptr; }
    | searched_case_list
    | ELSE expression
        { $$ = $2; }
    ;

ignore_nulls_opt
    : %empty
        { $$.num = 0; }
    | IGNORE_NULLS
        { $$.num = 1; }
    ;

/* ---- Arguments -------------------------------------------------------- */

argument_list_opt
    : %empty
        { $$.list = nullptr; }
    | '*'
        { $$.list = nullptr; }
    | argument_list
    ;

argument_list
    : argument
        { $$.list = pa_list_append_arg(context, nullptr, $1.node); }
    | argument_list ',' argument
        { $$.list = pa_list_append_arg(context, $1.list, $3.node); }
    ;

argument
    : expression
    | expression AS identifier
        { $$.node = pa_alias(context, $1.node, $3.text); }
    | NAME identifier
        { $$.node = pa_symbol_of(pa_constant_intern(context, E_STRING, $2.text, strlen($2.text), false)); }
    | DEFAULT
        { $$.node = pa_special_value(context, E_DEFAULT); }
    | ALL expression
        { $$ = $2; }
    | DISTINCT expression
        { $$.node = pa_unary(context, E_DISTINCT_ARG, $2.node); }
    | USING IDENTIFIER
        { pa_using_not_supported(context, $2.text); }
    ;

/* ---- Literals and special values -------------------------------------- */

literal_value
    : INTEGER_LITERAL
        { $$.node = pa_integer_literal(context, static_cast<const uint8_t *>($1.ptr)); }
    | DECIMAL_LITERAL
        { $$.node = pa_numeric_literal(context, static_cast<const uint8_t *>($1.ptr)); }
    | FLOAT_LITERAL
        { $$.node = pa_symbol_of($1.text); }
    | STRING_LITERAL
        { $$.node = pa_symbol_of($1.text); }
    | BINARY_LITERAL
        { $$.node = pa_symbol_of($1.text); }
    | HEX_INTEGER_LITERAL
        { $$.node = pa_symbol_of($1.text); }
    | special_value
    | PARAMETER_MARKER
        { $$.node = pa_host_variable(context, nullptr); }
    | HOST_VARIABLE
        { $$.node = pa_host_variable_ref(context, $1.text); }
    | SQLCODE
        { $$.node = pa_special_value(context, E_SQLCODE); }
    | SQLSTATE
        { $$.node = pa_special_value(context, E_SQLSTATE); }
    ;

special_value
    : USER
        { $$.node = pa_special_value(context, E_CURRENT_USER); }
    | CURRENT USER
        { $$.node = pa_special_value(context, E_CURRENT_USER); }
    | CURRENT_USER
        { $$.node = pa_special_value(context, E_CURRENT_USER); }
    | CURRENT PUBLISHER
        { $$.node = pa_special_value(context, E_CURRENT_PUBLISHER); }
    | CURRENT REMOTE USER
        { $$.node = pa_special_value(context, E_CURRENT_REMOTE_USER); }
    | CURRENT DATABASE
        { $$.node = pa_special_value(context, E_CURRENT_DATABASE); }
    | CURRENT DATE
        { $$.node = pa_special_value(context, E_CURRENT_DATE); }
    | CURRENT TIME
        { $$.node = pa_special_value(context, E_CURRENT_TIME); }
    | CURRENT TIMESTAMP
        { $$.node = pa_special_value(context, E_CURRENT_TIMESTAMP); }
    | CURRENT_TIMESTAMP
        { $$.node = pa_special_value(context, E_CURRENT_TIMESTAMP); }
    | CURRENT UTC TIMESTAMP
        { $$.node = pa_special_value(context, E_CURRENT_UTC_TIMESTAMP); }
    ;

/* The digits of a length, precision or scale. */
unsigned_integer
    : INTEGER_LITERAL
        { $$.num = static_cast<pa_IntegerLeaf *>(pa_integer_literal(context, static_cast<const uint8_t *>($1.ptr)))->value; }
    ;

/* ---- Search conditions ------------------------------------------------ */

/* NOT binds tighter than AND, AND tighter than OR. */
search_condition
    : search_condition OR boolean_term
        { $$.node = pa_binary(context, E_OR, $1.node, $3.node); }
    | boolean_term
    ;

boolean_term
    : boolean_term AND boolean_factor
        { $$.node = pa_binary(context, E_AND, $1.node, $3.node); }
    | boolean_factor
    ;

boolean_factor
    : NOT boolean_test
        { $$.node = pa_unary(context, E_NOT, $2.node); }
    | boolean_test
    ;

boolean_test
    : boolean_primary IS truth_value
        { $$.node = pa_unary(context, uint32_t($3.num), $1.node); }
    | boolean_primary IS NOT truth_value
        { $$.node = pa_unary(context, E_NOT, pa_unary(context, uint32_t($4.num), $1.node)); }
    | boolean_primary
    ;

truth_value
    : TRUE
        { $$.num = E_IS_TRUE; }
    | FALSE
        { $$.num = E_IS_FALSE; }
    | UNKNOWN
        { $$.num = E_IS_UNKNOWN; }
    ;

boolean_primary
    : '(' search_condition ')'
        { $$.node = pa_unary(context, E_PAREN, $2.node); }
    | '(' search_condition ',' unsigned_integer_literal ')'
        { $$.node = pa_binary(context, E_ESTIMATE, $2.node, $4.node); }
    | predicate
    ;

unsigned_integer_literal
    : INTEGER_LITERAL
        { $$.node = pa_integer_literal(context, static_cast<const uint8_t *>($1.ptr)); }
    ;

/* The operands of a predicate bind tighter than it: a + b = c compares
 * a + b. */
predicate
    : expression comparison_operator expression
        { $$.node = pa_binary(context, uint32_t($2.num), $1.node, $3.node); }
    | expression STAR_EQ expression
        { $$.node = pa_binary_op(context, E_LEFT_OUTER_EQ, $1.node, $3.node); }
    | expression EQ_STAR expression
        { $$.node = pa_binary_op(context, E_RIGHT_OUTER_EQ, $1.node, $3.node); }
    | expression IN '(' in_value_list ')'
        { $$.node = pa_in_list(context, $1.node, $4.list); }
    | expression NOT IN '(' in_value_list ')'
        { $$.node = pa_unary(context, E_NOT, pa_in_list(context, $1.node, $5.list)); }
    | expression IN paren_query
        { $$.node = pa_binary(context, E_EQ, $1.node, pa_unary(context, E_ANY, pa_paren(context, pa_check_subquery(context, $3.node, 0)))); }
    | expression NOT IN paren_query
        { $$.node = pa_unary(context, E_NOT, pa_binary(context, E_EQ, $1.node,
                             pa_unary(context, E_ANY, pa_paren(context, pa_check_subquery(context, $4.node, 0))))); }
    | expression comparison_operator quantifier paren_query
        { $$.node = pa_binary(context, uint32_t($2.num), $1.node,
                              pa_unary(context, uint32_t($3.num), pa_paren(context, pa_check_subquery(context, $4.node, 0)))); }
    | EXISTS paren_query
        { $$.node = pa_unary(context, E_EXISTS, pa_paren(context, pa_check_exists_subquery(context, $2.node))); }
    | expression BETWEEN expression AND expression
        { $$.node = pa_ternary(context, E_BETWEEN, $1.node, $3.node, $5.node); }
    | expression NOT BETWEEN expression AND expression
        { $$.node = pa_unary(context, E_NOT, pa_ternary(context, E_BETWEEN, $1.node, $4.node, $6.node)); }
    | expression IS NULL
        { $$.node = pa_unary(context, E_IS_NULL, $1.node); }
    | expression IS NOT NULL
        { $$.node = pa_unary(context, E_NOT, pa_unary(context, E_IS_NULL, $1.node)); }
    | expression LIKE expression escape_opt
        { $$.node = pa_like(context, $1.node, $3.node, $4.node); }
    | expression NOT LIKE expression escape_opt
        { $$.node = pa_unary(context, E_NOT, pa_like(context, $1.node, $4.node, $5.node)); }
    | INSERTING
        { $$.node = pa_trigger_event_test(context, E_INSERT); }
    | UPDATING
        { $$.node = pa_trigger_event_test(context, E_UPDATE); }
    | DELETING
        { $$.node = pa_trigger_event_test(context, E_DELETE); }
    | UPDATING '(' STRING_LITERAL ')'
        { $$.node = pa_update_test(context, pa_name(context, nullptr, nullptr, $3.text)); }
    | update_test_open identifier ')'
        { $$.node = pa_update_test(context, pa_name(context, nullptr, nullptr, $2.text));
          $$.node->line = int16_t($1.num); }
    | conflict_test_open identifier ')'
        { $$.node = pa_conflict_test(context, pa_name(context, nullptr, nullptr, $2.text));
          $$.node->line = int16_t($1.num); }
    | TSEQUAL '(' argument_list ')'
        { $$.node = pa_unary(context, E_TSEQUAL,
                             pa_function_call(context, pa_name(context, nullptr, nullptr,
                                                               pa_constant_intern(context, E_IDENT, "tsequal", 7, false)),
                                              $3.list, nullptr, nullptr, 1, 1, 0)); }
    ;

/* UPDATE ( and CONFLICT ( of a trigger's column test: the test takes the
 * line of its keyword. Built after the closing parenthesis, it would take
 * the line of the token after it, and a condition that goes on on the next
 * line would then print a line further down each time it is printed. */
update_test_open
    : UPDATE '('
        { $$.num = pa_current_line(context); }
    ;

conflict_test_open
    : CONFLICT '('
        { $$.num = pa_current_line(context); }
    ;

comparison_operator
    : EQ
        { $$.num = E_EQ; }
    | NE
        { $$.num = E_NE; }
    | GT
        { $$.num = E_GT; }
    | GE
        { $$.num = E_GE; }
    | LE
        { $$.num = E_LE; }
    | LT
        { $$.num = E_LT; }
    ;

/* A lone parenthesised query in IN's parentheses is the query of IN. */
in_value_list
    : value_expression
        { $$.list = pa_list_append_arg(context, nullptr, $1.node); }
    | paren_query ',' expression
        { $$.list = pa_list_append_arg(context, pa_list_append_arg(context, nullptr,
                                       pa_paren(context, pa_check_subquery(context, $1.node, 0))), $3.node); }
    | in_value_list ',' expression
        { $$.list = pa_list_append_arg(context, $1.list, $3.node); }
    ;

quantifier
    : ALL
        { $$.num = E_ALL; }
    | ANY
        { $$.num = E_ANY; }
    | SOME
        { $$.num = E_ANY; }
    ;

escape_opt
    : %empty
        { $$.node = nullptr; }
    | ESCAPE expression
        { $$ = $2; }
    ;

/* ---- Data types ------------------------------------------------------- */

data_type
    : BIT
        { $$.ptr = pa_data_type(context, 1, 0, 0); }
    | TINYINT
        { $$.ptr = pa_data_type(context, 2, 0, 0); }
    | UNSIGNED TINYINT
        { $$.ptr = pa_data_type(context, 2, 0, 0); }
    | SMALLINT
        { $$.ptr = pa_data_type(context, 3, 0, 0); }
    | UNSIGNED SMALLINT
        { $$.ptr = pa_data_type(context, 4, 0, 0); }
    | INTEGER
        { $$.ptr = pa_data_type(context, 5, 0, 0); }
    | UNSIGNED INTEGER
        { $$.ptr = pa_data_type(context, 6, 0, 0); }
    | BIGINT
        { $$.ptr = pa_data_type(context, 7, 0, 0); }
    | UNSIGNED BIGINT
        { $$.ptr = pa_data_type(context, 8, 0, 0); }
    | exact_type_code
        { $$.ptr = pa_data_type(context, int($1.num), -1, 0); }
    | exact_type_code '(' unsigned_integer ')'
        { $$.ptr = pa_data_type(context, int($1.num), int32_t($3.num), 0); }
    | exact_type_code '(' unsigned_integer ',' unsigned_integer ')'
        { $$.ptr = pa_data_type(context, int($1.num), int32_t($3.num), int32_t($5.num)); }
    | FLOAT
        { $$.ptr = pa_data_type(context, 11, -1, 0); }
    | FLOAT '(' unsigned_integer ')'
        { $$.ptr = pa_data_type(context, 11, int32_t($3.num), 0); }
    | REAL
        { $$.ptr = pa_data_type(context, 11, 0, 0); }
    | DOUBLE
        { $$.ptr = pa_data_type(context, 12, 0, 0); }
    | DOUBLE PRECISION
        { $$.ptr = pa_data_type(context, 12, 0, 0); }
    | char_type_code
        { $$.ptr = pa_data_type(context, int($1.num), -1, 0); }
    | char_type_code '(' unsigned_integer ')'
        { $$.ptr = pa_data_type(context, int($1.num), int32_t($3.num), 0); }
    | char_type_code '(' unsigned_integer BYTE ')'
        { $$.ptr = pa_data_type(context, int($1.num), int32_t($3.num), 0); }
    | char_type_code '(' unsigned_integer CHAR ')'
        { $$.ptr = pa_data_type(context, int($1.num), int32_t($3.num), 1); }
    | LONG VARCHAR
        { $$.ptr = pa_data_type(context, 16, -1, 0); }
    | national_type_code
        { $$.ptr = pa_data_type(context, int($1.num), -1, 1); }
    | national_type_code '(' unsigned_integer ')'
        { $$.ptr = pa_data_type(context, int($1.num), int32_t($3.num), 1); }
    | LONG NVARCHAR
        { $$.ptr = pa_data_type(context, 20, -1, 1); }
    | sized_type_code
        { $$.ptr = pa_data_type(context, int($1.num), -1, 0); }
    | sized_type_code '(' unsigned_integer ')'
        { $$.ptr = pa_data_type(context, int($1.num), int32_t($3.num), 0); }
    | LONG BINARY
        { $$.ptr = pa_data_type(context, 23, -1, 0); }
    | UNIQUEIDENTIFIER
        { $$.ptr = pa_data_type(context, 24, -1, 0); }
    | TIME
        { $$.ptr = pa_data_type(context, 25, 0, 0); }
    | DATE
        { $$.ptr = pa_data_type(context, 26, 0, 0); }
    | TIMESTAMP
        { $$.ptr = pa_data_type(context, 27, 0, 0); }
    | LONG VARBIT
        { $$.ptr = pa_data_type(context, 32, -1, 0); }
    | LONG BIT VARYING
        { $$.ptr = pa_data_type(context, 32, -1, 0); }
    | XML
        { $$.ptr = pa_data_type(context, 33, -1, 0); }
    | user_type_name
        { $$.ptr = pa_domain_type(context, $1.text); }
    ;

/* A user-defined type's name: its parts joined by "." into one name. The
 * reserved words that identifier allows do not start one. */
user_type_name
    : dotted_name_head
    | user_type_name '.' identifier
        { $$.text = pa_dotted_type_name(context, $1.text, $3.text); }
    ;

dotted_name_head
    : IDENTIFIER
    | nonreserved_keyword
        { $$.text = pa_keyword_identifier(context, $1.num); }
    | OUT
        { $$.text = pa_keyword_identifier(context, $1.num); }
    | INOUT
        { $$.text = pa_keyword_identifier(context, $1.num); }
    | AT_IDENTIFIER
        { FLAG(0x008); }
    | HASH_IDENTIFIER
        { FLAG(0x008); }
    ;

exact_type_code
    : NUMERIC
        { $$.num = 9; }
    | DECIMAL
        { $$.num = 10; }
    ;

char_type_code
    : CHAR
        { $$.num = 14; }
    | VARCHAR
        { $$.num = 15; }
    | CHAR VARYING
        { $$.num = 15; }
    ;

national_type_code
    : NCHAR
        { $$.num = 18; }
    | NVARCHAR
        { $$.num = 19; }
    | NCHAR VARYING
        { $$.num = 19; }
    ;

sized_type_code
    : BINARY
        { $$.num = 21; }
    | VARBINARY
        { $$.num = 22; }
    | BINARY VARYING
        { $$.num = 22; }
    | VARBIT
        { $$.num = 31; }
    | BIT VARYING
        { $$.num = 31; }
    ;

/* ---- Queries ---------------------------------------------------------- */

/* INTERSECT binds tighter than UNION and EXCEPT (one level); all three are
 * left-associative. */
query_statement
    : with_query order_by_clause for_clause
        { $$.node = pa_finish_query_expr(context, $1.node, static_cast<pa_OrderItem *>($2.ptr),
                                         static_cast<pa_ForClause *>($3.ptr)); }
    ;

with_query
    : query_expression
    | WITH common_table_list query_expression
        { $$.node = pa_with_clause(context, $3.node, $2.list, 0); }
    | WITH RECURSIVE common_table_list query_expression
        { $$.node = pa_with_clause(context, $4.node, $3.list, 1); }
    ;

common_table_list
    : common_table
        { $$.list = pa_list_append_line(context, nullptr, $1.ptr); }
    | common_table_list ',' common_table
        { $$.list = pa_list_extend_line(context, $1.list, $3.ptr); }
    ;

common_table
    : identifier column_names_opt AS paren_query
        { $$.ptr = pa_create_view(context, pa_object_name(context, nullptr, nullptr, nullptr, $1.text), $2.list,
                                  $4.node, false, true); }
    ;

column_names_opt
    : %empty
        { $$.list = nullptr; }
    | '(' ')'
        { $$.list = nullptr; }
    | '(' column_list trailing_comma_opt ')'
        { $$ = $2; }
    ;

column_list
    : identifier
        { $$.list = pa_list_append_line(context, nullptr, $1.text); }
    | column_list ',' identifier
        { $$.list = pa_list_extend_line(context, $1.list, $3.text); }
    ;

trailing_comma_opt
    : %empty
        { $$.ptr = nullptr; }
    | ','
        { $$.ptr = nullptr; }
    ;

query_expression
    : query_expression UNION set_quantifier query_expression
        { $$.node = pa_union(context, int($3.num), $1.node, $4.node); }
    | query_expression EXCEPT set_quantifier query_expression
        { $$.node = pa_except(context, int($3.num), $1.node, $4.node); }
    | query_expression INTERSECT set_quantifier query_expression
        { $$.node = pa_intersect(context, int($3.num), $1.node, $4.node); }
    | paren_query
        { $$.node = pa_paren(context, $1.node); }
    | select_block
    ;

/* A query in parentheses, finished with its own ORDER BY and FOR XML. */
paren_query
    : '(' query_expression order_by_clause for_xml_clause_opt ')'
        { $$.node = pa_finish_query_expr(context, $2.node, static_cast<pa_OrderItem *>($3.ptr),
                                         static_cast<pa_ForClause *>($4.ptr)); }
    ;

set_quantifier
    : %empty
        { $$.num = 1; }
    | DISTINCT
        { $$.num = 1; }
    | ALL
        { $$.num = 0; }
    ;

select_block
    : SELECT line_marker select_quantifier first_top_opt select_list into_clause from_clause where_clause
      group_by_clause having_clause window_clause select_end_marker
        { $$.node = pa_select_block(context, int($3.num), static_cast<pa_RowLimit *>($4.ptr), $5.list,
                                    static_cast<pa_IntoClause *>($6.ptr), $7.node, $8.node, $9.list, $10.node,
                                    $11.list, int($2.num)); }
    ;

line_marker
    : %empty
        { $$.num = pa_current_line(context); }
    ;

/* Entering a select list (the select-list mode counts its depth). */
select_quantifier
    : %empty
        { pa_select_list_enter(context); $$.num = 1; }
    | ALL
        { pa_select_list_enter(context); $$.num = 1; }
    | DISTINCT
        { pa_select_list_enter(context); $$.num = 2; }
    ;

select_end_marker
    : %empty
        { pa_select_list_leave(context); $$.ptr = nullptr; }
    ;

first_top_opt
    : %empty
        { $$.ptr = pa_row_limit(context, 0, nullptr, nullptr); }
    | FIRST
        { $$.ptr = pa_row_limit(context, 1, nullptr, nullptr); }
    | TOP top_count
        { $$.ptr = pa_row_limit(context, 2, $2.node, nullptr); }
    | TOP top_count START AT top_count
        { $$.ptr = pa_row_limit(context, 2, $2.node, $5.node); }
    | TOP '(' top_count ')'
        { $$.ptr = pa_row_limit(context, 2, $3.node, nullptr); }
    ;

top_count
    : unsigned_integer_literal
    | identifier
        { $$.node = pa_name(context, nullptr, nullptr, $1.text); }
    | PARAMETER_MARKER
        { $$.node = pa_host_variable(context, nullptr); }
    | HOST_VARIABLE
        { $$.node = pa_host_variable_ref(context, $1.text); }
    ;

select_list
    : select_item
        { $$.list = pa_list_append(context, nullptr, $1.node); }
    | select_list ',' select_item
        { $$.list = pa_list_extend(context, $1.list, $3.node); }
    ;

select_item
    : '*'
        { pa_select_item_ordinary(context); $$.node = pa_star(context); }
    | primary '.' '*'
        { pa_select_item_ordinary(context); $$.node = pa_qualified_star(context, $1.node); }
    | expression
        { pa_select_item_ordinary(context); $$ = $1; }
    | expression AS identifier
        { pa_select_item_ordinary(context); $$.node = pa_alias(context, $1.node, $3.text); }
    | expression identifier
        { pa_select_item_ordinary(context); $$.node = pa_alias(context, $1.node, $2.text); }
    | expression AS STRING_LITERAL
        { pa_select_item_ordinary(context); $$.node = pa_alias(context, $1.node, $3.text); }
    | expression STRING_LITERAL
        { pa_select_item_ordinary(context); $$.node = pa_alias(context, $1.node, $2.text); }
    | AT_IDENTIFIER EQ expression
        { pa_select_item_assignment(context, $1.text); $$.node = pa_alias(context, $3.node, $1.text); }
    | plain_identifier EQ expression
        { pa_mark_dialect2(context, $1.text); pa_select_item_ordinary(context);
          $$.node = pa_alias(context, $3.node, $1.text); }
    | STRING_LITERAL EQ expression
        { pa_mark_dialect2(context, $1.text); pa_select_item_ordinary(context);
          $$.node = pa_alias(context, $3.node, $1.text); }
    ;

into_clause
    : %empty
        { $$.ptr = nullptr; }
    | INTO HASH_IDENTIFIER
        { $$.ptr = pa_into_clause(context, nullptr, pa_object_name(context, nullptr, nullptr, nullptr, $2.text), 1); }
    | INTO variable_name '.' variable_name
        { $$.ptr = pa_into_clause(context, nullptr, pa_object_name(context, nullptr, nullptr, $2.text, $4.text), 1); }
    | INTO into_variable_list
        { $$.ptr = pa_into_clause(context, $2.list, nullptr, 0); }
    ;

into_variable_list
    : variable_name
        { $$.list = pa_list_append_line(context, nullptr, pa_variable_ref(context, $1.text)); }
    | into_variable_list ',' variable_name
        { $$.list = pa_list_extend_line(context, $1.list, pa_variable_ref(context, $3.text)); }
    ;

variable_name
    : plain_identifier
    | AT_IDENTIFIER
    ;

from_clause
    : %empty
        { $$.node = pa_from_dummy(context); }
    | FROM table_expression trailing_comma_opt
        { $$ = $2; }
    ;

where_clause
    : %empty
        { $$.node = nullptr; }
    | WHERE search_condition
        { $$ = $2; }
    ;

having_clause
    : %empty
        { $$.node = nullptr; }
    | HAVING search_condition
        { $$ = $2; }
    ;

/* ---- FROM and joins --------------------------------------------------- */

/* The comma binds loosest; joins are left-associative and an ON belongs
 * to the join just written. */
table_expression
    : table_reference
    | table_expression ',' table_reference
        { $$.node = pa_join(context, E_JOIN_COMMA, $1.node, $3.node, nullptr); }
    ;

table_reference
    : joined_table
    | table_reference CROSS JOIN joined_table
        { $$.node = pa_join(context, E_CROSS_JOIN, $1.node, $4.node, nullptr); }
    | table_reference join_operator joined_table
        { $$.node = pa_join(context, int($2.num), $1.node, $3.node, nullptr); }
    | table_reference join_operator joined_table ON search_condition
        { $$.node = pa_join(context, int($2.num), $1.node, $3.node, $5.node); }
    ;

join_operator
    : join_modifier JOIN
        { $$.num = E_INNER_JOIN + $1.num; }
    | join_modifier INNER JOIN
        { $$.num = E_INNER_JOIN + $1.num; }
    | join_modifier LEFT outer_opt JOIN
        { $$.num = E_LEFT_JOIN + $1.num; }
    | join_modifier RIGHT outer_opt JOIN
        { $$.num = E_RIGHT_JOIN + $1.num; }
    | join_modifier FULL outer_opt JOIN
        { $$.num = E_FULL_OUTER_JOIN + $1.num; }
    | EQ_EQ
        { $$.num = E_INNER_JOIN; }
    ;

join_modifier
    : %empty
        { $$.num = 0; }
    | NATURAL
        { $$.num = 1; }
    | KEY
        { $$.num = 2; }
    ;

outer_opt
    : %empty
    | OUTER
    ;

joined_table
    : table_primary
    | '(' table_expression trailing_comma_opt ')'
        { $$.node = pa_paren(context, $2.node); }
    | paren_query correlation_name derived_names_opt
        { $$.node = pa_from_derived(context, $1.node, $2.text, $3.list); }
    | LATERAL '(' table_reference ')' correlation_name derived_names_opt
        { $$.node = pa_from_lateral(context, $3.node, $5.text, $6.list, 1); }
    | LATERAL paren_query correlation_name derived_names_opt
        { $$.node = pa_from_lateral(context, $2.node, $3.text, $4.list, 0); }
    ;

correlation_name
    : identifier
    | AS identifier
        { $$ = $2; }
    ;

derived_names_opt
    : %empty
        { $$.list = nullptr; }
    | '(' column_list ')'
        { $$ = $2; }
    ;

table_primary
    : table_name index_hint_opt table_hints
        { $$.node = pa_from_table(context, static_cast<pa_TableName *>($1.ptr), nullptr,
                                  static_cast<pa_TableHints *>($3.ptr)); }
    | table_name correlation_name index_hint_opt table_hints
        { $$.node = pa_from_table(context, static_cast<pa_TableName *>($1.ptr), $2.text,
                                  static_cast<pa_TableHints *>($4.ptr)); }
    | table_name call_arguments derived_columns_opt
        { $$.node = pa_from_with_columns(context, static_cast<pa_TableName *>($1.ptr), static_cast<pa_FromCallArg *>($2.ptr),
                                         static_cast<pa_DerivedColumn *>($3.ptr), nullptr, nullptr); }
    | table_name call_arguments derived_columns_opt correlation_name
        { $$.node = pa_from_with_columns(context, static_cast<pa_TableName *>($1.ptr), static_cast<pa_FromCallArg *>($2.ptr),
                                         static_cast<pa_DerivedColumn *>($3.ptr), $4.text, nullptr); }
    ;

/* A procedure call's arguments; a subquery is refused inside them (the
 * context counts the open argument lists). */
call_arguments
    : '(' ')'
        { $$.ptr = nullptr; }
    | '(' call_depth_enter call_argument_list trailing_comma_opt call_depth_leave ')'
        { $$ = $3; }
    ;

call_depth_enter
    : %empty
        { ++context->call_depth; $$.ptr = nullptr; }
    ;

call_depth_leave
    : %empty
        { --context->call_depth; $$.ptr = nullptr; }
    ;

call_argument_list
    : call_argument
    | call_argument_list ',' call_argument
        { $$.ptr = pa_chain_extend(context, $1.ptr, $3.ptr); }
    ;

call_argument
    : expression
        { $$.ptr = pa_call_argument(context, nullptr, $1.node); }
    | DEFAULT
        { $$.ptr = pa_call_argument(context, nullptr, pa_special_value(context, E_DEFAULT)); }
    | identifier EQ expression
        { $$.ptr = pa_call_argument(context, $1.text, $3.node); }
    ;

/* Absent parts are 0: (server, database, owner, table). */
table_name
    : identifier
        { $$.ptr = pa_table_name(context, nullptr, nullptr, nullptr, $1.text); }
    | identifier '.' identifier
        { $$.ptr = pa_table_name(context, nullptr, nullptr, $1.text, $3.text); }
    | identifier '.' identifier '.' identifier
        { $$.ptr = pa_table_name(context, nullptr, $1.text, $3.text, $5.text); }
    | identifier '.' '.' identifier
        { $$.ptr = pa_table_name(context, nullptr, $1.text, nullptr, $4.text); }
    | identifier '.' identifier '.' identifier '.' identifier
        { $$.ptr = pa_table_name(context, $1.text, $3.text, $5.text, $7.text); }
    | '.' identifier '.' identifier
        { $$.ptr = pa_table_name(context, nullptr, nullptr, $2.text, $4.text); }
    | '.' '.' identifier
        { $$.ptr = pa_table_name(context, nullptr, nullptr, nullptr, $3.text); }
    ;

derived_columns_opt
    : %empty
        { $$.ptr = nullptr; }
    | WITH_LPAREN derived_column_list ')'
        { $$ = $2; }
    ;

derived_column_list
    : identifier data_type derived_pattern_opt
        { $$.ptr = pa_derived_column(context, $1.text, static_cast<pa_DataType *>($2.ptr), $3.text, nullptr); }
    | identifier data_type derived_pattern_opt ',' derived_column_list
        { $$.ptr = pa_derived_column(context, $1.text, static_cast<pa_DataType *>($2.ptr), $3.text,
                                     static_cast<pa_DerivedColumn *>($5.ptr)); }
    ;

derived_pattern_opt
    : %empty
        { $$.text = nullptr; }
    | STRING_LITERAL
    ;

/* Accepted and dropped. */
index_hint_opt
    : %empty
        { $$.ptr = nullptr; }
    | '(' INDEX identifier prefetch_opt cache_policy_opt ')'
        { $$.ptr = nullptr; }
    ;

prefetch_opt
    : %empty
    | PREFETCH unsigned_integer
    ;

cache_policy_opt
    : %empty
    | LRU
    | MRU
    ;

/* Each hint word sets its field on the record being built (a later one
 * overrides an earlier one); the FROM item consumes the record. */
table_hints
    : %empty
        { $$.ptr = nullptr; }
    | HOLDLOCK
        { $$.ptr = pa_hint_isolation(context, 3); }
    | NOHOLDLOCK
        { $$.ptr = pa_table_hints(context, nullptr); }
    | WITH_LPAREN ')'
        { $$.ptr = nullptr; }
    | WITH_LPAREN table_hint_list ')'
        { $$.ptr = context->pending_hints; }
    | FORCE
        { $$.ptr = nullptr; }
    | FORCE force_index_list
        { $$.ptr = context->pending_hints; }
    ;

force_index_list
    : INDEX_LPAREN index_name ')'
        { $$.ptr = pa_hint_index(context, 4, $2.text); }
    | force_index_list INDEX_LPAREN index_name ')'
        { $$.ptr = pa_hint_index(context, 4, $3.text); }
    ;

table_hint_list
    : table_hint
    | table_hint_list table_hint
    ;

table_hint
    : FASTFIRSTROW
        { $$.ptr = pa_hint_flag(context, 0x02); }
    | NOLOCK
        { $$.ptr = pa_hint_isolation(context, 0); }
    | READUNCOMMITTED
        { $$.ptr = pa_hint_isolation(context, 0); }
    | READCOMMITTED
        { $$.ptr = pa_hint_isolation(context, 1); }
    | REPEATABLEREAD
        { $$.ptr = pa_hint_isolation(context, 2); }
    | HOLDLOCK
        { $$.ptr = pa_hint_isolation(context, 3); }
    | SERIALIZABLE
        { $$.ptr = pa_hint_isolation(context, 3); }
    | INDEX_LPAREN index_name ')'
        { $$.ptr = pa_hint_index(context, 4, $2.text); }
    | NO INDEX
        { $$.ptr = pa_hint_index(context, 2, nullptr); }
    | PARALLEL unsigned_integer
        { $$.ptr = pa_hint_parallel(context, $2.num); }
    | READPAST
        { $$.ptr = pa_hint_flag(context, 0x01); }
    | CLUSTERED INDEX
        { $$.ptr = pa_hint_index(context, 3, nullptr); }
    | UPDLOCK
        { $$.ptr = pa_hint_lock_mode(context, 1); }
    | XLOCK
        { $$.ptr = pa_hint_lock_mode(context, 2); }
    ;

index_name
    : identifier
    | identifier '.' identifier
        { $$.text = pa_dotted_name2(context, $1.text, $3.text); }
    | identifier '.' identifier '.' identifier
        { $$.text = pa_dotted_name3(context, $1.text, $3.text, $5.text); }
    ;

/* ---- Grouping --------------------------------------------------------- */

/* The element lists grow on the pending-list stack; the value is the list
 * of elements (each a list) behind a marker node. */
group_by_clause
    : %empty
        { $$.list = nullptr; }
    | GROUP BY grouping_element_list
        { $$.list = pa_list_push(context, pa_list_stack_pop(context, $3.list), pa_special_value(context, E_GROUP_LIST)); }
    | GROUP BY GROUPING SETS '(' grouping_element_list ')'
        { $$.list = pa_list_push(context, pa_list_stack_pop(context, $6.list), pa_special_value(context, E_GROUPING_SETS)); }
    | GROUP BY grouping_element_list WITH_CUBE
        { $$.list = pa_group_by_cube_rollup(context, pa_list_stack_pop(context, $3.list), E_CUBE); }
    | GROUP BY grouping_element_list WITH_ROLLUP
        { $$.list = pa_group_by_cube_rollup(context, pa_list_stack_pop(context, $3.list), E_ROLLUP); }
    ;

grouping_element_list
    : grouping_element
        { $$.list = pa_list_stack_push(context, pa_list_push(context, nullptr, $1.list)); }
    | grouping_element_list ',' grouping_element
        { $$.list = pa_list_stack_add(context, $1.list, $3.list); }
    ;

grouping_element
    : row_element
        { $$.list = pa_list_push(context, nullptr, $1.node); }
    | '(' ')'
        { $$.list = pa_list_push(context, nullptr, pa_special_value(context, E_EMPTY_GROUPING)); }
    | '(' row_element_list2 ')'
        { $$.list = pa_list_stack_pop(context, $2.list); }
    | ROLLUP '(' row_element_list ')'
        { $$.list = pa_list_push(context, pa_list_stack_pop(context, $3.list), pa_special_value(context, E_ROLLUP)); }
    | CUBE '(' row_element_list ')'
        { $$.list = pa_list_push(context, pa_list_stack_pop(context, $3.list), pa_special_value(context, E_CUBE)); }
    ;

row_element_list
    : row_element
        { $$.list = pa_list_stack_push(context, pa_list_push(context, nullptr, $1.node)); }
    | row_element_list ',' row_element
        { $$.list = pa_list_stack_add(context, $1.list, $3.node); }
    ;

row_element_list2
    : row_element ',' row_element
        { $$.list = pa_list_stack_add(context, pa_list_stack_push(context, pa_list_push(context, nullptr, $1.node)),
                                      $3.node); }
    | row_element_list2 ',' row_element
        { $$.list = pa_list_stack_add(context, $1.list, $3.node); }
    ;

row_element
    : expression
    ;

/* ---- Ordering, windows and the FOR clause ------------------------------ */

order_by_clause
    : %empty
        { $$.ptr = nullptr; }
    | ORDER BY order_item_list
        { $$ = $3; }
    ;

order_item_list
    : order_item
    | order_item_list ',' order_item
        { $$.ptr = pa_chain_extend(context, $1.ptr, $3.ptr); }
    ;

order_item
    : expression
        { $$.ptr = pa_order_item(context, $1.node, 1); }
    | expression ASC
        { $$.ptr = pa_order_item(context, $1.node, 1); }
    | expression DESC
        { $$.ptr = pa_order_item(context, $1.node, 2); }
    ;

window_clause
    : %empty
        { $$.list = nullptr; }
    | WINDOW window_definition_list
        { $$ = $2; }
    ;

window_definition_list
    : window_definition
        { $$.list = pa_list_append(context, nullptr, $1.node); }
    | window_definition_list ',' window_definition
        { $$.list = pa_list_extend(context, $1.list, $3.node); }
    ;

window_definition
    : identifier AS window_specification
        { $$.node = pa_window_definition(context, $1.text, static_cast<pa_Window *>($3.ptr)); }
    ;

over_clause
    : %empty
        { $$.ptr = nullptr; }
    | OVER window_specification
        { $$ = $2; }
    | OVER identifier
        { $$.ptr = pa_window_spec(context, $2.text, nullptr, nullptr, nullptr, 0, 0, 1); }
    | WITHIN GROUP '(' order_by_clause ')'
        { $$.ptr = pa_window_spec(context, nullptr, nullptr, static_cast<pa_OrderItem *>($4.ptr), nullptr, 0, 1, 0); }
    ;

/* The base window is named by an IDENTIFIER token only. */
window_specification
    : '(' window_base_opt partition_opt order_by_clause frame_clause ')'
        { $$.ptr = pa_window_spec(context, $2.text, $3.list, static_cast<pa_OrderItem *>($4.ptr),
                                  static_cast<pa_WindowFrame *>($5.ptr), 0, 0, 0); }
    ;

window_base_opt
    : %empty
        { $$.text = nullptr; }
    | IDENTIFIER
    ;

partition_opt
    : %empty
        { $$.list = nullptr; }
    | PARTITION BY partition_list
        { $$ = $3; }
    ;

partition_list
    : expression
        { $$.list = pa_list_append(context, nullptr, $1.node); }
    | partition_list ',' expression
        { $$.list = pa_list_extend(context, $1.list, $3.node); }
    ;

frame_clause
    : %empty
        { $$.ptr = nullptr; }
    | ROWS frame_extent frame_exclusion
        { $$.ptr = pa_check_window_frame(context, 0, static_cast<pa_WindowFrame *>($2.ptr), int($3.num)); }
    | RANGE frame_extent frame_exclusion
        { $$.ptr = pa_check_window_frame(context, 1, static_cast<pa_WindowFrame *>($2.ptr), int($3.num)); }
    ;

frame_extent
    : frame_start
    | BETWEEN frame_bound AND frame_bound
        { $$.ptr = pa_window_frame_between(context, static_cast<pa_WindowFrame *>($2.ptr),
                                           static_cast<pa_WindowFrame *>($4.ptr)); }
    ;

frame_start
    : UNBOUNDED PRECEDING
        { $$.ptr = pa_window_bound(context, PA_BOUND_UNBOUNDED_PRECEDING); }
    | CURRENT ROW
        { $$.ptr = pa_window_bound(context, PA_BOUND_CURRENT_ROW); }
    | expression PRECEDING
        { $$.ptr = pa_window_bound_expr(context, PA_BOUND_PRECEDING, $1.node); }
    ;

frame_bound
    : frame_start
    | UNBOUNDED FOLLOWING
        { $$.ptr = pa_window_bound(context, PA_BOUND_UNBOUNDED_FOLLOWING); }
    | expression FOLLOWING
        { $$.ptr = pa_window_bound_expr(context, PA_BOUND_FOLLOWING, $1.node); }
    ;

frame_exclusion
    : %empty
        { $$.num = 0; }
    | EXCLUDE CURRENT ROW
        { $$.num = 1; }
    | EXCLUDE GROUP
        { $$.num = 2; }
    | EXCLUDE TIES
        { $$.num = 3; }
    | EXCLUDE NO OTHERS
        { $$.num = 4; }
    ;

for_clause
    : %empty
        { $$.ptr = nullptr; }
    | FOR READ ONLY
        { $$.ptr = pa_for_clause(context, PA_CURSOR_READ_ONLY, 0, nullptr); }
    | FOR UPDATE
        { $$.ptr = pa_for_clause(context, PA_CURSOR_FOR_UPDATE, 0, nullptr); }
    | FOR UPDATE OF
        { $$.ptr = pa_for_clause(context, PA_CURSOR_FOR_UPDATE, 0, nullptr); }
    | FOR UPDATE OF column_list
        { $$.ptr = pa_for_clause(context, PA_CURSOR_FOR_UPDATE, 0, $4.list); }
    | FOR UPDATE BY VALUES
        { $$.ptr = pa_for_clause(context, PA_CURSOR_BY_VALUES, 0, nullptr); }
    | FOR UPDATE BY TIMESTAMP
        { $$.ptr = pa_for_clause(context, PA_CURSOR_BY_TIMESTAMP, 0, nullptr); }
    | FOR UPDATE BY LOCK
        { $$.ptr = pa_for_clause(context, PA_CURSOR_BY_LOCK, 0, nullptr); }
    | for_xml_clause
        { static_cast<pa_ForClause *>($1.ptr)->cursor_flags |= PA_CURSOR_READ_ONLY; $$ = $1; }
    ;

for_xml_clause_opt
    : %empty
        { $$.ptr = nullptr; }
    | for_xml_clause
    ;

for_xml_clause
    : FOR XML for_xml_mode
        { $$.ptr = pa_for_clause(context, 0, int($3.num), nullptr); }
    | FOR XML for_xml_mode ',' ELEMENTS
        { $$.ptr = pa_for_clause(context, 0, int($3.num) + PA_XML_ELEMENTS, nullptr); }
    | FOR XML for_xml_mode ',' ROOT
        { $$.ptr = pa_for_clause(context, 0, int($3.num) + PA_XML_ROOT, nullptr); }
    | FOR XML for_xml_mode ',' ELEMENTS ',' ROOT
        { $$.ptr = pa_for_clause(context, 0, int($3.num) + PA_XML_ELEMENTS + PA_XML_ROOT, nullptr); }
    ;

for_xml_mode
    : RAW
        { $$.num = PA_XML_RAW; }
    | AUTO
        { $$.num = PA_XML_AUTO; }
    | EXPLICIT
        { $$.num = PA_XML_EXPLICIT; }
    ;

/* OPTION ( item, ... ): the items are merged right to left into one record. */
option_clause
    : %empty
        { $$.ptr = nullptr; }
    | OPTION '(' option_list ')'
        { $$ = $3; }
    ;

option_list
    : query_option
    | query_option ',' option_list
        { $$.ptr = pa_merge_query_options(context, static_cast<pa_QueryOptions *>($3.ptr),
                                          static_cast<pa_QueryOptions *>($1.ptr)); }
    ;

query_option
    : PLAN FROM FILE plan_file_name
        { $$.ptr = pa_query_option_plan(context, $4.node, 1); }
    | PLAN FROM expression
        { $$.ptr = pa_query_option_plan(context, $3.node, 0); }
    | FORCE OPTIMIZATION
        { $$.ptr = pa_query_option_force(context); }
    | MATERIALIZED VIEW OPTIMIZATION STRING_LITERAL
        { $$.ptr = pa_query_option_matview(context, $4.text); }
    | option_name EQ option_value
        { $$.ptr = pa_query_option_settings(context, pa_list_append(context, nullptr,
                                            pa_option_setting(context, static_cast<pa_OptionName *>($1.ptr), $3.node, 0, 0, 0))); }
    ;

/* [user '.'] name '=' value, as SET OPTION writes it. */
option_name
    : option_name_part
        { $$.ptr = pa_option_name(context, $1.text, nullptr); }
    | identifier '.' option_name_part
        { $$.ptr = pa_option_name(context, $3.text, $1.text); }
    ;

option_name_part
    : identifier
    | PRECISION
        { $$.text = pa_keyword_identifier(context, $1.num); }
    ;

/* A word (ON, OFF or a name) is the string of its text; NULL or nothing
 * is E_NULL. */
option_value
    : %empty
        { $$.node = nullptr; }
    | identifier
        { $$.node = pa_symbol_of(pa_constant_intern(context, E_STRING, $1.text, strlen($1.text), false)); }
    | ON
        { $$.node = pa_option_word(context, $1.num); }
    | OFF
        { $$.node = pa_option_word(context, $1.num); }
    | INTEGER_LITERAL
        { $$.node = pa_integer_literal(context, static_cast<const uint8_t *>($1.ptr)); }
    | DECIMAL_LITERAL
        { $$.node = pa_numeric_literal(context, static_cast<const uint8_t *>($1.ptr)); }
    | STRING_LITERAL
        { $$.node = pa_symbol_of($1.text); }
    | BINARY_LITERAL
        { $$.node = pa_symbol_of($1.text); }
    | NULL
        { $$.node = nullptr; }
    ;

plan_file_name
    : identifier
        { $$.node = pa_name(context, nullptr, nullptr, $1.text); }
    | STRING_LITERAL
        { $$.node = pa_symbol_of($1.text); }
    ;

/* ---- DELETE, INSERT, UPDATE -------------------------------------------- */

delete_statement
    : delete_head table_name where_clause order_by_clause
        { $$.node = pa_delete(context, static_cast<pa_RowLimit *>($1.ptr), static_cast<pa_TableName *>($2.ptr), nullptr,
                              nullptr, $3.node, nullptr, 0, static_cast<pa_OrderItem *>($4.ptr)); }
    | delete_head table_name FROM table_expression trailing_comma_opt where_clause order_by_clause
        { $$.node = pa_delete(context, static_cast<pa_RowLimit *>($1.ptr), static_cast<pa_TableName *>($2.ptr), nullptr,
                              $4.node, $6.node, nullptr, 0, static_cast<pa_OrderItem *>($7.ptr)); }
    | delete_head table_name correlation_name FROM table_expression trailing_comma_opt where_clause order_by_clause
        { $$.node = pa_delete(context, static_cast<pa_RowLimit *>($1.ptr), static_cast<pa_TableName *>($2.ptr), $3.text,
                              $5.node, $7.node, nullptr, 0, static_cast<pa_OrderItem *>($8.ptr)); }
    | delete_head WHERE CURRENT OF identifier
        { $$.node = pa_delete(context, nullptr, nullptr, nullptr, nullptr, nullptr, $5.text, 0, nullptr); }
    | delete_head table_name WHERE CURRENT OF identifier
        { $$.node = pa_delete(context, static_cast<pa_RowLimit *>($1.ptr), static_cast<pa_TableName *>($2.ptr), nullptr,
                              nullptr, nullptr, $6.text, 0, nullptr); }
    ;

delete_head
    : DELETE all_opt first_top_opt from_keyword_opt
        { $$ = $3; }
    ;

all_opt
    : %empty
    | ALL
    ;

from_keyword_opt
    : %empty
    | FROM
    ;

/* A column list and a parenthesised query both open with '(' after the
 * table name, so the source is reduced first (a column-less INSERT record
 * holding it) and the statement's record is built around it. */
insert_statement
    : INSERT into_keyword_opt table_name insert_source
        { pa_Insert *src = static_cast<pa_Insert *>($4.ptr);
          $$.node = pa_insert(context, src->on_existing, static_cast<pa_TableName *>($3.ptr), nullptr, src->values,
                              src->query, static_cast<pa_LoadOption *>(src->options)); }
    | INSERT into_keyword_opt table_name '(' insert_column_list trailing_comma_opt ')' insert_source
        { pa_Insert *src = static_cast<pa_Insert *>($8.ptr);
          $$.node = pa_insert(context, src->on_existing, static_cast<pa_TableName *>($3.ptr), $5.list, src->values,
                              src->query, static_cast<pa_LoadOption *>(src->options)); }
    ;

insert_source
    : insert_values_or_query
    | on_existing insert_options_opt insert_values_or_query
        { pa_Insert *src = static_cast<pa_Insert *>($3.ptr);
          src->on_existing = int32_t($1.num);
          src->options = $2.ptr;
          $$ = $3; }
    | insert_option_list insert_values_or_query
        { static_cast<pa_Insert *>($2.ptr)->options = $1.ptr; $$ = $2; }
    ;

insert_values_or_query
    : VALUES '(' insert_value_list trailing_comma_opt ')'
        { $$.node = pa_insert(context, 0, nullptr, nullptr, $3.list, nullptr, nullptr); }
    | with_query order_by_clause for_xml_clause_opt
        { $$.node = pa_insert(context, 0, nullptr, nullptr, nullptr,
                              pa_finish_query_expr(context, $1.node, static_cast<pa_OrderItem *>($2.ptr),
                                                   static_cast<pa_ForClause *>($3.ptr)),
                              nullptr); }
    ;

into_keyword_opt
    : %empty
    | INTO
    ;

insert_column_list
    : insert_column
        { $$.list = pa_list_append_line(context, nullptr, $1.node); }
    | insert_column_list ',' insert_column
        { $$.list = pa_list_extend_line(context, $1.list, $3.node); }
    ;

/* t.c names the column c. */
insert_column
    : identifier
        { $$.node = pa_name(context, nullptr, nullptr, $1.text); }
    | identifier '.' identifier
        { $$.node = pa_name(context, nullptr, nullptr, $3.text); }
    ;

on_existing
    : ON EXISTING ERROR
        { $$.num = PA_ON_EXISTING_ERROR; }
    | ON EXISTING SKIP
        { $$.num = PA_ON_EXISTING_SKIP; }
    | ON EXISTING UPDATE
        { $$.num = PA_ON_EXISTING_UPDATE; }
    | ON EXISTING UPDATE DEFAULTS OFF
        { $$.num = PA_ON_EXISTING_UPDATE; }
    | ON EXISTING UPDATE DEFAULTS ON
        { $$.num = PA_ON_EXISTING_UPDATE_DEFAULTS; }
    ;

insert_options_opt
    : %empty
        { $$.ptr = nullptr; }
    | insert_option_list
    ;

insert_option_list
    : insert_option
    | insert_option_list insert_option
        { $$.ptr = pa_list_concat(context, static_cast<pa_LoadOption *>($1.ptr), static_cast<pa_LoadOption *>($2.ptr)); }
    ;

insert_option
    : SKIP unsigned_integer
        { $$.ptr = pa_load_option_value(context, PA_LOAD_SKIP, $2.num); }
    | WITH_AUTO NAME
        { $$.ptr = pa_load_option_flag(context, PA_LOAD_WITH_AUTO_NAME, 1); }
    ;

insert_value_list
    : insert_value
        { $$.list = pa_list_append(context, nullptr, $1.node); }
    | insert_value_list ',' insert_value
        { $$.list = pa_list_extend(context, $1.list, $3.node); }
    ;

insert_value
    : expression
    | DEFAULT
        { $$.node = pa_special_value(context, E_DEFAULT); }
    ;

update_statement
    : UPDATE all_opt first_top_opt table_expression trailing_comma_opt set_clause where_clause order_by_clause
        { $$.node = pa_update(context, static_cast<pa_RowLimit *>($3.ptr), $4.node, nullptr,
                              static_cast<pa_SetItem *>($6.ptr), nullptr, nullptr, nullptr, $7.node, nullptr,
                              static_cast<pa_OrderItem *>($8.ptr)); }
    | UPDATE all_opt first_top_opt table_expression trailing_comma_opt set_clause FROM table_expression
      trailing_comma_opt where_clause order_by_clause
        { $$.node = pa_update(context, static_cast<pa_RowLimit *>($3.ptr), $4.node, $8.node,
                              static_cast<pa_SetItem *>($6.ptr), nullptr, nullptr, nullptr, $10.node, nullptr,
                              static_cast<pa_OrderItem *>($11.ptr)); }
    | UPDATE all_opt first_top_opt table_expression trailing_comma_opt set_clause WHERE CURRENT OF identifier
        { $$.node = pa_update(context, nullptr, $4.node, nullptr, static_cast<pa_SetItem *>($6.ptr), nullptr, nullptr,
                              nullptr, nullptr, $10.text, nullptr); }
    | UPDATE all_opt first_top_opt table_expression trailing_comma_opt set_clause VERIFY '(' verify_column_list ')'
      VALUES '(' row_element_list ')' where_clause order_by_clause
        { pa_List *verify_values = pa_list_stack_pop(context, $13.list);
          pa_List *verify_columns = pa_list_stack_pop(context, $9.list);
          $$.node = pa_update(context, static_cast<pa_RowLimit *>($3.ptr), $4.node, nullptr,
                              static_cast<pa_SetItem *>($6.ptr), nullptr, verify_columns, verify_values, $15.node,
                              nullptr, static_cast<pa_OrderItem *>($16.ptr)); }
    | UPDATE all_opt first_top_opt table_expression trailing_comma_opt publication_update_clause where_clause
      order_by_clause
        { $$.node = pa_update(context, static_cast<pa_RowLimit *>($3.ptr), $4.node, nullptr, nullptr, $6.ptr, nullptr,
                              nullptr, $7.node, nullptr, static_cast<pa_OrderItem *>($8.ptr)); }
    ;

verify_column_list
    : column_ref_name
        { $$.list = pa_list_stack_push(context, pa_list_push(context, nullptr, $1.node)); }
    | verify_column_list ',' column_ref_name
        { $$.list = pa_list_stack_add(context, $1.list, $3.node); }
    ;

/* Which rows move between a publication's subscribers. */
publication_update_clause
    : PUBLICATION object_name WHERE search_condition
        { $$.ptr = pa_publication_article_where(context, $4.node, nullptr, nullptr, nullptr,
                                                static_cast<pa_ObjectName *>($2.ptr)); }
    | PUBLICATION object_name WHERE search_condition subscribe_by_clause
        { $$.ptr = pa_publication_article_where(context, $4.node, $5.node, nullptr, nullptr,
                                                static_cast<pa_ObjectName *>($2.ptr)); }
    | PUBLICATION object_name subscribe_by_clause
        { $$.ptr = pa_publication_article_where(context, nullptr, $3.node, nullptr, nullptr,
                                                static_cast<pa_ObjectName *>($2.ptr)); }
    | PUBLICATION object_name OLD WHERE search_condition NEW WHERE search_condition
        { $$.ptr = pa_publication_article_where(context, $8.node, nullptr, $5.node, nullptr,
                                                static_cast<pa_ObjectName *>($2.ptr)); }
    | PUBLICATION object_name OLD WHERE search_condition NEW WHERE search_condition OLD subscribe_by_clause NEW
      subscribe_by_clause
        { $$.ptr = pa_publication_article_where(context, $8.node, $12.node, $5.node, $10.node,
                                                static_cast<pa_ObjectName *>($2.ptr)); }
    | PUBLICATION object_name OLD subscribe_by_clause NEW subscribe_by_clause
        { $$.ptr = pa_publication_article_where(context, nullptr, $6.node, nullptr, $4.node,
                                                static_cast<pa_ObjectName *>($2.ptr)); }
    ;

subscribe_by_clause
    : SUBSCRIBE BY expression
        { $$.node = pa_mark_subscribe_by(context, $3.node); }
    ;

/* The items are linked newest first; pa_update puts them in written order. */
set_clause
    : SET assignment
        { $$ = $2; }
    | set_clause ',' assignment
        { static_cast<pa_SetItem *>($3.ptr)->next = static_cast<pa_SetItem *>($1.ptr); $$ = $3; }
    ;

assignment
    : assignment_target EQ expression
        { $$.ptr = pa_assignment(context, $1.node, $3.node, nullptr); }
    | assignment_target '(' argument_list_opt ')'
        { $$.ptr = pa_method_assignment(context, $1.node, $3.list); }
    ;

assignment_target
    : identifier
        { $$.node = pa_name(context, nullptr, nullptr, $1.text); }
    | assignment_target '.' identifier
        { $$.node = pa_qualify(context, 0, $1.node, pa_name(context, nullptr, nullptr, $3.text)); }
    ;

/* ---- Object names and shared DDL pieces ------------------------------- */

/* (server, database, owner, object); absent parts are 0. */
object_name
    : identifier
        { $$.ptr = pa_object_name(context, nullptr, nullptr, nullptr, $1.text); }
    | identifier '.' identifier
        { $$.ptr = pa_object_name(context, nullptr, nullptr, $1.text, $3.text); }
    | identifier '.' identifier '.' identifier
        { $$.ptr = pa_object_name(context, nullptr, $1.text, $3.text, $5.text); }
    | identifier '.' '.' identifier
        { $$.ptr = pa_object_name(context, nullptr, $1.text, nullptr, $4.text); }
    | identifier '.' identifier '.' identifier '.' identifier
        { $$.ptr = pa_object_name(context, $1.text, $3.text, $5.text, $7.text); }
    | '.' identifier '.' identifier
        { $$.ptr = pa_object_name(context, nullptr, nullptr, $2.text, $4.text); }
    | '.' '.' identifier
        { $$.ptr = pa_object_name(context, nullptr, nullptr, nullptr, $3.text); }
    ;

string_constant
    : STRING_LITERAL
        { $$.node = pa_symbol_of($1.text); }
    ;

/* table.column, owner.table.column, database.owner.table.column. */
qualified_column_name
    : identifier '.' identifier
        { $$.ptr = pa_qualified_column(context, pa_object_name(context, nullptr, nullptr, nullptr, $1.text), $3.text); }
    | identifier '.' identifier '.' identifier
        { $$.ptr = pa_qualified_column(context, pa_object_name(context, nullptr, nullptr, $1.text, $3.text), $5.text); }
    | identifier '.' identifier '.' identifier '.' identifier
        { $$.ptr = pa_qualified_column(context, pa_object_name(context, nullptr, $1.text, $3.text, $5.text), $7.text); }
    ;

user_name
    : identifier
    ;

dbspace_name
    : identifier
        { $$.ptr = pa_dbspace_name(context, nullptr, $1.text); }
    | identifier '.' identifier
        { $$.ptr = pa_dbspace_name(context, $1.text, $3.text); }
    ;

dbspace_opt
    : %empty
        { $$.ptr = nullptr; }
    | IN DEFAULT
        { $$.ptr = nullptr; }
    | ON DEFAULT
        { $$.ptr = nullptr; }
    | IN dbspace_name
        { $$ = $2; }
    | ON dbspace_name
        { $$ = $2; }
    ;

in_dbspace_opt
    : %empty
        { $$.ptr = nullptr; }
    | IN dbspace_name
        { $$ = $2; }
    ;

/* ---- Schema DDL: tables ------------------------------------------------ */

ddl_statement
    : CREATE TABLE create_table_name '(' table_element_list trailing_comma_opt ')' dbspace_opt encrypted_opt
      at_location_opt local_only_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_TABLE,
              pa_create_table(context, static_cast<pa_TableDef *>($5.ptr), static_cast<pa_ObjectName *>($3.ptr),
                              static_cast<pa_DbspaceName *>($8.ptr), 0, int($9.num), 0, $10.text, 0,
                              int($11.num))); }
    | CREATE EXISTING TABLE create_table_name '(' table_element_list trailing_comma_opt ')' dbspace_opt
      AT STRING_LITERAL local_only_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_TABLE,
              pa_create_table(context, static_cast<pa_TableDef *>($6.ptr), static_cast<pa_ObjectName *>($4.ptr),
                              static_cast<pa_DbspaceName *>($9.ptr), 0, 0, 0, $11.text, 1, int($12.num))); }
    | CREATE EXISTING TABLE create_table_name dbspace_opt AT STRING_LITERAL
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_TABLE,
              pa_create_table(context, nullptr, static_cast<pa_ObjectName *>($4.ptr),
                              static_cast<pa_DbspaceName *>($5.ptr), 0, 0, 0, $7.text, 1, 0)); }
    | CREATE temporary_scope TEMPORARY TABLE object_name '(' table_element_list trailing_comma_opt ')'
      in_dbspace_opt temporary_table_commit_opt share_by_all_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_TEMPORARY_TABLE,
              pa_create_table(context, static_cast<pa_TableDef *>($7.ptr), static_cast<pa_ObjectName *>($5.ptr),
                              static_cast<pa_DbspaceName *>($10.ptr), int($11.num + $2.num + $12.num + 9), 0, 0,
                              nullptr, 0, 0)); }
    | CREATE TABLE hash_table_name '(' table_element_list trailing_comma_opt ')'
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_HASH_TABLE,
              pa_create_table(context, static_cast<pa_TableDef *>($5.ptr),
                              pa_object_name(context, nullptr, nullptr, nullptr, $3.text), nullptr, 1, 0, 0, nullptr,
                              0, 0)); }
    | DROP TABLE create_table_name
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_TABLE,
                                         pa_drop_object(context, static_cast<pa_ObjectName *>($3.ptr), 0)); }
    | DROP TABLE hash_table_name
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_HASH_TABLE,
              pa_drop_object(context, pa_object_name(context, nullptr, nullptr, nullptr, $3.text), 0)); }
    | ALTER TABLE object_name alter_table_action_list
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_TABLE,
              pa_alter_table(context, static_cast<pa_ObjectName *>($3.ptr), static_cast<pa_AlterAction *>($4.ptr), 1)); }
    | ALTER TABLE object_name DISABLE VIEW DEPENDENCIES
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_TABLE,
              pa_alter_table(context, static_cast<pa_ObjectName *>($3.ptr),
                             pa_alter_action(context, PA_ALTER_DISABLE_VIEW_DEPENDENCIES, nullptr, nullptr), 1)); }
    | index_statement
    | domain_statement
    | view_statement
    | dbspace_statement
    | statistics_statement
    | comment_statement
    | LOCK lock_object_kind object_name with_hold_opt IN lock_mode MODE
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_LOCK_TABLE,
              pa_lock_table(context, int($2.num), static_cast<pa_ObjectName *>($3.ptr), int($4.num), int($6.num))); }
    | CREATE SCHEMA AUTHORIZATION user_name schema_element_list
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_SCHEMA, pa_create_schema(context, $4.text, $5.list)); }
    | grant_statement
    ;

/* A # table of the second dialect: the flagger allows it only at level bit 3. */
hash_table_name
    : HASH_IDENTIFIER
        { FLAG(0x008); }
    ;

declare_temporary_table_statement
    : DECLARE LOCAL TEMPORARY TABLE object_name '(' table_element_list trailing_comma_opt ')' in_dbspace_opt
      temporary_table_commit_opt share_by_all_opt
        { $$.ptr = pa_create_table(context, static_cast<pa_TableDef *>($7.ptr), static_cast<pa_ObjectName *>($5.ptr),
                                   static_cast<pa_DbspaceName *>($10.ptr), int($12.num + $11.num + 1), 0, 0, nullptr,
                                   0, 0); }
    ;

create_table_name
    : variable_name
        { $$.ptr = pa_object_name(context, nullptr, nullptr, nullptr, $1.text); }
    | variable_name '.' identifier
        { $$.ptr = pa_object_name(context, nullptr, nullptr, $1.text, $3.text); }
    | variable_name '.' identifier '.' identifier
        { $$.ptr = pa_object_name(context, nullptr, $1.text, $3.text, $5.text); }
    ;

encrypted_opt
    : %empty
        { $$.num = 0; }
    | ENCRYPTED
        { $$.num = 1; }
    ;

at_location_opt
    : %empty
        { $$.text = nullptr; }
    | AT STRING_LITERAL
        { $$ = $2; }
    ;

local_only_opt
    : %empty
        { $$.num = 0; }
    | LOCAL ONLY
        { $$.num = 1; }
    ;

temporary_scope
    : GLOBAL
        { $$.num = 2; }
    | LOCAL
        { $$.num = 0; }
    ;

temporary_table_commit_opt
    : %empty
        { $$.num = 4; }
    | ON COMMIT PRESERVE ROWS
        { $$.num = 0; }
    | ON COMMIT DELETE ROWS
        { $$.num = 4; }
    | NOT TRANSACTIONAL
        { $$.num = 32; }
    ;

share_by_all_opt
    : %empty
        { $$.num = 0; }
    | SHARE BY ALL
        { $$.num = 64; }
    ;

table_element_list
    : table_element
        { $$.ptr = pa_table_element(context, nullptr, static_cast<pa_ColumnDef *>($1.ptr)); }
    | table_element_list ',' table_element
        { $$.ptr = pa_table_element(context, static_cast<pa_TableDef *>($1.ptr), static_cast<pa_ColumnDef *>($3.ptr)); }
    ;

table_element
    : column_definition
        { pa_default_timestamp(context, static_cast<pa_ColumnDef *>($1.ptr)); $$ = $1; }
    | constraint_name_opt CHECK '(' search_condition ')'
        { $$.ptr = pa_check_constraint(context, nullptr, $1.text, $4.node, 0); }
    | constraint_name_opt UNIQUE clustered_opt '(' index_column_list ')' constraint_options_opt
        { $$.ptr = pa_unique_element(context, static_cast<pa_IndexColumn *>($5.ptr), $1.text, int($3.num), 0,
                                     int32_t($7.num)); }
    | constraint_name_opt PRIMARY KEY clustered_opt '(' index_column_list ')' constraint_options_opt
        { $$.ptr = pa_primary_key_element(context, static_cast<pa_IndexColumn *>($6.ptr), $1.text, int($4.num), 0,
                                          int32_t($8.num)); }
    | constraint_head not_null_opt FOREIGN KEY identifier_opt fk_column_list_opt REFERENCES object_name
      referenced_columns_opt match_opt referential_actions_opt check_on_commit_flag constraint_options_opt
      clustered_opt olap_workload_opt
        { $$.ptr = pa_foreign_key(context, nullptr, $1.text, $5.text, int($2.num), int($12.num),
                                  static_cast<pa_ObjectName *>($8.ptr), static_cast<pa_IndexColumn *>($6.ptr), $9.list,
                                  int($10.num), int32_t($11.num), int($14.num), 0, int($15.num), int32_t($13.num)); }
    | constraint_head not_null_opt FOREIGN KEY FOR object_name column_maps_opt check_on_commit_flag
      constraint_options_opt clustered_opt olap_workload_opt
        { $$.ptr = pa_foreign_key_for(context, $1.text, int($2.num), int($8.num), static_cast<pa_ObjectName *>($6.ptr),
                                      static_cast<pa_ColumnPair *>($7.ptr), int($10.num), 0, int($11.num),
                                      int32_t($9.num)); }
    | PCTFREE INTEGER_LITERAL
        { pa_Node *n = pa_integer_literal(context, static_cast<const uint8_t *>($2.ptr));
          char text[16];
          snprintf(text, sizeof text, "%d", int(static_cast<pa_IntegerLeaf *>(n)->value));
          $$.ptr = pa_pctfree(context, static_cast<pa_IntegerLeaf *>(n)->value, text); }
    ;

constraint_name_opt
    : %empty
        { $$.text = nullptr; }
    | CONSTRAINT
        { $$.text = nullptr; }
    | CONSTRAINT identifier
        { $$ = $2; }
    ;

/* A bare name is the old way of naming a foreign key. */
constraint_head
    : constraint_name_opt
    | identifier
    ;

not_null_opt
    : %empty
        { $$.num = 0; }
    | NOT NULL
        { $$.num = 1; }
    ;

fk_column_list_opt
    : %empty
        { $$.ptr = nullptr; }
    | '(' index_column_list ')'
        { $$ = $2; }
    ;

referenced_columns_opt
    : %empty
        { $$.list = nullptr; }
    | '(' column_list trailing_comma_opt ')'
        { $$ = $2; }
    ;

column_maps_opt
    : %empty
        { $$.ptr = nullptr; }
    | '(' column_map_list trailing_comma_opt ')'
        { $$ = $2; }
    ;

column_map_list
    : identifier IS identifier
        { $$.ptr = pa_column_map(context, $1.text, $3.text, nullptr); }
    | column_map_list ',' identifier IS identifier
        { $$.ptr = pa_column_map(context, $3.text, $5.text, static_cast<pa_ColumnPair *>($1.ptr)); }
    ;

clustered_opt
    : %empty
        { $$.num = 0; }
    | CLUSTERED
        { $$.num = 1; }
    | NONCLUSTERED
        { $$.num = 0; }
    ;

match_opt
    : %empty
        { $$.num = 0; }
    | MATCH SIMPLE
        { $$.num = 1; }
    | MATCH FULL
        { $$.num = 2; }
    | MATCH UNIQUE SIMPLE
        { $$.num = 0x81; }
    | MATCH UNIQUE FULL
        { $$.num = 0x82; }
    ;

/* 256 x update action + delete action; an action not written counts as 4. */
referential_actions_opt
    : %empty
        { $$.num = 0x404; }
    | ON UPDATE referential_action
        { $$.num = 256 * $3.num + 4; }
    | ON DELETE referential_action
        { $$.num = 0x400 + $3.num; }
    | ON UPDATE referential_action ON DELETE referential_action
        { $$.num = 256 * $3.num + $6.num; }
    | ON DELETE referential_action ON UPDATE referential_action
        { $$.num = 256 * $6.num + $3.num; }
    ;

referential_action
    : CASCADE
        { $$.num = 0; }
    | SET NULL
        { $$.num = 1; }
    | SET DEFAULT
        { $$.num = 2; }
    | RESTRICT
        { $$.num = 3; }
    ;

check_on_commit_flag
    : %empty
        { $$.num = 0; }
    | CHECK ON COMMIT
        { $$.num = 1; }
    ;

olap_workload_opt
    : %empty
        { $$.num = 0; }
    | FOR OLAP WORKLOAD
        { $$.num = 1; }
    ;

index_column_list
    : index_column
    | index_column_list ',' index_column
        { $$.ptr = pa_check_index_columns(context, static_cast<pa_IndexColumn *>($1.ptr),
                                          static_cast<pa_IndexColumn *>($3.ptr)); }
    ;

index_column
    : identifier
        { $$.ptr = pa_index_column(context, $1.text, 0); }
    | identifier ASC
        { $$.ptr = pa_index_column(context, $1.text, 1); }
    | identifier DESC
        { $$.ptr = pa_index_column(context, $1.text, 2); }
    ;

/* A constraint's options follow one another; an index's are separated by commas. */
constraint_options_opt
    : %empty
        { $$.num = 0; }
    | WITH constraint_option_list
        { $$ = $2; }
    ;

constraint_option_list
    : index_option
    | constraint_option_list index_option
        { $$.num = pa_merge_index_options(context, int32_t($1.num), int32_t($2.num)); }
    ;

index_options_opt
    : %empty
        { $$.num = 0; }
    | WITH index_option_list
        { $$ = $2; }
    ;

index_option_list
    : index_option
    | index_option_list ',' index_option
        { $$.num = pa_merge_index_options(context, int32_t($1.num), int32_t($3.num)); }
    ;

index_option
    : FILLFACTOR EQ INTEGER_LITERAL
        { $$.num = 0; }
    | IGNORE_DUP_KEY
        { $$.num = 0; }
    | SORTED_DATA
        { $$.num = 0; }
    | IGNORE_DUP_ROW
        { $$.num = 0; }
    | ALLOW_DUP_ROW
        { $$.num = 0; }
    | hash_size_words unsigned_integer
        { $$.num = pa_hash_size(context, int32_t($2.num)); }
    | COMPARISONS
        { $$.num = 0x5000; }
    | TRIES
        { $$.num = 0x3000; }
    ;

hash_size_words
    : HASH SIZE
    | MAX HASH SIZE
    | MAXIMUM HASH SIZE
    ;

/* ---- Column definitions ------------------------------------------------ */

column_definition
    : identifier as_opt data_type
        { $$.ptr = pa_column_definition(context, $1.text, static_cast<pa_DataType *>($3.ptr)); }
    | column_definition COMPRESSED
        { pa_column_compressed(context, static_cast<pa_ColumnDef *>($1.ptr), 1);
          $$ = $1; }
    | column_definition INLINE inline_prefix_value
        { pa_column_inline(context, static_cast<pa_ColumnDef *>($1.ptr), int32_t($3.num));
          $$ = $1; }
    | column_definition PREFIX inline_prefix_value
        { pa_column_prefix(context, static_cast<pa_ColumnDef *>($1.ptr), int32_t($3.num));
          $$ = $1; }
    | column_definition INDEX
        { pa_column_index_setting(context, static_cast<pa_ColumnDef *>($1.ptr), PA_INDEX_SETTING_INDEX);
          $$ = $1; }
    | column_definition NO INDEX
        { pa_column_index_setting(context, static_cast<pa_ColumnDef *>($1.ptr), PA_INDEX_SETTING_NO_INDEX);
          $$ = $1; }
    | column_definition DEFAULT default_value
        { pa_column_default(context, static_cast<pa_ColumnDef *>($1.ptr), $3.node);
          $$ = $1; }
    | column_definition IDENTITY
        { pa_column_default(context, static_cast<pa_ColumnDef *>($1.ptr), pa_special_value(context, E_AUTOINCREMENT));
          $$ = $1; }
    | column_definition constraint_name_opt NOT NULL
        { pa_column_not_null(context, static_cast<pa_ColumnDef *>($1.ptr));
          $$ = $1; }
    | column_definition constraint_name_opt NULL
        { pa_column_null(context, static_cast<pa_ColumnDef *>($1.ptr));
          $$ = $1; }
    | column_definition constraint_name_opt CHECK '(' search_condition ')'
        { pa_check_constraint(context, static_cast<pa_ColumnDef *>($1.ptr), $2.text, $5.node, 0);
          $$ = $1; }
    | column_definition COMPUTE '(' expression ')'
        { pa_column_compute(context, static_cast<pa_ColumnDef *>($1.ptr), $4.node);
          $$ = $1; }
    | column_definition constraint_name_opt UNIQUE clustered_opt constraint_options_opt
        { pa_column_key(context, static_cast<pa_ColumnDef *>($1.ptr), false, $2.text, int($4.num), int32_t($5.num));
          $$ = $1; }
    | column_definition constraint_name_opt PRIMARY KEY clustered_opt constraint_options_opt
        { pa_column_key(context, static_cast<pa_ColumnDef *>($1.ptr), true, $2.text, int($5.num), int32_t($6.num));
          $$ = $1; }
    | column_definition constraint_name_opt REFERENCES object_name referenced_columns_opt match_opt referential_actions_opt
      constraint_options_opt clustered_opt
        { pa_ColumnDef *c = static_cast<pa_ColumnDef *>($1.ptr);
          pa_foreign_key(context, c, $2.text, nullptr, c->flags & PA_COL_NOT_NULL, 0,
                         static_cast<pa_ObjectName *>($4.ptr), pa_index_column(context, c->name, 0), $5.list,
                         int($6.num), int32_t($7.num), int($9.num), 0, 0, int32_t($8.num));
          $$ = $1; }
    ;

as_opt
    : %empty
    | AS
    ;


inline_prefix_value
    : unsigned_integer
    | USE DEFAULT
        { $$.num = -1; }
    ;

default_value
    : NULL
        { $$.node = nullptr; }
    | AUTOINCREMENT
        { $$.node = pa_special_value(context, E_AUTOINCREMENT); }
    | GLOBAL AUTOINCREMENT
        { $$.node = pa_unary(context, E_GLOBAL_AUTOINCREMENT, pa_special_value(context, E_NULL)); }
    | GLOBAL AUTOINCREMENT '(' INTEGER_LITERAL ')'
        { $$.node = pa_unary(context, E_GLOBAL_AUTOINCREMENT,
                             pa_integer_literal(context, static_cast<const uint8_t *>($4.ptr))); }
    | TIMESTAMP
        { $$.node = pa_special_value(context, E_TIMESTAMP_DEFAULT); }
    | UTC TIMESTAMP
        { $$.node = pa_special_value(context, E_UTC_TIMESTAMP_DEFAULT); }
    | LAST USER
        { $$.node = pa_special_value(context, E_LAST_USER); }
    | string_constant
    | INTEGER_LITERAL
        { $$.node = pa_integer_literal(context, static_cast<const uint8_t *>($1.ptr)); }
    | '-' INTEGER_LITERAL
        { $$.node = pa_unary(context, E_NEG, pa_integer_literal(context, static_cast<const uint8_t *>($2.ptr))); }
    | special_value
    | default_function_name '(' argument_list_opt ')'
        { $$.node = pa_check_default_value(context, pa_function_call(context, $1.node, $3.list, nullptr, nullptr,
                                                                     1, 1, 0)); }
    | keyword_function_name '(' argument_list_opt ')'
        { $$.node = pa_check_default_value(context,
              pa_function_call(context, pa_name(context, nullptr, nullptr, pa_keyword_identifier(context, $1.num)),
                               $3.list, nullptr, nullptr, 1, 1, 0)); }
    | CAST '(' expression AS data_type ')'
        { $$.node = pa_check_default_value(context,
              pa_cast(context, $3.node, static_cast<pa_DataType *>($5.ptr), nullptr)); }
    | '(' expression ')'
        { $$.node = pa_unary(context, E_PAREN, pa_check_default_value(context, $2.node)); }
    | AT_IDENTIFIER
        { FLAG(0x008); $$.node = pa_name(context, nullptr, nullptr, $1.text); }
    ;

default_function_name
    : plain_identifier
        { $$.node = pa_name(context, nullptr, nullptr, $1.text); }
    | default_function_name '.' plain_identifier
        { $$.node = pa_qualify(context, 0, $1.node, pa_name(context, nullptr, nullptr, $3.text)); }
    ;

/* ---- ALTER TABLE ------------------------------------------------------- */

alter_table_action_list
    : alter_table_action
    | alter_table_action_list ',' alter_table_action
        { $$.ptr = pa_alter_action_append(static_cast<pa_AlterAction *>($1.ptr), static_cast<pa_AlterAction *>($3.ptr)); }
    ;

alter_table_action
    : ADD table_element
        { pa_default_timestamp(context, static_cast<pa_ColumnDef *>($2.ptr));
          $$.ptr = pa_alter_action(context, PA_ALTER_ADD, $2.ptr, nullptr); }
    | ADD '(' add_element_list trailing_comma_opt ')'
        { $$ = $3; }
    | ALTER identifier ADD constraint_name_opt CHECK '(' search_condition ')'
        { $$.ptr = pa_alter_action(context, PA_ALTER_ADD_COLUMN_CHECK,
              pa_check_constraint(context, pa_column_definition(context, $2.text, nullptr), $4.text, $7.node, 0),
              nullptr); }
    | ALTER column_alteration
        { $$.ptr = pa_alter_action(context, PA_ALTER_MODIFY, $2.ptr, nullptr); }
    | MODIFY column_alteration
        { $$.ptr = pa_alter_action(context, PA_ALTER_MODIFY, $2.ptr, nullptr); }
    | ALTER identifier SET DEFAULT default_value
        { $$.ptr = pa_alter_action(context, PA_ALTER_MODIFY,
              pa_column_default(context, pa_column_definition(context, $2.text, nullptr), $5.node), nullptr); }
    | ALTER identifier DROP DEFAULT
        { pa_ColumnDef *c = pa_column_definition(context, $2.text, nullptr);
          c->flags |= PA_COL_DEFAULT;
          $$.ptr = pa_alter_action(context, PA_ALTER_MODIFY, c, nullptr); }
    | ALTER identifier SET COMPUTE '(' expression ')'
        { $$.ptr = pa_alter_action(context, PA_ALTER_MODIFY,
              pa_column_compute(context, pa_column_definition(context, $2.text, nullptr), $6.node), nullptr); }
    | ALTER identifier DROP COMPUTE
        { $$.ptr = pa_alter_action(context, PA_ALTER_MODIFY,
              pa_column_compute(context, pa_column_definition(context, $2.text, nullptr), nullptr), nullptr); }
    | ALTER CONSTRAINT identifier CHECK '(' search_condition ')'
        { $$.ptr = pa_alter_action(context, PA_ALTER_CONSTRAINT_CHECK,
                                   pa_check_item(context, nullptr, $3.text, $6.node, 0), nullptr); }
    | drop_word identifier
        { $$.ptr = pa_alter_action(context, PA_ALTER_DROP_COLUMN, pa_column_definition(context, $2.text, nullptr),
                                   nullptr); }
    | drop_word FOREIGN KEY identifier
        { $$.ptr = pa_alter_action(context, PA_ALTER_DROP_FOREIGN_KEY, $4.text, nullptr); }
    | drop_word PRIMARY KEY
        { $$.ptr = pa_alter_action(context, PA_ALTER_DROP_PRIMARY_KEY, nullptr, nullptr); }
    | drop_word CHECK
        { $$.ptr = pa_alter_action(context, PA_ALTER_DROP_CHECK, nullptr, nullptr); }
    | drop_word CONSTRAINT identifier
        { $$.ptr = pa_alter_action(context, PA_ALTER_DROP_CONSTRAINT, nullptr, $3.text); }
    | ALTER identifier drop_word CHECK
        { $$.ptr = pa_alter_action(context, PA_ALTER_DROP_CONSTRAINT, pa_column_definition(context, $2.text, nullptr),
                                   nullptr); }
    | ALTER identifier drop_word CONSTRAINT identifier
        { $$.ptr = pa_alter_action(context, PA_ALTER_DROP_CONSTRAINT, pa_column_definition(context, $2.text, nullptr),
                                   $5.text); }
    | drop_word UNIQUE '(' index_column_list ')'
        { $$.ptr = pa_alter_action(context, PA_ALTER_DROP_UNIQUE,
              pa_key_constraint(context, static_cast<pa_IndexColumn *>($4.ptr), nullptr, 0, 0, 0), nullptr); }
    | RENAME identifier
        { $$.ptr = pa_alter_action(context, PA_ALTER_RENAME, $2.text, nullptr); }
    | RENAME identifier TO identifier
        { $$.ptr = pa_alter_action(context, PA_ALTER_RENAME_COLUMN, $2.text, $4.text); }
    | RENAME CONSTRAINT identifier TO identifier
        { $$.ptr = pa_alter_action(context, PA_ALTER_RENAME_CONSTRAINT, $3.text, $5.text); }
    | REPLICATE ON
        { $$.ptr = pa_alter_action(context, PA_ALTER_REPLICATE_ON, nullptr, nullptr); }
    | REPLICATE OFF
        { $$.ptr = pa_alter_action(context, PA_ALTER_REPLICATE_OFF, nullptr, nullptr); }
    | PCTFREE DEFAULT
        { $$.ptr = pa_alter_action(context, PA_ALTER_PCTFREE_DEFAULT, nullptr, nullptr); }
    | ENCRYPTED
        { $$.ptr = pa_alter_action(context, PA_ALTER_ENCRYPTED, nullptr, nullptr); }
    | NOT ENCRYPTED
        { $$.ptr = pa_alter_action(context, PA_ALTER_NOT_ENCRYPTED, nullptr, nullptr); }
    ;

/* ADD ( e1, e2 ) is one ADD action per element. */
add_element_list
    : table_element
        { pa_default_timestamp(context, static_cast<pa_ColumnDef *>($1.ptr));
          $$.ptr = pa_alter_action(context, PA_ALTER_ADD, $1.ptr, nullptr); }
    | add_element_list ',' table_element
        { pa_default_timestamp(context, static_cast<pa_ColumnDef *>($3.ptr));
          $$.ptr = pa_alter_action_append(static_cast<pa_AlterAction *>($1.ptr),
                                          pa_alter_action(context, PA_ALTER_ADD, $3.ptr, nullptr)); }
    ;

drop_word
    : DROP
    | DELETE
    ;

column_alteration
    : identifier data_type
        { $$.ptr = pa_column_definition(context, $1.text, static_cast<pa_DataType *>($2.ptr)); }
    | column_alteration_items
    ;

column_alteration_items
    : identifier column_alteration_item
        { $$.ptr = pa_column_alteration(context, pa_column_definition(context, $1.text, nullptr),
                                        static_cast<pa_ColumnDef *>($2.ptr)); }
    | column_alteration_items column_alteration_item
        { $$.ptr = pa_column_alteration(context, static_cast<pa_ColumnDef *>($1.ptr), static_cast<pa_ColumnDef *>($2.ptr)); }
    ;

/* Each item starts from a fresh column record. */
column_alteration_item
    : NOT NULL
        { $$.ptr = pa_column_not_null(context, pa_column_definition(context, nullptr, nullptr)); }
    | NULL
        { $$.ptr = pa_column_null(context, pa_column_definition(context, nullptr, nullptr)); }
    | DEFAULT default_value
        { $$.ptr = pa_column_default(context, pa_column_definition(context, nullptr, nullptr), $2.node); }
    | constraint_name_opt CHECK NULL
        { pa_ColumnDef *c = pa_column_definition(context, nullptr, nullptr);
          if ($1.text != nullptr) c->checks = pa_check_item(context, nullptr, $1.text, nullptr, 0);
          else c->flags |= PA_COL_CHECK_NULL;
          $$.ptr = c; }
    | constraint_name_opt CHECK '(' search_condition ')'
        { $$.ptr = pa_check_constraint(context, pa_column_definition(context, nullptr, nullptr), $1.text, $4.node, 0); }
    | COMPRESSED
        { $$.ptr = pa_column_compressed(context, pa_column_definition(context, nullptr, nullptr), 1); }
    | NOT COMPRESSED
        { $$.ptr = pa_column_compressed(context, pa_column_definition(context, nullptr, nullptr), 2); }
    | INLINE inline_prefix_value
        { $$.ptr = pa_column_inline(context, pa_column_definition(context, nullptr, nullptr), int32_t($2.num)); }
    | PREFIX inline_prefix_value
        { $$.ptr = pa_column_prefix(context, pa_column_definition(context, nullptr, nullptr), int32_t($2.num)); }
    | INDEX
        { $$.ptr = pa_column_index_setting(context, pa_column_definition(context, nullptr, nullptr),
                                           PA_INDEX_SETTING_INDEX); }
    | NO INDEX
        { $$.ptr = pa_column_index_setting(context, pa_column_definition(context, nullptr, nullptr),
                                           PA_INDEX_SETTING_NO_INDEX); }
    ;

/* ---- Indexes ----------------------------------------------------------- */

index_statement
    : CREATE virtual_opt unique_opt clustered_opt INDEX identifier ON object_name '(' index_key_spec ')'
      index_options_opt dbspace_opt olap_workload_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_INDEX,
              pa_create_index(context, int($3.num), $6.text, static_cast<pa_ObjectName *>($8.ptr),
                              static_cast<pa_IndexKeySpec *>($10.ptr), static_cast<pa_DbspaceName *>($13.ptr),
                              int32_t($12.num), int($2.num), int($4.num), int($14.num))); }
    | DROP INDEX index_reference
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_INDEX,
                                         pa_drop_index(context, static_cast<pa_IndexObject *>($3.ptr))); }
    | ALTER index_object RENAME as_or_to identifier
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_INDEX,
              pa_alter_index(context, PA_ALTER_INDEX_RENAME, static_cast<pa_IndexObject *>($2.ptr), $5.text, 0)); }
    | ALTER index_object clustering
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_INDEX,
              pa_alter_index(context, PA_ALTER_INDEX_CLUSTERED, static_cast<pa_IndexObject *>($2.ptr), nullptr,
                             int32_t($3.num))); }
    | ALTER index_object REBUILD
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_INDEX,
              pa_alter_index(context, PA_ALTER_INDEX_REBUILD, static_cast<pa_IndexObject *>($2.ptr), nullptr, 0)); }
    ;

/* ALTER INDEX's CLUSTERED setting (the clustered_opt values, written). */
clustering
    : CLUSTERED
        { $$.num = 1; }
    | NONCLUSTERED
        { $$.num = 0; }
    ;

virtual_opt
    : %empty
        { $$.num = 0; }
    | VIRTUAL
        { $$.num = 1; }
    ;

unique_opt
    : %empty
        { $$.num = 0; }
    | UNIQUE
        { $$.num = 1; }
    ;

as_or_to
    : AS
    | TO
    ;

index_key_spec
    : index_column_list trailing_comma_opt
        { $$.ptr = pa_index_key_spec(context, static_cast<pa_IndexColumn *>($1.ptr), nullptr); }
    | default_function_name '(' argument_list_opt ')' AS identifier
        { $$.ptr = pa_index_key_spec(context, pa_index_column(context, $6.text, 0),
                                     pa_function_call(context, $1.node, $3.list, nullptr, nullptr, 1, 1, 0)); }
    ;

/* An index by name, alone or behind its table (owner.table.index). */
index_reference
    : identifier
        { $$.ptr = pa_index_object(context, PA_INDEX_NAMED, nullptr, $1.text); }
    | identifier '.' identifier
        { $$.ptr = pa_index_object(context, PA_INDEX_NAMED, pa_object_name(context, nullptr, nullptr, nullptr, $1.text),
                                   $3.text); }
    | identifier '.' identifier '.' identifier
        { $$.ptr = pa_index_object(context, PA_INDEX_NAMED, pa_object_name(context, nullptr, nullptr, $1.text, $3.text),
                                   $5.text); }
    ;

index_object
    : INDEX identifier ON object_name
        { $$.ptr = pa_index_object(context, PA_INDEX_ON, static_cast<pa_ObjectName *>($4.ptr), $2.text); }
    | index_word_opt PRIMARY KEY ON object_name
        { $$.ptr = pa_index_object(context, PA_INDEX_PRIMARY_KEY, static_cast<pa_ObjectName *>($5.ptr), nullptr); }
    | index_word_opt FOREIGN KEY identifier ON object_name
        { $$.ptr = pa_index_object(context, PA_INDEX_FOREIGN_KEY, static_cast<pa_ObjectName *>($6.ptr), $4.text); }
    ;

index_word_opt
    : %empty
    | INDEX
    ;

/* ---- Domains ----------------------------------------------------------- */

domain_statement
    : CREATE datatype_word domain_marker domain_definition
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_DATATYPE,
                                         pa_domain_checks(context, static_cast<pa_ColumnDef *>($4.ptr))); }
    | DROP DATATYPE identifier
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_DATATYPE, $3.text); }
    | DROP DOMAIN identifier restrict_cascade_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_DATATYPE, $3.text); }
    | ALTER DOMAIN identifier RENAME identifier
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_DOMAIN_RENAME,
              pa_alter_table(context, pa_object_name(context, nullptr, nullptr, nullptr, $3.text),
                             pa_alter_action(context, PA_ALTER_RENAME, $5.text, nullptr), 1)); }
    ;

datatype_word
    : DATATYPE
    | DOMAIN
    ;

domain_marker
    : %empty
        { pa_mark_variables_scope(context); $$.ptr = nullptr; }
    ;

restrict_cascade_opt
    : %empty
    | RESTRICT
    | CASCADE
    ;

domain_definition
    : identifier as_opt data_type
        { $$.ptr = pa_column_definition(context, $1.text, static_cast<pa_DataType *>($3.ptr)); }
    | domain_definition DEFAULT default_value
        { pa_column_default(context, static_cast<pa_ColumnDef *>($1.ptr), $3.node);
          $$ = $1; }
    | domain_definition NOT NULL
        { pa_column_not_null(context, static_cast<pa_ColumnDef *>($1.ptr));
          $$ = $1; }
    | domain_definition NULL
        { pa_column_null(context, static_cast<pa_ColumnDef *>($1.ptr));
          $$ = $1; }
    | domain_definition CHECK '(' search_condition ')'
        { pa_ColumnDef *d = static_cast<pa_ColumnDef *>($1.ptr);
          d->checks = pa_check_item(context, d->checks, nullptr, $4.node, 0);
          $$ = $1; }
    ;


/* ---- Views ------------------------------------------------------------- */

view_statement
    : CREATE VIEW source_copy_start object_name view_columns_opt AS with_query order_by_clause for_xml_clause_opt
      with_check_option_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_VIEW,
              pa_create_view(context, static_cast<pa_ObjectName *>($4.ptr), $5.list,
                             pa_finish_query_expr(context, $7.node, static_cast<pa_OrderItem *>($8.ptr),
                                                  static_cast<pa_ForClause *>($9.ptr)),
                             $10.num != 0, false)); }
    | CREATE VIEW source_copy_start object_name HIDDEN string_constant
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_VIEW,
              pa_hidden_view(context, static_cast<pa_ObjectName *>($4.ptr), static_cast<pa_Constant *>($6.node)->text, false)); }
    | ALTER VIEW source_copy_start object_name view_columns_opt AS with_query order_by_clause for_xml_clause_opt
      with_check_option_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_VIEW,
              pa_create_view(context, static_cast<pa_ObjectName *>($4.ptr), $5.list,
                             pa_finish_query_expr(context, $7.node, static_cast<pa_OrderItem *>($8.ptr),
                                                  static_cast<pa_ForClause *>($9.ptr)),
                             $10.num != 0, false)); }
    | ALTER VIEW source_copy_start object_name HIDDEN string_constant
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_VIEW,
              pa_hidden_view(context, static_cast<pa_ObjectName *>($4.ptr), static_cast<pa_Constant *>($6.node)->text, false)); }
    | ALTER VIEW source_copy_start object_name view_alteration
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_VIEW,
              pa_alter_view(context, static_cast<pa_ObjectName *>($4.ptr), int($5.num), false)); }
    | ALTER MATERIALIZED VIEW source_copy_start object_name view_alteration
        { if ($6.num == 3) pa_syntax_error(context, nullptr);
          $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_VIEW,
              pa_alter_view(context, static_cast<pa_ObjectName *>($5.ptr), int($6.num), true)); }
    | ALTER VIEW source_copy_start object_name encryption_setting
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_TABLE,
              pa_alter_view_encrypted(context, static_cast<pa_ObjectName *>($4.ptr),
                                      pa_alter_action(context, int($5.num), nullptr, nullptr))); }
    | ALTER MATERIALIZED VIEW source_copy_start object_name encryption_setting
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_TABLE,
              pa_alter_view_encrypted(context, static_cast<pa_ObjectName *>($5.ptr),
                                      pa_alter_action(context, int($6.num), nullptr, nullptr))); }
    | CREATE MATERIALIZED VIEW source_copy_start_mv create_table_name view_columns_opt in_dbspace_opt AS with_query
      order_by_clause for_xml_clause_opt
        { pa_DbspaceName *d = static_cast<pa_DbspaceName *>($7.ptr);
          $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_VIEW,
              pa_materialized_view_options(context,
                  pa_create_view(context, static_cast<pa_ObjectName *>($5.ptr), $6.list,
                                 pa_finish_query_expr(context, $9.node, static_cast<pa_OrderItem *>($10.ptr),
                                                      static_cast<pa_ForClause *>($11.ptr)),
                                 false, false),
                  d != nullptr ? d->name : nullptr, 0, 0, -1, 1)); }
    | CREATE MATERIALIZED VIEW source_copy_start_mv create_table_name HIDDEN string_constant
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_VIEW,
              pa_hidden_view(context, static_cast<pa_ObjectName *>($5.ptr), static_cast<pa_Constant *>($7.node)->text, true)); }
    | REFRESH MATERIALIZED VIEW table_name refresh_isolation_opt force_build_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_REFRESH_MATERIALIZED_VIEW,
              pa_refresh_view(context, static_cast<pa_TableName *>($4.ptr), int($5.num), int($6.num))); }
    | DROP VIEW object_name
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_VIEW,
                                         pa_drop_object(context, static_cast<pa_ObjectName *>($3.ptr), 0)); }
    | DROP MATERIALIZED VIEW object_name
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_VIEW,
                                         pa_drop_object(context, static_cast<pa_ObjectName *>($4.ptr), 1)); }
    ;

source_copy_start
    : %empty
        { pa_source_copy_begin(&context->lexer, false); $$.ptr = nullptr; }
    ;

source_copy_start_mv
    : %empty
        { pa_source_copy_begin(&context->lexer, true); $$.ptr = nullptr; }
    ;

view_columns_opt
    : %empty
        { $$.list = nullptr; }
    | '(' ')'
        { $$.list = nullptr; }
    | '(' column_list trailing_comma_opt ')'
        { $$ = $2; }
    ;

with_check_option_opt
    : %empty
        { $$.num = 0; }
    | WITH CHECK OPTION
        { $$.num = 1; }
    ;

view_alteration
    : SET HIDDEN
        { $$.num = 10; }
    | ENABLE
        { $$.num = 8; }
    | DISABLE
        { $$.num = 9; }
    | RECOMPILE
        { $$.num = 3; }
    | ENABLE USE IN OPTIMIZATION
        { $$.num = 6; }
    | DISABLE USE IN OPTIMIZATION
        { $$.num = 7; }
    | ADD PCTFREE signed_pctfree
        { if ($3.num < 0) pa_syntax_error(context, nullptr);
          $$.num = 16 * $3.num + 4; }
    | DROP PCTFREE
        { $$.num = 5; }
    ;

signed_pctfree
    : unsigned_integer
    | '-' unsigned_integer
        { $$.num = -$2.num; }
    ;

encryption_setting
    : ENCRYPTED
        { $$.num = PA_ALTER_ENCRYPTED; }
    | NOT ENCRYPTED
        { $$.num = PA_ALTER_NOT_ENCRYPTED; }
    ;

refresh_isolation_opt
    : %empty
        { $$.num = -1; }
    | WITH ISOLATION LEVEL isolation_level
        { $$ = $4; }
    | WITH EXCLUSIVE MODE
        { $$.num = 7; }
    ;

force_build_opt
    : %empty
        { $$.num = 0; }
    | FORCE BUILD
        { $$.num = 1; }
    ;

isolation_level
    : READ UNCOMMITTED
        { $$.num = 0; }
    | READ COMMITTED
        { $$.num = 1; }
    | REPEATABLE READ
        { $$.num = 2; }
    | SERIALIZABLE
        { $$.num = 3; }
    | SNAPSHOT
        { $$.num = 4; }
    | STATEMENT SNAPSHOT
        { $$.num = 5; }
    | READONLY STATEMENT SNAPSHOT
        { $$.num = 6; }
    ;

/* ---- Dbspaces and statistics ------------------------------------------- */

dbspace_statement
    : CREATE DBSPACE dbspace_name AS string_constant
        { if (context->root != nullptr) context->root->flags2 |= PA_STMT_DBSPACE_RECORD;
          $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_DBSPACE,
              pa_dbspace_statement(context, static_cast<pa_DbspaceName *>($3.ptr), $5.node, PA_DBSPACE_CREATE, -1, 0)); }
    | ALTER DBSPACE dbspace_name RENAME string_constant
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_DBSPACE,
              pa_dbspace_statement(context, static_cast<pa_DbspaceName *>($3.ptr), $5.node, PA_DBSPACE_RENAME, -1, 0)); }
    | ALTER DBSPACE dbspace_name ADD unsigned_integer size_unit_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_DBSPACE,
              pa_dbspace_statement(context, static_cast<pa_DbspaceName *>($3.ptr), nullptr, PA_DBSPACE_ADD,
                                   int32_t($5.num), int($6.num))); }
    | ALTER DBSPACE TEMPORARY ADD unsigned_integer size_unit_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_DBSPACE,
              pa_dbspace_statement(context, pa_dbspace_name(context, nullptr, pa_constant_intern(context, E_IDENT, "temporary", 9, false)),
                                   nullptr, PA_DBSPACE_ADD, int32_t($5.num), int($6.num))); }
    | DROP DBSPACE dbspace_name
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_DBSPACE,
                                         pa_drop_dbspace(context, static_cast<pa_DbspaceName *>($3.ptr))); }
    ;

size_unit_opt
    : %empty
        { $$.num = 0; }
    | PAGES
        { $$.num = 1; }
    | BYTES
        { $$.num = 2; }
    | KB
        { $$.num = 3; }
    | MB
        { $$.num = 4; }
    | GB
        { $$.num = 5; }
    | TB
        { $$.num = 6; }
    ;

statistics_statement
    : CREATE STATISTICS on_word_opt object_name statistics_columns_opt statistics_count_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_STATISTICS,
              pa_create_statistics(context, static_cast<pa_ObjectName *>($4.ptr), $5.list, $6.node)); }
    | ALTER STATISTICS on_word_opt object_name statistics_columns_opt AUTO UPDATE enable_disable
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_STATISTICS,
              pa_alter_statistics(context, static_cast<pa_ObjectName *>($4.ptr), $5.list, int($8.num))); }
    | DROP STATISTICS on_word_opt object_name statistics_columns_opt density_only_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_STATISTICS,
              pa_drop_statistics(context, static_cast<pa_ObjectName *>($4.ptr), $5.list, int($6.num))); }
    ;

on_word_opt
    : %empty
    | ON
    ;

statistics_columns_opt
    : %empty
        { $$.list = nullptr; }
    | '(' column_list ')'
        { $$ = $2; }
    ;

statistics_count_opt
    : %empty
        { $$.node = nullptr; }
    | WITH INTEGER_LITERAL VALUES
        { $$.node = pa_integer_literal(context, static_cast<const uint8_t *>($2.ptr)); }
    ;

enable_disable
    : ENABLE
        { $$.num = 1; }
    | DISABLE
        { $$.num = 0; }
    ;

density_only_opt
    : %empty
        { $$.num = 0; }
    | DENSITY ONLY
        { $$.num = 1; }
    ;

/* ---- COMMENT, LOCK, schemas -------------------------------------------- */

comment_statement
    : COMMENT ON comment_target IS comment_text
        { pa_CommentOn *c = static_cast<pa_CommentOn *>($3.ptr);
          $$.ptr = pa_set_statement_kind(context, PA_KIND_COMMENT,
                                         pa_comment_on(context, c->kind, c->object, $5.text, 0)); }
    | COMMENT TO PRESERVE FORMAT ON preserved_format_target IS comment_text
        { pa_CommentOn *c = static_cast<pa_CommentOn *>($6.ptr);
          $$.ptr = pa_set_statement_kind(context, PA_KIND_COMMENT,
                                         pa_comment_on(context, c->kind, c->object, $8.text, 1)); }
    ;

/* The targets are built as a comment record without text; the statement
 * makes the real one. */
comment_target
    : TABLE object_name
        { $$.ptr = pa_comment_on(context, 1, $2.ptr, nullptr, 0); }
    | COLUMN qualified_column_name
        { $$.ptr = pa_comment_on(context, 2, $2.ptr, nullptr, 0); }
    | USER user_name
        { $$.ptr = pa_comment_on(context, 3, $2.text, nullptr, 0); }
    | INDEX index_reference
        { $$.ptr = pa_comment_on(context, 6, $2.ptr, nullptr, 0); }
    | PRIMARY KEY ON object_name
        { $$.ptr = pa_comment_on(context, 7, $4.ptr, nullptr, 0); }
    | FOREIGN KEY foreign_key_name
        { $$.ptr = pa_comment_on(context, 8, $3.ptr, nullptr, 0); }
    | PUBLICATION object_name
        { $$.ptr = pa_comment_on(context, 11, $2.ptr, nullptr, 0); }
    | REMOTE TYPE identifier
        { $$.ptr = pa_comment_on(context, 12, $3.text, nullptr, 0); }
    | REMOTE MESSAGE TYPE identifier
        { $$.ptr = pa_comment_on(context, 12, $4.text, nullptr, 0); }
    | LOGIN user_name
        { $$.ptr = pa_comment_on(context, 13, $2.text, nullptr, 0); }
    | INTEGRATED integrated_marker LOGIN user_name
        { $$.ptr = pa_comment_on(context, 13, $4.text, nullptr, 0); }
    | KERBEROS LOGIN user_name
        { $$.ptr = pa_comment_on(context, 14, $3.text, nullptr, 0); }
    | JAVA CLASS string_constant
        { $$.ptr = pa_comment_on(context, 15, $3.node, nullptr, 0); }
    | JAVA JAR string_constant
        { $$.ptr = pa_comment_on(context, 16, $3.node, nullptr, 0); }
    | web_opt SERVICE identifier
        { $$.ptr = pa_comment_on(context, 18, $3.text, nullptr, 0); }
    | JOIN INDEX object_name
        { $$.ptr = pa_comment_on(context, 19, $3.ptr, nullptr, 0); }
    | MATERIALIZED VIEW object_name
        { $$.ptr = pa_comment_on(context, 5, $3.ptr, nullptr, 0); }
    | preserved_comment_target
    ;

/* The objects whose source text keeps its format. */
preserved_comment_target
    : VIEW object_name
        { $$.ptr = pa_comment_on(context, 4, $2.ptr, nullptr, 0); }
    | PROCEDURE object_name
        { $$.ptr = pa_comment_on(context, 9, $2.ptr, nullptr, 0); }
    | TRIGGER trigger_object_name
        { $$.ptr = pa_comment_on(context, 10, $2.ptr, nullptr, 0); }
    | EVENT identifier
        { $$.ptr = pa_comment_on(context, 17, $2.text, nullptr, 0); }
    ;

/* Only with TO PRESERVE FORMAT: a materialized view counts as a view. */
preserved_format_target
    : preserved_comment_target
    | MATERIALIZED VIEW object_name
        { $$.ptr = pa_comment_on(context, 4, $3.ptr, nullptr, 0); }
    ;

integrated_marker
    : %empty
        { pa_allow_backslash_names(context); $$.ptr = nullptr; }
    ;

web_opt
    : %empty
    | WEB
    ;

trigger_object_name
    : identifier '.' identifier
        { $$.ptr = pa_foreign_key_name(context, pa_object_name(context, nullptr, nullptr, nullptr, $1.text), $3.text); }
    | identifier '.' identifier '.' identifier
        { $$.ptr = pa_foreign_key_name(context, pa_object_name(context, nullptr, nullptr, $1.text, $3.text), $5.text); }
    ;

foreign_key_name
    : identifier '.' identifier
        { $$.ptr = pa_foreign_key_name(context, pa_object_name(context, nullptr, nullptr, nullptr, $1.text), $3.text); }
    | identifier '.' identifier '.' identifier
        { $$.ptr = pa_foreign_key_name(context, pa_object_name(context, nullptr, nullptr, $1.text, $3.text), $5.text); }
    ;

comment_text
    : STRING_LITERAL
    | BRACE_STRING_LITERAL
    | identifier
    | NULL
        { $$.text = nullptr; }
    ;

lock_object_kind
    : TABLE
        { $$.num = PA_LOCK_TABLE; }
    | DBSPACE
        { $$.num = PA_LOCK_DBSPACE; }
    ;

with_hold_opt
    : %empty
        { $$.num = 1; }
    | WITH HOLD
        { $$.num = 0; }
    ;

lock_mode
    : SHARE
        { $$.num = PA_LOCK_SHARE; }
    | EXCLUSIVE
        { $$.num = PA_LOCK_EXCLUSIVE; }
    ;

schema_element_list
    : schema_element
        { $$.list = pa_list_append(context, nullptr, $1.stmt); }
    | schema_element_list schema_element
        { $$.list = pa_list_extend(context, $1.list, $2.stmt); }
    ;

schema_element
    : CREATE TABLE create_table_name '(' table_element_list trailing_comma_opt ')' dbspace_opt
        { $$.stmt = pa_schema_element(context, PA_KIND_CREATE_TABLE,
              pa_create_table(context, static_cast<pa_TableDef *>($5.ptr), static_cast<pa_ObjectName *>($3.ptr),
                              static_cast<pa_DbspaceName *>($8.ptr), 0, 0, 0, nullptr, 0, 0)); }
    | CREATE VIEW source_copy_start object_name view_columns_opt AS with_query order_by_clause for_xml_clause_opt
      with_check_option_opt
        { $$.stmt = pa_schema_element(context, PA_KIND_CREATE_VIEW,
              pa_create_view(context, static_cast<pa_ObjectName *>($4.ptr), $5.list,
                             pa_finish_query_expr(context, $7.node, static_cast<pa_OrderItem *>($8.ptr),
                                                  static_cast<pa_ForClause *>($9.ptr)),
                             $10.num != 0, false)); }
    | GRANT privilege_list ON object_name TO user_list grant_option_opt
        { $$.stmt = pa_schema_element(context, PA_KIND_GRANT,
              pa_grant_privileges(context, PA_GRANT_TABLE, static_cast<pa_ObjectName *>($4.ptr), $2.list, $6.list,
                                  int($7.num), nullptr)); }
    ;

/* ---- GRANT and REVOKE ----------------------------------------------------- */

grant_statement
    : GRANT privilege_list ON object_name TO user_list grant_option_opt grantor_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_GRANT,
              pa_grant_privileges(context, PA_GRANT_TABLE, static_cast<pa_ObjectName *>($4.ptr), $2.list, $6.list,
                                  int($7.num), $8.text)); }
    | GRANT EXECUTE ON object_name TO user_list
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_GRANT,
              pa_grant_privileges(context, PA_GRANT_EXECUTE, static_cast<pa_ObjectName *>($4.ptr), nullptr, $6.list,
                                  0, nullptr)); }
    | GRANT authority_list trailing_comma_opt in_group_opt TO user_list at_number_opt identified_by_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_GRANT,
              pa_grant_authority(context, PA_GRANT_AUTHORITY, $4.list, $2.list, static_cast<pa_Authority *>($8.ptr),
                                 $6.list, 0, int32_t($7.num))); }
    | GRANT login_list trailing_comma_opt TO user_list as_user_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_GRANT,
              pa_grant_authority(context, PA_GRANT_LOGIN, nullptr, $2.list,
                                 $6.list != nullptr ? pa_authority(context, 0, $6.list) : nullptr, $5.list, 0, 0)); }
    | GRANT remote_permission TO user_list TYPE type_list ADDRESS address_list send_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_GRANT,
              pa_grant_remote(context, int($2.num), $4.list, $6.list, $8.list,
                              $9.ptr != nullptr ? int(static_cast<pa_Privilege *>($9.ptr)->bits) : 0,
                              $9.ptr != nullptr ? static_cast<pa_Node *>(static_cast<void *>(
                                                      static_cast<pa_Privilege *>($9.ptr)->columns))
                                                : nullptr)); }
    | REVOKE authority_list trailing_comma_opt in_group_opt FROM user_list
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_REVOKE,
                                         pa_revoke(context, PA_GRANT_AUTHORITY, $4.list, $2.list, $6.list)); }
    | REVOKE login_list trailing_comma_opt FROM user_list
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_REVOKE,
                                         pa_revoke(context, PA_GRANT_LOGIN, nullptr, $2.list, $5.list)); }
    | REVOKE privilege_list ON object_name FROM user_list
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_REVOKE,
                                         pa_revoke(context, PA_GRANT_TABLE, $4.ptr, $2.list, $6.list)); }
    | REVOKE remote_permission FROM user_list
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_REVOKE,
                                         pa_revoke(context, int($2.num), nullptr, nullptr, $4.list)); }
    | REVOKE EXECUTE ON object_name FROM user_list
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_REVOKE,
                                         pa_revoke(context, PA_GRANT_EXECUTE, $4.ptr, nullptr, $6.list)); }
    ;

/* Built at the head, so in reverse order. */
login_list
    : login_kind
        { $$.list = pa_list_push(context, nullptr, $1.ptr); }
    | login_list ',' login_kind
        { $$.list = pa_list_push(context, $1.list, $3.ptr); }
    ;

/* Backslashes are allowed in the quoted user names after INTEGRATED LOGIN. */
login_kind
    : INTEGRATED LOGIN
        { pa_allow_backslash_names(context); $$.ptr = pa_privilege(context, PA_LOGIN_INTEGRATED, nullptr); }
    | KERBEROS LOGIN
        { $$.ptr = pa_privilege(context, PA_LOGIN_KERBEROS, nullptr); }
    ;

as_user_opt
    : %empty
        { $$.list = nullptr; }
    | AS USER user_list
        { $$ = $3; }
    ;

remote_permission
    : REMOTE
        { $$.num = PA_GRANT_REMOTE; }
    | SUBSCRIBE
        { $$.num = PA_GRANT_REMOTE; }
    | CONSOLIDATE
        { $$.num = PA_GRANT_CONSOLIDATE; }
    ;

type_list
    : identifier
        { $$.list = pa_list_append_line(context, nullptr, $1.text); }
    | type_list ',' identifier
        { $$.list = pa_list_extend_line(context, $1.list, $3.text); }
    ;

address_list
    : string_constant
        { $$.list = pa_list_append_line(context, nullptr, $1.node); }
    | address_list ',' string_constant
        { $$.list = pa_list_extend_line(context, $1.list, $3.node); }
    ;

/* The send mode and text as one pair (a privilege record: mode, text). */
send_opt
    : %empty
        { $$.ptr = nullptr; }
    | SEND AT string_constant
        { $$.ptr = pa_privilege(context, 1, reinterpret_cast<pa_List *>($3.node)); }
    | SEND EVERY string_constant
        { $$.ptr = pa_privilege(context, 0, reinterpret_cast<pa_List *>($3.node)); }
    ;

privilege_list
    : ALL privileges_opt
        { $$.list = pa_list_append_line(context, nullptr, pa_privilege(context, 63, nullptr)); }
    | privilege_items trailing_comma_opt
    ;

privileges_opt
    : %empty
    | PRIVILEGES
    ;

privilege_items
    : privilege
        { $$.list = pa_list_append_line(context, nullptr, $1.ptr); }
    | privilege_items ',' privilege
        { $$.list = pa_list_extend_line(context, $1.list, $3.ptr); }
    ;

privilege
    : ALTER
        { $$.ptr = pa_privilege(context, 32, nullptr); }
    | DELETE
        { $$.ptr = pa_privilege(context, 4, nullptr); }
    | INSERT
        { $$.ptr = pa_privilege(context, 2, nullptr); }
    | INDEX privilege_columns_opt
        { $$.ptr = pa_privilege(context, 16, $2.list); }
    | INDEX_LPAREN column_list ')'
        { $$.ptr = pa_privilege(context, 16, $2.list); }
    | REFERENCES privilege_columns_opt
        { $$.ptr = pa_privilege(context, 16, $2.list); }
    | SELECT privilege_columns_opt
        { $$.ptr = pa_privilege(context, 1, $2.list); }
    | UPDATE privilege_columns_opt
        { $$.ptr = pa_privilege(context, 8, $2.list); }
    ;

privilege_columns_opt
    : %empty
        { $$.list = nullptr; }
    | '(' column_list ')'
        { $$ = $2; }
    ;

grant_option_opt
    : %empty
        { $$.num = 0; }
    | WITH GRANT OPTION
        { $$.num = 1; }
    ;

grantor_opt
    : %empty
        { $$.text = nullptr; }
    | FROM user_name
        { $$ = $2; }
    ;

/* Built at the head, so in reverse order. */
authority_list
    : authority
        { $$.list = pa_list_push(context, nullptr, $1.ptr); }
    | authority_list ',' authority
        { $$.list = pa_list_push(context, $1.list, $3.ptr); }
    ;

authority
    : CONNECT
        { $$.ptr = pa_privilege(context, 2, nullptr); }
    | DBA
        { $$.ptr = pa_privilege(context, 1, nullptr); }
    | RESOURCE
        { $$.ptr = pa_privilege(context, 4, nullptr); }
    | ALL
        { $$.ptr = pa_privilege(context, 4, nullptr); }
    | SCHEDULE
        { $$.ptr = pa_privilege(context, 8, nullptr); }
    | GROUP
        { $$.ptr = pa_privilege(context, 16, nullptr); }
    | MEMBERSHIP
        { $$.ptr = pa_privilege(context, 32, nullptr); }
    | PUBLISH
        { $$.ptr = pa_privilege(context, 64, nullptr); }
    | REMOTE DBA
        { $$.ptr = pa_privilege(context, 128, nullptr); }
    | BACKUP
        { $$.ptr = pa_privilege(context, 256, nullptr); }
    | VALIDATE
        { $$.ptr = pa_privilege(context, 512, nullptr); }
    ;

in_group_opt
    : %empty
        { $$.list = nullptr; }
    | IN GROUP group_list trailing_comma_opt
        { $$.list = pa_list_reverse($3.list); }
    ;

group_list
    : identifier
        { $$.list = pa_list_push(context, nullptr, $1.text); }
    | group_list ',' identifier
        { $$.list = pa_list_push(context, $1.list, $3.text); }
    ;

user_list
    : user_list_items
        { $$.list = pa_list_reverse($1.list); }
    ;

user_list_items
    : user_name
        { $$.list = pa_list_push(context, nullptr, $1.text); }
    | user_list_items ',' user_name
        { $$.list = pa_list_push(context, $1.list, $3.text); }
    ;

at_number_opt
    : %empty
        { $$.num = -1; }
    | AT unsigned_integer
        { $$ = $2; }
    ;

/* From IDENTIFIED on the tokens may be passwords: an error names the
 * clause, never a token's text. */
identified_by_opt
    : %empty
        { $$.ptr = nullptr; }
    | IDENTIFIED secret_marker BY password_list trailing_comma_opt
        { $$.ptr = pa_authority(context, 0, $4.list); }
    | IDENTIFIED secret_marker BY ENCRYPTED encrypted_password_list trailing_comma_opt
        { $$.ptr = pa_authority(context, 1, $5.list); }
    ;

secret_marker
    : %empty
        { context->flags |= PA_CONTEXT_SECRET_TEXT; $$.ptr = nullptr; }
    ;

password_list
    : password
        { $$.list = pa_list_append_line(context, nullptr, $1.node); }
    | password_list ',' password
        { $$.list = pa_list_extend_line(context, $1.list, $3.node); }
    ;

/* A stored password (a hash) is also written as a binary literal, as the
 * unparser prints it. */
encrypted_password_list
    : encrypted_password
        { $$.list = pa_list_append_line(context, nullptr, $1.node); }
    | encrypted_password_list ',' encrypted_password
        { $$.list = pa_list_extend_line(context, $1.list, $3.node); }
    ;

encrypted_password
    : password
    | BINARY_LITERAL
        { const pa_Constant *b = pa_constant_of_text($1.text);
          $$.node = pa_symbol_of(pa_constant_intern(context, E_STRING, b->text, b->text_len, false)); }
    /* A hash of at most four bytes reads as a hexadecimal integer. */
    | HEX_INTEGER_LITERAL
        { const pa_Constant *b = pa_constant_of_text($1.text);
          $$.node = pa_symbol_of(pa_constant_intern(context, E_STRING, b->text, b->text_len, false)); }
    ;

password
    : identifier
        { $$.node = pa_symbol_of(pa_constant_intern(context, E_STRING, $1.text, strlen($1.text), false)); }
    | EMPTY_QUOTED_IDENTIFIER
        { $$.node = pa_symbol_of(pa_constant_intern(context, E_STRING, "", 0, false)); }
    | string_constant
    ;

/* ---- Data movement ------------------------------------------------------ */

data_movement_statement
    : TRUNCATE TABLE table_name
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_TRUNCATE_TABLE,
                                         pa_truncate(context, static_cast<pa_TableName *>($3.ptr))); }
    | READTEXT qualified_column_name text_argument text_argument text_argument holdlock_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_READTEXT,
              pa_readtext(context, static_cast<pa_QualifiedColumn *>($2.ptr), $3.node, $4.node, $5.node,
                          int($6.num))); }
    | WRITETEXT qualified_column_name text_argument with_log_opt expression
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_WRITETEXT,
              pa_writetext(context, static_cast<pa_QualifiedColumn *>($2.ptr), $3.node, int($4.num), $5.node,
                           nullptr, 0)); }
    | WRITETEXT BULK qualified_column_name text_argument with_log_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_WRITETEXT,
              pa_writetext(context, static_cast<pa_QualifiedColumn *>($3.ptr), $4.node, int($5.num), nullptr,
                           nullptr, 1)); }
    | WRITETEXT BULK qualified_column_name text_argument TIMESTAMP EQ BINARY_LITERAL with_log_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_WRITETEXT,
              pa_writetext(context, static_cast<pa_QualifiedColumn *>($3.ptr), $4.node, int($8.num), nullptr,
                           pa_symbol_of($7.text), 1)); }
    ;

/* LOAD and UNLOAD begin with non-reserved words, so the second dialect's
 * bodies, whose statements follow each other without separator, do not
 * take them. */
load_unload_statement
    : LOAD into_keyword_opt TABLE table_name load_columns_opt FROM file_list load_options_opt load_statistics_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_LOAD_TABLE,
              pa_load_table(context, static_cast<pa_TableName *>($4.ptr), $7.list, static_cast<pa_LoadOption *>($8.ptr),
                            $5.list, static_cast<pa_StatisticsOption *>($9.ptr))); }
    | UNLOAD from_keyword_opt TABLE table_name TO string_or_variable unload_options_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_UNLOAD_TABLE,
              pa_unload_table(context, static_cast<pa_TableName *>($4.ptr), $6.node,
                              static_cast<pa_LoadOption *>($7.ptr), 0)); }
    | UNLOAD from_keyword_opt MATERIALIZED VIEW table_name TO string_or_variable unload_options_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_UNLOAD_TABLE,
              pa_unload_table(context, static_cast<pa_TableName *>($5.ptr), $7.node,
                              static_cast<pa_LoadOption *>($8.ptr), 1)); }
    | UNLOAD with_query order_by_clause TO string_or_variable unload_options_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_UNLOAD_QUERY,
              pa_unload_select(context, pa_finish_query_expr(context, $2.node, static_cast<pa_OrderItem *>($3.ptr),
                                                             nullptr),
                               $5.node, static_cast<pa_LoadOption *>($6.ptr))); }
    | LOAD STATISTICS qualified_column_name unsigned_integer ',' signed_integer ',' unsigned_integer ','
      unsigned_integer ',' BINARY_LITERAL ',' BINARY_LITERAL
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_LOAD_STATISTICS,
              pa_load_statistics(context, static_cast<pa_QualifiedColumn *>($3.ptr), int32_t($4.num),
                                 int32_t($6.num), int32_t($8.num), int32_t($10.num), pa_symbol_of($12.text),
                                 pa_symbol_of($14.text))); }
    ;

signed_integer
    : unsigned_integer
    | '-' unsigned_integer
        { $$.num = -$2.num; }
    ;

string_or_variable
    : string_constant
    | identifier
        { $$.node = pa_name(context, nullptr, nullptr, $1.text); }
    ;

file_list
    : string_or_variable
        { $$.list = pa_list_append(context, nullptr, $1.node); }
    | file_list ',' string_or_variable
        { $$.list = pa_list_extend(context, $1.list, $3.node); }
    ;

load_columns_opt
    : %empty
        { $$.list = nullptr; }
    | '(' load_column_list ')'
        { $$ = $2; }
    ;

load_column_list
    : load_column
        { $$.list = pa_list_append(context, nullptr, $1.ptr); }
    | load_column_list ',' load_column
        { $$.list = pa_list_extend(context, $1.list, $3.ptr); }
    ;

load_column
    : identifier load_column_format_opt load_nulls_opt
        { $$.ptr = pa_load_column(context, $1.text, static_cast<pa_LoadFormat *>($2.ptr),
                                  static_cast<pa_LoadColumn *>($3.ptr), nullptr); }
    | FILLER '(' ')'
        { $$.ptr = pa_load_column(context, nullptr, nullptr, nullptr, pa_load_filler(context, 0, 0, nullptr)); }
    | FILLER '(' unsigned_integer ')'
        { $$.ptr = pa_load_column(context, nullptr, nullptr, nullptr, pa_load_filler(context, 1, int32_t($3.num), nullptr)); }
    | FILLER '(' PREFIX unsigned_integer ')'
        { $$.ptr = pa_load_column(context, nullptr, nullptr, nullptr, pa_load_filler(context, 2, int32_t($4.num), nullptr)); }
    | FILLER '(' string_constant ')'
        { $$.ptr = pa_load_column(context, nullptr, nullptr, nullptr, pa_load_filler(context, 3, 0, $3.node)); }
    ;

load_column_format_opt
    : %empty
        { $$.ptr = nullptr; }
    | BINARY
        { $$.ptr = pa_load_format(context, 0, 0, nullptr); }
    | BINARY WITH NULL BYTE
        { $$.ptr = pa_load_format(context, 0, 1, nullptr); }
    | ASCII '(' unsigned_integer ')'
        { $$.ptr = pa_load_format(context, 1, int32_t($3.num), nullptr); }
    | PREFIX unsigned_integer
        { $$.ptr = pa_load_format(context, 2, int32_t($2.num), nullptr); }
    | string_constant
        { $$.ptr = pa_load_format(context, 3, 0, $1.node); }
    | DATE '(' string_constant ')'
        { $$.ptr = pa_load_format(context, 4, 0, $3.node); }
    | DATETIME '(' string_constant ')'
        { $$.ptr = pa_load_format(context, 5, 0, $3.node); }
    ;

load_nulls_opt
    : %empty
        { $$.ptr = nullptr; }
    | NULL '(' null_spec_list ')'
        { $$ = $3; }
    ;

null_spec_list
    : null_spec
    | null_spec_list ',' null_spec
        { pa_LoadColumn *item = static_cast<pa_LoadColumn *>($3.ptr);
          pa_LoadColumn *all = static_cast<pa_LoadColumn *>($1.ptr);
          all->flags |= item->flags;
          for (pa_List *l = item->null_values; l != nullptr; l = l->next)
              all->null_values = pa_list_append(context, all->null_values, l->item);
          $$ = $1; }
    ;

null_spec
    : BLANKS
        { $$.ptr = pa_load_null_item(context, nullptr, PA_NULL_BLANKS, nullptr); }
    | ZEROS
        { $$.ptr = pa_load_null_item(context, nullptr, PA_NULL_ZEROS, nullptr); }
    | STRING_LITERAL
        { $$.ptr = pa_load_null_item(context, nullptr, 0, pa_symbol_of($1.text)); }
    ;

load_statistics_opt
    : %empty
        { $$.ptr = nullptr; }
    | STATISTICS ON
        { $$.ptr = pa_load_statistics_option(context, 1, nullptr); }
    | STATISTICS ON ALL COLUMNS
        { $$.ptr = pa_load_statistics_option(context, 1, nullptr); }
    | STATISTICS OFF
        { $$.ptr = pa_load_statistics_option(context, 2, nullptr); }
    | STATISTICS ON KEY COLUMNS
        { $$.ptr = pa_load_statistics_option(context, 3, nullptr); }
    | STATISTICS ON '(' column_list trailing_comma_opt ')'
        { $$.ptr = pa_load_statistics_option(context, 4, $4.list); }
    ;

load_options_opt
    : %empty
        { $$.ptr = nullptr; }
    | load_options_opt load_option
        { $$.ptr = pa_list_concat(context, static_cast<pa_LoadOption *>($1.ptr), static_cast<pa_LoadOption *>($2.ptr)); }
    ;

unload_options_opt
    : %empty
        { $$.ptr = nullptr; }
    | unload_options_opt unload_option
        { $$.ptr = pa_list_concat(context, static_cast<pa_LoadOption *>($1.ptr), static_cast<pa_LoadOption *>($2.ptr)); }
    ;

/* The forms LOAD and UNLOAD share. */
data_option
    : QUOTES on_off
        { $$.ptr = pa_load_option_flag(context, PA_LOAD_QUOTES, int($2.num)); }
    | ESCAPES on_off
        { $$.ptr = pa_load_option_flag(context, PA_LOAD_ESCAPES, int($2.num)); }
    | FORMAT ASCII
        { $$.ptr = pa_load_option_value(context, PA_LOAD_FORMAT, 0); }
    | FORMAT BINARY
        { $$.ptr = pa_load_option_value(context, PA_LOAD_FORMAT, 1); }
    | FORMAT BCP
        { $$.ptr = pa_load_option_value(context, PA_LOAD_FORMAT, 2); }
    | FORMAT string_constant
        { $$.ptr = pa_load_format_option(context, $2.node); }
    | DELIMITED BY string_constant
        { $$.ptr = pa_load_option_text(context, PA_LOAD_DELIMITED_BY, $3.node); }
    | ORDER on_off
        { $$.ptr = pa_load_option_flag(context, PA_LOAD_ORDER, int($2.num)); }
    | ESCAPE CHAR string_constant
        { $$.ptr = pa_load_option_text(context, PA_LOAD_ESCAPE_CHAR, $3.node); }
    | HEXADECIMAL on_off
        { $$.ptr = pa_load_option_flag(context, PA_LOAD_HEXADECIMAL, int($2.num)); }
    | QUOTE string_constant
        { $$.ptr = pa_load_option_text(context, PA_LOAD_QUOTE, $2.node); }
    | ROW DELIMITED BY string_constant
        { $$.ptr = pa_load_option_text(context, PA_LOAD_ROW_DELIMITED_BY, $4.node); }
    | ENCODING string_constant
        { $$.ptr = pa_load_option_text(context, PA_LOAD_ENCODING, $2.node); }
    ;

load_option
    : data_option
    | STRIP OFF
        { $$.ptr = pa_load_option_value(context, PA_LOAD_STRIP, 0); }
    | STRIP RTRIM
        { $$.ptr = pa_load_option_value(context, PA_LOAD_STRIP, 1); }
    | STRIP ON
        { $$.ptr = pa_load_option_value(context, PA_LOAD_STRIP, 1); }
    | STRIP LTRIM
        { $$.ptr = pa_load_option_value(context, PA_LOAD_STRIP, 2); }
    | STRIP BOTH
        { $$.ptr = pa_load_option_value(context, PA_LOAD_STRIP, 3); }
    | WITH CHECKPOINT on_off
        { $$.ptr = pa_load_option_flag(context, PA_LOAD_WITH_CHECKPOINT, int($3.num)); }
    | CHECK CONSTRAINTS on_off
        { $$.ptr = pa_load_option_flag(context, PA_LOAD_CHECK_CONSTRAINTS, int($3.num)); }
    | DEFAULTS on_off
        { $$.ptr = pa_load_option_flag(context, PA_LOAD_DEFAULTS, int($2.num)); }
    | SKIP unsigned_integer
        { $$.ptr = pa_load_option_value(context, PA_LOAD_SKIP, $2.num); }
    | PCTFREE unsigned_integer
        { $$.ptr = pa_load_option_value(context, PA_LOAD_PCTFREE, $2.num); }
    | COMPUTES on_off
        { $$.ptr = pa_load_option_flag(context, PA_LOAD_COMPUTES, int($2.num)); }
    | COMMENTS INTRODUCED BY string_constant
        { $$.ptr = pa_load_option_text(context, PA_LOAD_COMMENTS_INTRODUCED_BY, $4.node); }
    ;

unload_option
    : data_option
    | APPEND on_off
        { $$.ptr = pa_load_option_flag(context, PA_LOAD_APPEND, int($2.num)); }
    ;

on_off
    : ON
        { $$.num = 1; }
    | OFF
        { $$.num = 0; }
    ;

/* A name, a number, string or hexadecimal literal, or a host parameter. */
text_argument
    : column_ref_name
    | INTEGER_LITERAL
        { $$.node = pa_integer_literal(context, static_cast<const uint8_t *>($1.ptr)); }
    | DECIMAL_LITERAL
        { $$.node = pa_numeric_literal(context, static_cast<const uint8_t *>($1.ptr)); }
    | STRING_LITERAL
        { $$.node = pa_symbol_of($1.text); }
    | BINARY_LITERAL
        { $$.node = pa_symbol_of($1.text); }
    | HEX_INTEGER_LITERAL
        { $$.node = pa_symbol_of($1.text); }
    | PARAMETER_MARKER
        { $$.node = pa_host_variable(context, nullptr); }
    | HOST_VARIABLE
        { $$.node = pa_host_variable_ref(context, $1.text); }
    ;

/* owner.table.column with absent parts 0; a fourth part in front is dropped. */
column_ref_name
    : identifier
        { $$.node = pa_name(context, nullptr, nullptr, $1.text); }
    | identifier '.' identifier
        { $$.node = pa_name(context, nullptr, $1.text, $3.text); }
    | identifier '.' identifier '.' identifier
        { $$.node = pa_name(context, $1.text, $3.text, $5.text); }
    | identifier '.' identifier '.' identifier '.' identifier
        { $$.node = pa_name(context, $3.text, $5.text, $7.text); }
    | identifier '.' '.' identifier '.' identifier
        { $$.node = pa_name(context, nullptr, $4.text, $6.text); }
    ;

holdlock_opt
    : %empty
        { $$.num = 0; }
    | HOLDLOCK
        { $$.num = 1; }
    ;

with_log_opt
    : %empty
        { $$.num = 0; }
    | WITH LOG
        { $$.num = 1; }
    ;

/* ---- Procedures, functions, triggers and their bodies ------------------- */

/* Statements of the server's own dialect that may stand at the statement
 * level and in its procedure bodies. */
server_statement
    : CREATE routine_definition
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_PROCEDURE,
              pa_temporary_procedure(context, static_cast<pa_RoutineDefinition *>($2.ptr), false)); }
    | CREATE TEMPORARY routine_definition
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_PROCEDURE,
              pa_temporary_procedure(context, static_cast<pa_RoutineDefinition *>($3.ptr), true)); }
    | ALTER routine_definition
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_PROCEDURE, $2.ptr); }
    | ALTER PROCEDURE procedure_marker object_name routine_alteration
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_PROCEDURE,
              pa_alter_routine(context, static_cast<pa_ObjectName *>($4.ptr), int($5.num))); }
    | ALTER FUNCTION procedure_marker object_name routine_alteration
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_PROCEDURE,
              pa_alter_routine(context, static_cast<pa_ObjectName *>($4.ptr), int($5.num))); }
    | CREATE trigger_definition
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_TRIGGER, $2.ptr); }
    | ALTER trigger_definition
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_TRIGGER, $2.ptr); }
    | ALTER trigger_head ON object_name SET HIDDEN
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_TRIGGER,
              pa_alter_trigger_hidden(context, static_cast<pa_ObjectName *>($2.ptr),
                                      static_cast<pa_ObjectName *>($4.ptr))); }
    | call_statement
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CALL, $1.ptr); }
    | CREATE VARIABLE identifier data_type
        { pa_mark_native_dialect(context);
          $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_VARIABLE,
              pa_variable_declaration(context, $3.text, static_cast<pa_DataType *>($4.ptr))); }
    | DROP VARIABLE identifier
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_VARIABLE, $3.text); }
    | administration_statement
    ;

routine_alteration
    : REPLICATE ON
        { $$.num = PA_ROUTINE_REPLICATE; }
    | REPLICATE OFF
        { $$.num = 0; }
    | SET HIDDEN
        { $$.num = PA_ROUTINE_ALTER_HIDDEN_ARG; }
    ;

procedure_marker
    : %empty
        { pa_mark_routine(context); $$.ptr = nullptr; }
    ;

routine_definition
    : PROCEDURE procedure_marker object_name '(' parameters_opt ')' no_result_set_opt result_columns_opt
      dynamic_result_sets_opt routine_attributes routine_body
        { $$.ptr = pa_routine_definition(context, static_cast<pa_ObjectName *>($3.ptr),
              static_cast<pa_Parameter *>($5.ptr), static_cast<pa_Parameter *>($8.ptr), $9.node, $11.stmt,
              int($10.num), nullptr, $7.num != 0); }
    | FUNCTION procedure_marker object_name '(' parameters_opt ')' result_columns_opt dynamic_result_sets_opt
      RETURNS data_type routine_attributes routine_body
        { $$.ptr = pa_routine_definition(context, static_cast<pa_ObjectName *>($3.ptr),
              static_cast<pa_Parameter *>($5.ptr), static_cast<pa_Parameter *>($7.ptr), $8.node, $12.stmt,
              int($11.num), static_cast<pa_DataType *>($10.ptr), false); }
    | PROCEDURE procedure_marker object_name parameters_opt recompile_opt AS dialect2_statement_list
        { pa_mark_dialect2(context, nullptr);
          pa_reset_param_modes(static_cast<pa_Parameter *>($4.ptr));
          $$.ptr = pa_routine_definition(context, static_cast<pa_ObjectName *>($3.ptr),
              static_cast<pa_Parameter *>($4.ptr), nullptr, nullptr, $7.stmt, PA_ROUTINE_ON_EXCEPTION_RESUME,
              nullptr, false); }
    | PROCEDURE procedure_marker object_name '(' parameters_opt ')' NO RESULT SET recompile_opt AS
      dialect2_statement_list
        { pa_mark_dialect2(context, nullptr);
          pa_reset_param_modes(static_cast<pa_Parameter *>($5.ptr));
          $$.ptr = pa_routine_definition(context, static_cast<pa_ObjectName *>($3.ptr),
              static_cast<pa_Parameter *>($5.ptr), nullptr, nullptr, $12.stmt, PA_ROUTINE_ON_EXCEPTION_RESUME,
              nullptr, true); }
    | PROCEDURE procedure_marker object_name '(' parameters_opt ')' recompile_opt AS dialect2_statement_list
        { pa_mark_dialect2(context, nullptr);
          pa_reset_param_modes(static_cast<pa_Parameter *>($5.ptr));
          $$.ptr = pa_routine_definition(context, static_cast<pa_ObjectName *>($3.ptr),
              static_cast<pa_Parameter *>($5.ptr), nullptr, nullptr, $9.stmt, PA_ROUTINE_ON_EXCEPTION_RESUME,
              nullptr, false); }
    | FUNCTION procedure_marker object_name '(' parameters_opt ')' result_columns_opt dynamic_result_sets_opt
      RETURNS data_type routine_attributes AS dialect2_statement_list
        { pa_mark_dialect2(context, nullptr);
          pa_reset_param_modes(static_cast<pa_Parameter *>($5.ptr));
          $$.ptr = pa_routine_definition(context, static_cast<pa_ObjectName *>($3.ptr),
              static_cast<pa_Parameter *>($5.ptr), static_cast<pa_Parameter *>($7.ptr), $8.node, $13.stmt,
              int($11.num) | PA_ROUTINE_ON_EXCEPTION_RESUME, static_cast<pa_DataType *>($10.ptr), false); }
    | PROCEDURE procedure_marker object_name HIDDEN string_constant
        { $$.ptr = pa_hidden_routine(context, static_cast<pa_ObjectName *>($3.ptr),
                                     reinterpret_cast<pa_Constant *>($5.node)->text); }
    | FUNCTION procedure_marker object_name HIDDEN string_constant
        { $$.ptr = pa_hidden_routine(context, static_cast<pa_ObjectName *>($3.ptr),
                                     reinterpret_cast<pa_Constant *>($5.node)->text); }
    ;

parameters_opt
    : %empty
        { $$.ptr = nullptr; }
    | parameter_list
    ;

parameter_list
    : parameter
    | parameter_list ',' parameter
        { $$.ptr = pa_chain_concat(static_cast<pa_Parameter *>($1.ptr), static_cast<pa_Parameter *>($3.ptr)); }
    ;

parameter
    : parameter_name data_type parameter_default_opt
        { $$.ptr = pa_parameter(context, PA_PARAM_ORDINARY, $1.text, static_cast<pa_DataType *>($2.ptr), $3.node,
                                PA_MODE_UNWRITTEN); }
    | IN identifier data_type parameter_default_opt
        { $$.ptr = pa_parameter(context, PA_PARAM_ORDINARY, $2.text, static_cast<pa_DataType *>($3.ptr), $4.node,
                                PA_MODE_IN); }
    | OUT identifier data_type parameter_default_opt
        { $$.ptr = pa_parameter(context, PA_PARAM_ORDINARY, $2.text, static_cast<pa_DataType *>($3.ptr), $4.node,
                                PA_MODE_OUT); }
    | INOUT identifier data_type parameter_default_opt
        { $$.ptr = pa_parameter(context, PA_PARAM_ORDINARY, $2.text, static_cast<pa_DataType *>($3.ptr), $4.node,
                                PA_MODE_INOUT); }
    | SQLSTATE
        { $$.ptr = pa_parameter(context, PA_PARAM_SQLSTATE, nullptr, nullptr, nullptr, PA_MODE_OUT); }
    | SQLCODE
        { $$.ptr = pa_parameter(context, PA_PARAM_SQLCODE, nullptr, nullptr, nullptr, PA_MODE_OUT); }
    | AT_IDENTIFIER data_type parameter_default_opt
        { $$.ptr = pa_parameter(context, PA_PARAM_ORDINARY, $1.text, static_cast<pa_DataType *>($2.ptr), $3.node,
                                PA_MODE_UNWRITTEN); }
    | AT_IDENTIFIER data_type output_word
        { pa_mark_dialect2(context, "output");
          $$.ptr = pa_parameter(context, PA_PARAM_ORDINARY, $1.text, static_cast<pa_DataType *>($2.ptr), nullptr,
                                PA_MODE_INOUT); }
    | AT_IDENTIFIER data_type EQ expression
        { pa_mark_dialect2(context, "=");
          $$.ptr = pa_parameter(context, PA_PARAM_ORDINARY, $1.text, static_cast<pa_DataType *>($2.ptr), $4.node,
                                PA_MODE_IN); }
    | AT_IDENTIFIER data_type EQ expression output_word
        { pa_mark_dialect2(context, "=");
          $$.ptr = pa_parameter(context, PA_PARAM_ORDINARY, $1.text, static_cast<pa_DataType *>($2.ptr), $4.node,
                                PA_MODE_INOUT); }
    ;

parameter_name
    : IDENTIFIER
    | nonreserved_keyword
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

parameter_default_opt
    : %empty
        { $$.node = nullptr; }
    | DEFAULT expression
        { $$ = $2; }
    ;

output_word
    : OUTPUT
    | OUT
    ;

no_result_set_opt
    : %empty
        { $$.num = 0; }
    | NO RESULT SET
        { $$.num = 1; }
    ;

result_columns_opt
    : %empty
        { $$.ptr = nullptr; }
    | RESULT '(' result_column_list ')'
        { $$ = $3; }
    ;

result_column_list
    : result_column
    | result_column_list ',' result_column
        { $$.ptr = pa_chain_concat(static_cast<pa_Parameter *>($1.ptr), static_cast<pa_Parameter *>($3.ptr)); }
    ;

result_column
    : identifier data_type
        { $$.ptr = pa_parameter(context, PA_PARAM_RESULT_COLUMN, $1.text, static_cast<pa_DataType *>($2.ptr),
                                nullptr, PA_MODE_OUT); }
    ;

dynamic_result_sets_opt
    : %empty
        { $$.node = nullptr; }
    | DYNAMIC RESULT SETS unsigned_integer_literal
        { $$ = $4; }
    ;

routine_attributes
    : %empty
        { $$.num = 0; }
    | routine_attributes ON EXCEPTION RESUME
        { $$.num = $1.num | PA_ROUTINE_ON_EXCEPTION_RESUME; }
    | routine_attributes DETERMINISTIC
        { $$.num = $1.num | PA_ROUTINE_DETERMINISTIC; }
    | routine_attributes NOT DETERMINISTIC
        { $$.num = $1.num | PA_ROUTINE_NOT_DETERMINISTIC; }
    ;

recompile_opt
    : %empty
        { $$.ptr = nullptr; }
    | WITH RECOMPILE
        { $$.ptr = nullptr; }
    ;

routine_body
    : line_marker2 compound_statement
        { $$.stmt = pa_set_statement_line(context, pa_statement(context, PA_KIND_COMPOUND, $2.ptr), int($1.num)); }
    | line_marker EXTERNAL NAME external_name
        { $$.stmt = pa_set_statement_line(context, pa_statement(context, PA_KIND_EXTERNAL_BODY, $4.ptr), int($1.num)); }
    | line_marker EXTERNAL NAME external_name LANGUAGE JAVA
        { $$.stmt = pa_set_statement_line(context, pa_statement(context, PA_KIND_JAVA_BODY, $4.ptr), int($1.num)); }
    | line_marker INTERNAL NAME external_name
        { $$.stmt = pa_set_statement_line(context, pa_statement(context, PA_KIND_INTERNAL_BODY, $4.ptr), int($1.num)); }
    | line_marker AT external_name
        { $$.stmt = pa_set_statement_line(context, pa_statement(context, PA_KIND_REMOTE_BODY, $3.ptr), int($1.num)); }
    | line_marker URL external_name url_clauses_opt
        { $$.stmt = pa_set_statement_line(context,
              pa_statement_with_extra(context, PA_KIND_URL_BODY, $3.ptr, $4.list), int($1.num)); }
    ;

external_name
    : identifier
        { $$.ptr = pa_symbol_of($1.text); }
    | string_constant
    ;

url_clauses_opt
    : %empty
        { $$.list = nullptr; }
    | url_clauses_opt url_clause
        { $$.list = pa_list_extend(context, $1.list, $2.ptr); }
    ;

url_clause
    : TYPE string_constant
        { $$.ptr = pa_url_clause(context, 0, $2.node); }
    | NAMESPACE string_constant
        { $$.ptr = pa_url_clause(context, 1, $2.node); }
    | CERTIFICATE string_constant
        { $$.ptr = pa_url_clause(context, 2, $2.node); }
    | PROXY string_constant
        { $$.ptr = pa_url_clause(context, 3, $2.node); }
    | CLIENTPORT string_constant
        { $$.ptr = pa_url_clause(context, 4, $2.node); }
    | HEADER string_constant
        { $$.ptr = pa_url_clause(context, 5, $2.node); }
    | SOAPHEADER string_constant
        { $$.ptr = pa_url_clause(context, 6, $2.node); }
    | SET string_constant
        { $$.ptr = pa_url_clause(context, 7, $2.node); }
    ;

/* ---- Triggers ----------------------------------------------------------- */

trigger_head
    : TRIGGER source_copy_start object_name
        { pa_mark_block(context); $$ = $3; }
    ;

trigger_definition
    : trigger_head trigger_timing trigger_event_list trigger_order_opt ON object_name referencing_opt
      granularity_opt trigger_when_opt trigger_body
        { $$.ptr = pa_trigger_definition(context, static_cast<pa_ObjectName *>($1.ptr), int($2.num), int($3.num),
              nullptr, $4.node, static_cast<pa_ObjectName *>($6.ptr), static_cast<pa_TriggerReferencing *>($7.ptr),
              $9.node, $10.stmt, int($8.num)); }
    | trigger_head trigger_timing UPDATE OF column_list trailing_comma_opt trigger_order_opt ON object_name
      referencing_opt granularity_opt trigger_when_opt trigger_body
        { $$.ptr = pa_trigger_definition(context, static_cast<pa_ObjectName *>($1.ptr), int($2.num),
              PA_EVENT_UPDATE_OF, $5.list, $7.node, static_cast<pa_ObjectName *>($9.ptr),
              static_cast<pa_TriggerReferencing *>($10.ptr), $12.node, $13.stmt, int($11.num)); }
    | trigger_head ON object_name FOR trigger_event2_list AS dialect2_statement_list
        { pa_mark_dialect2(context, nullptr);
          $$.ptr = pa_trigger_definition(context, static_cast<pa_ObjectName *>($1.ptr), PA_TRIGGER_AFTER,
              int($5.num), nullptr, nullptr, static_cast<pa_ObjectName *>($3.ptr), nullptr, nullptr, $7.stmt, 0); }
    | trigger_head ON object_name HIDDEN string_constant
        { $$.ptr = pa_hidden_trigger(context, static_cast<pa_ObjectName *>($1.ptr),
              static_cast<pa_ObjectName *>($3.ptr), reinterpret_cast<pa_Constant *>($5.node)->text); }
    ;

trigger_timing
    : BEFORE
        { $$.num = PA_TRIGGER_BEFORE; }
    | AFTER
        { $$.num = PA_TRIGGER_AFTER; }
    | INSTEAD OF
        { $$.num = PA_TRIGGER_INSTEAD_OF; }
    | RESOLVE
        { $$.num = PA_TRIGGER_RESOLVE; }
    ;

trigger_event_list
    : trigger_event
    | trigger_event_list ',' trigger_event
        { $$.num = $1.num | $3.num; }
    ;

trigger_event
    : INSERT
        { $$.num = PA_EVENT_INSERT; }
    | DELETE
        { $$.num = PA_EVENT_DELETE; }
    | UPDATE
        { $$.num = PA_EVENT_UPDATE; }
    ;

trigger_event2_list
    : trigger_event2
    | trigger_event2_list ',' trigger_event2
        { $$.num = $1.num | $3.num; }
    ;

/* The second dialect's bodies name the rows "inserted" and "deleted". */
trigger_event2
    : INSERT
        { pa_trigger_referencing(context, nullptr, PA_CORRELATION_NEW, pa_constant_intern(context, E_IDENT, "inserted", 8, false), false);
          $$.num = PA_EVENT_INSERT; }
    | DELETE
        { pa_trigger_referencing(context, nullptr, PA_CORRELATION_OLD, pa_constant_intern(context, E_IDENT, "deleted", 7, false), false);
          $$.num = PA_EVENT_DELETE; }
    | UPDATE
        { pa_trigger_referencing(context, nullptr, PA_CORRELATION_NEW, pa_constant_intern(context, E_IDENT, "inserted", 8, false), false);
          pa_trigger_referencing(context, nullptr, PA_CORRELATION_OLD, pa_constant_intern(context, E_IDENT, "deleted", 7, false), false);
          $$.num = PA_EVENT_UPDATE; }
    ;

trigger_order_opt
    : %empty
        { $$.node = nullptr; }
    | ORDER unsigned_integer_literal
        { $$ = $2; }
    ;

referencing_opt
    : %empty
        { $$.ptr = nullptr; }
    | REFERENCING referencing_list
        { $$ = $2; }
    ;

referencing_list
    : referencing_item
    | referencing_list referencing_item
        { $$ = $2; }
    ;

referencing_item
    : correlation_kind as_opt identifier
        { $$.ptr = pa_trigger_referencing(context, nullptr, int($1.num), $3.text, true); }
    ;

correlation_kind
    : OLD
        { $$.num = PA_CORRELATION_OLD; }
    | NEW
        { $$.num = PA_CORRELATION_NEW; }
    | REMOTE
        { $$.num = PA_CORRELATION_REMOTE; }
    ;

granularity_opt
    : %empty
        { $$.num = 0; }
    | FOR EACH ROW
        { $$.num = 1; }
    | FOR EACH STATEMENT
        { $$.num = 0; }
    ;

trigger_when_opt
    : %empty
        { $$.node = nullptr; }
    | WHEN '(' search_condition ')'
        { $$ = $3; }
    ;

trigger_body
    : line_marker2 compound_statement
        { $$.stmt = pa_set_statement_line(context, pa_statement(context, PA_KIND_COMPOUND, $2.ptr), int($1.num)); }
    ;

trigger_name
    : identifier
        { $$.ptr = pa_trigger_name(context, nullptr, $1.text); }
    | identifier '.' identifier
        { $$.ptr = pa_trigger_name(context, pa_object_name(context, nullptr, nullptr, nullptr, $1.text), $3.text); }
    | identifier '.' identifier '.' identifier
        { $$.ptr = pa_trigger_name(context, pa_object_name(context, nullptr, nullptr, $1.text, $3.text), $5.text); }
    ;

/* ---- Compound statements and control flow (the server's dialect) -------- */

compound_statement
    : label_prefix BEGIN compound_start atomic_opt declarations_opt statement_list exception_handlers_opt
      compound_end END end_label_opt
        { $$.ptr = pa_compound(context, $1.text, $10.text, $5.list, $6.stmt, int($4.num), $7.list); }
    ;

label_prefix
    : %empty
        { $$.text = nullptr; }
    | statement_label ':'
    ;

statement_label
    : IDENTIFIER
    | LABEL
    ;

end_label_opt
    : %empty
        { $$.text = nullptr; }
    | IDENTIFIER
    | LABEL
    ;

compound_start
    : %empty
        { pa_mark_block(context); pa_mark_native_dialect(context); $$.ptr = nullptr; }
    ;

compound_end
    : %empty
        { $$.ptr = nullptr; }
    ;

atomic_opt
    : %empty
        { $$.num = 0; }
    | NOT ATOMIC
        { $$.num = 0; }
    | ATOMIC
        { $$.num = 1; }
    ;

declarations_opt
    : %empty
        { $$.list = nullptr; }
    | declarations_opt declaration_item
        { $$.list = pa_list_extend(context, $1.list, $2.ptr); }
    ;

declaration_item
    : DECLARE identifier data_type ';'
        { $$.ptr = pa_declaration(context,
              pa_variable_declaration(context, $2.text, static_cast<pa_DataType *>($3.ptr)), PA_DECLARE_VARIABLE); }
    | DECLARE cursor_declaration ';'
        { $$.ptr = pa_declaration(context, $2.ptr, PA_DECLARE_CURSOR); }
    | DECLARE identifier EXCEPTION FOR SQLSTATE value_opt STRING_LITERAL ';'
        { $$.ptr = pa_declaration(context, pa_exception_declaration(context, $2.text, $7.text), PA_DECLARE_EXCEPTION); }
    | declare_temporary_table_statement ';'
        { $$.ptr = pa_declaration(context, $1.ptr, PA_DECLARE_TABLE); }
    ;

value_opt
    : %empty
    | VALUE
    ;

/* Statements separated by ';'; an empty statement between two ';' adds
 * nothing, and an empty list is an empty statement carrying the line. */
statement_list
    : line_marker
        { $$.stmt = pa_statement_with_kind(context, int($1.num)); }
    | procedure_statement_seq
    | procedure_statement_seq ';'
    ;

procedure_statement_seq
    : procedure_statement
    | procedure_statement_seq ';' procedure_statement
        { $$.stmt = static_cast<pa_Statement *>(pa_chain_extend(context, $1.stmt, $3.stmt)); }
    | procedure_statement_seq ';' ';'
    ;

procedure_statement
    : line_marker2 procedure_statement_body
        { $$.stmt = pa_set_statement_line(context, $2.stmt, int($1.num)); }
    ;

procedure_statement_body
    : server_statement
        { $$.stmt = pa_statement_from_context(context, $1.ptr); }
    | batch_common_statement
        { $$.stmt = pa_statement_from_context(context, $1.ptr); }
    | load_unload_statement
        { $$.stmt = pa_statement_from_context(context, $1.ptr); }
    | query_statement option_clause
        { $$.stmt = pa_query_statement(context, $1.node, 1, $2.ptr); }
    | compound_statement
        { $$.stmt = pa_statement(context, PA_KIND_COMPOUND, $1.ptr); }
    | for_statement
    | IF search_condition THEN statement_list elseif_list_opt else_part_opt END IF
        { $$.stmt = pa_statement(context, PA_KIND_IF,
              pa_if(context, $2.node, $4.stmt, static_cast<pa_IfRecord *>($5.ptr), $6.stmt)); }
    | CASE expression case_value_whens else_part_opt END CASE
        { $$.stmt = pa_statement(context, PA_KIND_CASE_STATEMENT,
              pa_case_statement(context, $2.node, static_cast<pa_CaseWhen *>($3.ptr), $4.stmt)); }
    | CASE case_condition_whens else_part_opt END CASE
        { $$.stmt = pa_statement(context, PA_KIND_CASE_STATEMENT,
              pa_case_statement(context, nullptr, static_cast<pa_CaseWhen *>($2.ptr), $3.stmt)); }
    | label_prefix LOOP statement_list END LOOP end_label_opt
        { $$.stmt = pa_statement(context, PA_KIND_LOOP, pa_loop(context, $1.text, $6.text, nullptr, $3.stmt)); }
    | label_prefix WHILE search_condition LOOP statement_list END LOOP end_label_opt
        { $$.stmt = pa_statement(context, PA_KIND_LOOP, pa_loop(context, $1.text, $8.text, $3.node, $5.stmt)); }
    | LEAVE identifier
        { $$.stmt = pa_statement(context, PA_KIND_LEAVE, $2.text); }
    | CONTINUE identifier
        { $$.stmt = pa_statement(context, PA_KIND_CONTINUE, $2.text); }
    | RETURN
        { $$.stmt = pa_statement(context, PA_KIND_RETURN, nullptr); }
    | RETURN expression
        { $$.stmt = pa_statement(context, PA_KIND_RETURN, pa_condition_statement(context, $2.node)); }
    | SAVEPOINT savepoint_name_opt
        { $$.stmt = pa_statement(context, PA_KIND_SAVEPOINT, pa_savepoint_name(context, $2.text)); }
    | RELEASE SAVEPOINT savepoint_name_opt
        { $$.stmt = pa_statement(context, PA_KIND_RELEASE_SAVEPOINT, pa_savepoint_name(context, $3.text)); }
    | RESUME identifier
        { $$.stmt = pa_statement(context, PA_KIND_RESUME, $2.text); }
    | SIGNAL identifier
        { $$.stmt = pa_statement(context, PA_KIND_SIGNAL, $2.text); }
    | RESIGNAL
        { $$.stmt = pa_statement(context, PA_KIND_RESIGNAL, nullptr); }
    | RESIGNAL identifier
        { $$.stmt = pa_statement(context, PA_KIND_RESIGNAL, $2.text); }
    | execute_immediate_statement
        { $$.stmt = pa_statement(context, PA_KIND_EXECUTE_IMMEDIATE, $1.ptr); }
    ;

elseif_list_opt
    : %empty
        { $$.ptr = nullptr; }
    | elseif_list_opt ELSEIF search_condition THEN statement_list
        { $$.ptr = pa_elseif(context, static_cast<pa_IfRecord *>($1.ptr), $3.node, $5.stmt); }
    ;

else_part_opt
    : %empty
        { $$.stmt = nullptr; }
    | ELSE statement_list
        { $$ = $2; }
    ;

case_value_whens
    : case_value_when
    | case_value_whens case_value_when
        { $$.ptr = pa_chain_concat(static_cast<pa_CaseWhen *>($1.ptr), static_cast<pa_CaseWhen *>($2.ptr)); }
    ;

/* A branch holds its value until pa_case_statement compares the operand
 * with it. */
case_value_when
    : WHEN case_value THEN statement_list
        { $$.ptr = pa_case_when(context, nullptr, $2.node, $4.stmt); }
    ;

case_value
    : literal_value
    | NULL
        { $$.node = pa_special_value(context, E_NULL); }
    | '-' literal_value
        { $$.node = pa_unary(context, E_NEG, $2.node); }
    ;

case_condition_whens
    : case_condition_when
    | case_condition_whens case_condition_when
        { $$.ptr = pa_chain_concat(static_cast<pa_CaseWhen *>($1.ptr), static_cast<pa_CaseWhen *>($2.ptr)); }
    ;

case_condition_when
    : WHEN search_condition THEN statement_list
        { $$.ptr = pa_case_when(context, nullptr, $2.node, $4.stmt); }
    ;

for_statement
    : label_prefix FOR line_marker identifier AS cursor_declaration DO statement_list END FOR end_label_opt
        { $$.stmt = pa_for_loop_label(context,
              pa_for_loop(context, $4.text, static_cast<pa_CursorDeclaration *>($6.ptr), $8.stmt, int($3.num)),
              $1.text, $11.text); }
    ;

exception_handlers_opt
    : %empty
        { $$.list = nullptr; }
    | EXCEPTION exception_handler_list
        { $$ = $2; }
    ;

exception_handler_list
    : exception_handler
        { $$.list = pa_list_push(context, nullptr, $1.ptr); }
    | exception_handler_list exception_handler
        { $$.list = pa_list_extend(context, $1.list, $2.ptr); }
    ;

exception_handler
    : WHEN OTHERS THEN statement_list
        { $$.ptr = pa_exception_handler(context, nullptr, $4.stmt); }
    | WHEN column_list THEN statement_list
        { $$.ptr = pa_exception_handler(context, $2.list, $4.stmt); }
    ;

/* ---- Cursors ------------------------------------------------------------ */

cursor_declaration
    : identifier cursor_scroll_opt CURSOR cursor_source
        { $$.ptr = pa_cursor_declaration(context,
              pa_cursor_spec(context, static_cast<pa_CursorDeclaration *>($4.ptr), $1.text, int($2.num))); }
    ;

cursor_scroll_opt
    : %empty
        { $$.num = 0; }
    | DYNAMIC SCROLL
        { $$.num = 0; }
    | SCROLL
        { $$.num = PA_SCROLL; }
    | NO SCROLL
        { $$.num = PA_SCROLL_NO; }
    | INSENSITIVE
        { $$.num = PA_SCROLL_INSENSITIVE; }
    | SENSITIVE
        { $$.num = PA_SCROLL_SENSITIVE; }
    ;

cursor_source
    : FOR cursor_query for_clause option_clause
        { $$.ptr = pa_cursor_source(context, PA_CURSOR_SOURCE_QUERY,
              pa_attach_cursor_options(context, pa_statement(context, PA_KIND_QUERY, $2.node), $4.ptr),
              static_cast<pa_ForClause *>($3.ptr)); }
    | FOR call_statement
        { $$.ptr = pa_cursor_source(context, PA_CURSOR_SOURCE_CALL,
              pa_mark_call_statement(context, pa_statement(context, PA_KIND_CALL, $2.ptr)), nullptr); }
    | USING identifier
        { $$.ptr = pa_cursor_source(context, PA_CURSOR_SOURCE_USING, $2.text, nullptr); }
    ;

/* The query of a cursor: its FOR clause belongs to the cursor. */
cursor_query
    : with_query order_by_clause
        { $$.node = pa_finish_query_expr(context, $1.node, static_cast<pa_OrderItem *>($2.ptr), nullptr); }
    ;

open_statement
    : OPEN identifier hold_opt open_isolation_opt
        { $$.ptr = pa_open_cursor(context, $2.text, int($3.num), int($4.num)); }
    ;

hold_opt
    : %empty
        { $$.num = 1; }
    | WITH HOLD
        { $$.num = 0; }
    ;

open_isolation_opt
    : %empty
        { $$.num = -1; }
    | ISOLATION LEVEL unsigned_integer
        { $$ = $3; }
    | ISOLATION LEVEL snapshot_level
        { $$.num = -$3.num; }
    ;

snapshot_level
    : SNAPSHOT
        { $$.num = 4; }
    | STATEMENT SNAPSHOT
        { $$.num = 5; }
    | READONLY STATEMENT SNAPSHOT
        { $$.num = 6; }
    ;

fetch_statement
    : FETCH identifier fetch_into_opt fetch_for_update_opt
        { $$.ptr = pa_fetch_spec(context, pa_fetch_orientation(context, PA_FETCH_RELATIVE, 1), $2.text, $3.list,
                                 int($4.num)); }
    | FETCH fetch_orientation identifier fetch_into_opt fetch_for_update_opt
        { $$.ptr = pa_fetch_spec(context, static_cast<pa_Fetch *>($2.ptr), $3.text, $4.list, int($5.num)); }
    ;

fetch_orientation
    : FIRST
        { $$.ptr = pa_fetch_orientation(context, PA_FETCH_ABSOLUTE, 1); }
    | LAST
        { $$.ptr = pa_fetch_orientation(context, PA_FETCH_ABSOLUTE, -1); }
    | NEXT
        { $$.ptr = pa_fetch_orientation(context, PA_FETCH_RELATIVE, 1); }
    | PRIOR
        { $$.ptr = pa_fetch_orientation(context, PA_FETCH_RELATIVE, -1); }
    | ABSOLUTE simple_operand
        { $$.ptr = pa_fetch_position(context, PA_FETCH_ABSOLUTE, $2.node); }
    | RELATIVE simple_operand
        { $$.ptr = pa_fetch_position(context, PA_FETCH_RELATIVE, $2.node); }
    ;

fetch_into_opt
    : %empty
        { $$.list = nullptr; }
    | INTO fetch_variable_list
        { $$ = $2; }
    ;

fetch_variable_list
    : variable_name
        { $$.list = pa_list_append_line(context, nullptr, $1.text); }
    | fetch_variable_list ',' variable_name
        { $$.list = pa_list_extend_line(context, $1.list, $3.text); }
    ;

fetch_for_update_opt
    : %empty
        { $$.num = 0; }
    | FOR UPDATE
        { $$.num = PA_FETCH_FOR_UPDATE; }
    ;

/* ---- Calls and dynamic statements --------------------------------------- */

call_statement
    : CALL routine_name call_arguments_opt into_clause
        { $$.ptr = pa_call(context, nullptr, $2.node, static_cast<pa_FromCallArg *>($3.ptr)); }
    | call_result_variable EQ CALL routine_name call_arguments_opt into_clause
        { $$.ptr = pa_call(context, $1.node, $4.node, static_cast<pa_FromCallArg *>($5.ptr)); }
    ;

call_arguments_opt
    : %empty
        { $$.ptr = nullptr; }
    | call_arguments
    ;

call_result_variable
    : IDENTIFIER
        { $$.node = pa_name(context, nullptr, nullptr, $1.text); }
    | AT_IDENTIFIER
        { $$.node = pa_name(context, nullptr, nullptr, $1.text); }
    | HOST_VARIABLE
        { $$.node = pa_host_variable_ref(context, $1.text); }
    | PARAMETER_MARKER
        { $$.node = pa_host_variable(context, nullptr); }
    ;

routine_name
    : identifier
        { $$.node = pa_name(context, nullptr, nullptr, $1.text); }
    | routine_name '.' identifier
        { $$.node = pa_qualify(context, 0, $1.node, pa_name(context, nullptr, nullptr, $3.text)); }
    | routine_name MEMBER identifier
        { $$.node = pa_qualify(context, 1, $1.node, pa_name(context, nullptr, nullptr, $3.text)); }
    ;

execute_word
    : EXECUTE
    | EXEC
    ;

execute_statement
    : execute_word routine_name execute_arguments_opt recompile_opt
        { $$.ptr = pa_call(context, nullptr, $2.node, static_cast<pa_FromCallArg *>($3.ptr)); }
    | execute_word AT_IDENTIFIER EQ routine_name execute_arguments_opt recompile_opt
        { $$.ptr = pa_call(context, pa_name(context, nullptr, nullptr, $2.text), $4.node,
                           static_cast<pa_FromCallArg *>($5.ptr)); }
    ;

call_without_keyword
    : routine_name execute_arguments_opt recompile_opt
        { $$.ptr = pa_call(context, nullptr, $1.node, static_cast<pa_FromCallArg *>($2.ptr)); }
    | AT_IDENTIFIER EQ routine_name execute_arguments_opt recompile_opt
        { $$.ptr = pa_call(context, pa_name(context, nullptr, nullptr, $1.text), $3.node,
                           static_cast<pa_FromCallArg *>($4.ptr)); }
    ;

execute_arguments_opt
    : %empty
        { $$.ptr = nullptr; }
    | execute_argument_list
    ;

execute_argument_list
    : execute_argument
    | execute_argument_list ',' execute_argument
        { $$.ptr = pa_chain_extend(context, $1.ptr, $3.ptr); }
    ;

execute_argument
    : simple_operand
        { $$.ptr = pa_call_argument(context, nullptr, pa_name_to_string(context, $1.node)); }
    | DEFAULT
        { $$.ptr = pa_call_argument(context, nullptr, pa_special_value(context, E_DEFAULT)); }
    | identifier EQ expression
        { $$.ptr = pa_call_argument(context, $1.text, $3.node); }
    | identifier output_word
        { $$.ptr = pa_output_argument(pa_call_argument(context, nullptr, pa_name(context, nullptr, nullptr, $1.text))); }
    | identifier EQ identifier output_word
        { $$.ptr = pa_output_argument(pa_call_argument(context, $1.text, pa_name(context, nullptr, nullptr, $3.text))); }
    ;

execute_immediate_statement
    : EXECUTE IMMEDIATE immediate_options_opt expression
        { $$.ptr = pa_execute_immediate(context, $4.node, static_cast<pa_LoadOption *>($3.ptr)); }
    | EXECUTE '(' expression ')'
        { $$.ptr = pa_execute_immediate(context, $3.node, nullptr); }
    ;

immediate_options_opt
    : %empty
        { $$.ptr = nullptr; }
    | immediate_options_opt immediate_option
        { $$.ptr = pa_chain_concat(static_cast<pa_LoadOption *>($1.ptr), static_cast<pa_LoadOption *>($2.ptr)); }
    ;

immediate_option
    : WITH QUOTES
        { $$.ptr = pa_load_option_flag(context, PA_IMMEDIATE_QUOTES, 1); }
    | WITH QUOTES on_off
        { $$.ptr = pa_load_option_flag(context, PA_IMMEDIATE_QUOTES, int($3.num)); }
    | WITH ESCAPES on_off
        { $$.ptr = pa_load_option_flag(context, PA_IMMEDIATE_ESCAPES, int($3.num)); }
    | WITH BATCH on_off
        { $$.ptr = pa_load_option_flag(context, PA_IMMEDIATE_BATCH, int($3.num)); }
    | WITH RESULT SET on_off
        { $$.ptr = pa_load_option_flag(context, PA_IMMEDIATE_RESULT_SET, int($4.num)); }
    ;

/* An operand that cannot begin with CASE, IF or a parenthesised query, so
 * that a statement written after it without a separator is never read as
 * part of it. */
simple_operand
    : simple_primary
    | simple_operand CONCAT expression
        { $$.node = pa_binary(context, E_CONCAT, $1.node, $3.node); }
    | simple_operand '+' expression
        { $$.node = pa_binary(context, E_ADD, $1.node, $3.node); }
    | simple_operand '-' expression
        { $$.node = pa_binary(context, E_SUB, $1.node, $3.node); }
    | simple_operand '*' expression
        { $$.node = pa_binary(context, E_MUL, $1.node, $3.node); }
    | simple_operand '/' expression
        { $$.node = pa_binary(context, E_DIV, $1.node, $3.node); }
    | simple_operand '%' expression
        { $$.node = pa_binary(context, E_MOD, $1.node, $3.node); }
    | simple_operand '&' expression
        { $$.node = pa_binary(context, E_BITAND, $1.node, $3.node); }
    | simple_operand '|' expression
        { $$.node = pa_binary(context, E_BITOR, $1.node, $3.node); }
    | simple_operand '^' expression
        { $$.node = pa_binary(context, E_BITXOR, $1.node, $3.node); }
    | '-' expression %prec '~'
        { $$.node = pa_unary(context, E_NEG, $2.node); }
    | '~' expression
        { $$.node = pa_unary(context, E_BITNOT, $2.node); }
    ;

simple_primary
    : simple_name
    | literal_value
    | NULL
        { $$.node = pa_special_value(context, E_NULL); }
    | '(' value_expression ')'
        { $$.node = pa_unary(context, E_PAREN, $2.node); }
    | simple_name '(' argument_list_opt ')'
        { $$.node = pa_function_call(context, $1.node, $3.list, nullptr, nullptr, 1, 1, 0); }
    | keyword_function_name '(' argument_list_opt ')'
        { $$.node = pa_function_call(context, pa_name(context, nullptr, nullptr, pa_keyword_identifier(context, $1.num)),
                                     $3.list, nullptr, nullptr, 1, 1, 0); }
    | CAST '(' expression AS data_type ')'
        { $$.node = pa_cast(context, $3.node, static_cast<pa_DataType *>($5.ptr), nullptr); }
    | CONVERT '(' data_type ',' expression ')'
        { $$.node = pa_cast(context, $5.node, static_cast<pa_DataType *>($3.ptr), pa_special_value(context, E_NULL)); }
    | CONVERT '(' data_type ',' expression ',' expression ')'
        { $$.node = pa_cast(context, $5.node, static_cast<pa_DataType *>($3.ptr), $7.node); }
    ;

/* a.b.c built from the left, as column_reference does. */
simple_name
    : identifier
        { $$.node = pa_name(context, nullptr, nullptr, $1.text); }
    | simple_name '.' identifier
        { $$.node = pa_qualify(context, 0, $1.node, pa_name(context, nullptr, nullptr, $3.text)); }
    ;

/* ---- Statements of both kinds of body ----------------------------------- */

batch_common_statement
    : shared_statement
    | open_statement
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_OPEN, $1.ptr); }
    | fetch_statement
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_FETCH, $1.ptr); }
    | CLOSE identifier
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CLOSE, $2.text); }
    | DEALLOCATE identifier
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DEALLOCATE, $2.text); }
    | DEALLOCATE CURSOR identifier
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DEALLOCATE, $3.text); }
    | PRINT simple_operand print_arguments_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_PRINT, pa_print(context, $2.node, $3.list)); }
    | raiserror_clause
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_RAISERROR, $1.ptr); }
    | ROLLBACK TRIGGER
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ROLLBACK_TRIGGER, nullptr); }
    | ROLLBACK TRIGGER WITH raiserror_clause
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ROLLBACK_TRIGGER, $4.ptr); }
    | MESSAGE message_items message_type_opt message_target_opt message_for_opt debug_only_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_MESSAGE,
              pa_message(context, pa_list_stack_pop(context, $2.list), int($3.num), int($4.num), int($5.num),
                         int($6.num))); }
    | WAITFOR DELAY expression check_every_opt after_message_break_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_WAITFOR,
              pa_waitfor(context, 0, $3.node, $4.node, int($5.num))); }
    | WAITFOR TIME expression check_every_opt after_message_break_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_WAITFOR,
              pa_waitfor(context, 1, $3.node, $4.node, int($5.num))); }
    ;

print_arguments_opt
    : %empty
        { $$.list = nullptr; }
    | print_arguments_opt ',' simple_operand
        { $$.list = pa_list_extend(context, $1.list, pa_condition_statement(context, $3.node)); }
    ;

raiserror_clause
    : RAISERROR error_number print_arguments_opt
        { $$.ptr = pa_raiserror(context, $2.node, nullptr, $3.list); }
    | RAISERROR error_number simple_operand print_arguments_opt
        { $$.ptr = pa_raiserror(context, $2.node, $3.node, $4.list); }
    ;

error_number
    : unsigned_integer_literal
    | AT_IDENTIFIER
        { $$.node = pa_name(context, nullptr, nullptr, $1.text); }
    ;

message_items
    : expression
        { $$.list = pa_list_stack_push(context, pa_list_push(context, nullptr, $1.node)); }
    | message_items ',' expression
        { $$.list = pa_list_stack_add(context, $1.list, $3.node); }
    ;

message_type_opt
    : %empty
        { $$.num = PA_MESSAGE_TYPE_NONE; }
    | TYPE INFO
        { $$.num = 0; }
    | TYPE WARNING
        { $$.num = 1; }
    | TYPE ACTION
        { $$.num = 2; }
    | TYPE STATUS
        { $$.num = 3; }
    ;

message_target_opt
    : %empty
        { $$.num = 0; }
    | TO CLIENT
        { $$.num = PA_MESSAGE_TO_CLIENT; }
    | TO CONSOLE
        { $$.num = PA_MESSAGE_TO_CONSOLE; }
    | TO LOG
        { $$.num = PA_MESSAGE_TO_LOG; }
    | TO SYSTEM LOG
        { $$.num = PA_MESSAGE_TO_SYSTEM_LOG; }
    | TO EVENT LOG
        { $$.num = PA_MESSAGE_TO_SYSTEM_LOG; }
    ;

message_for_opt
    : %empty
        { $$.num = 0; }
    | FOR CONNECTION unsigned_integer
        { $$ = $3; }
    | FOR ALL
        { $$.num = -1; }
    ;

debug_only_opt
    : %empty
        { $$.num = 0; }
    | DEBUG ONLY
        { $$.num = 1; }
    ;

check_every_opt
    : %empty
        { $$.node = nullptr; }
    | CHECK EVERY unsigned_integer_literal
        { $$ = $3; }
    ;

after_message_break_opt
    : %empty
        { $$.num = 0; }
    | AFTER MESSAGE BREAK
        { $$.num = 1; }
    ;

/* ---- The second dialect's statement lists ------------------------------- */

dialect2_statement_list
    : dialect2_item_seq
    | dialect2_item_seq LABEL ':'
        { $$.stmt = pa_statement_list_append(context, $1.stmt,
              pa_set_statement_label(context, pa_statement(context, PA_KIND_END_LABEL, nullptr), $2.text)); }
    ;

dialect2_item_seq
    : dialect2_statement_item
        { $$.stmt = pa_statement_list_append(context, nullptr, $1.stmt); }
    | dialect2_item_seq dialect2_statement_item
        { $$.stmt = pa_statement_list_append(context, $1.stmt, $2.stmt); }
    ;

dialect2_statement_item
    : line_marker2 dialect2_statement_body
        { $$.stmt = pa_set_statement_line(context, $2.stmt, int($1.num)); }
    | LABEL ':' line_marker2 dialect2_statement_body
        { $$.stmt = pa_set_statement_label(context, pa_set_statement_line(context, $4.stmt, int($3.num)), $1.text); }
    ;

/* One item without a label: the branch of IF and the body of WHILE. */
dialect2_single_item
    : line_marker2 dialect2_statement_body
        { $$.stmt = pa_set_statement_line(context, $2.stmt, int($1.num)); }
    ;

/* The line of the statement's first token (the look-ahead). */
line_marker2
    : %empty
        { $$.num = pa_statement_start_line(context); }
    ;

dialect2_statement_body
    : dialect2_statement
        { $$.stmt = pa_statement_from_context(context, $1.ptr); }
    | batch_common_statement
        { $$.stmt = pa_statement_from_context(context, $1.ptr); }
    | dialect2_query option_clause
        { $$.stmt = pa_query_statement(context, $1.node, 1, $2.ptr); }
    | IF search_condition dialect2_single_item %prec IF
        { $$.stmt = pa_statement(context, PA_KIND_IF, pa_if(context, $2.node, $3.stmt, nullptr, nullptr)); }
    | IF search_condition dialect2_single_item ELSE dialect2_single_item
        { $$.stmt = pa_statement(context, PA_KIND_IF, pa_if(context, $2.node, $3.stmt, nullptr, $5.stmt)); }
    | WHILE search_condition dialect2_single_item
        { $$.stmt = pa_statement(context, PA_KIND_LOOP, pa_loop(context, nullptr, nullptr, $2.node, $3.stmt)); }
    | BEGIN dialect2_block_start line_marker2 dialect2_block_end END
        { $$.stmt = pa_statement(context, PA_KIND_COMPOUND, pa_compound(context, nullptr, nullptr, nullptr,
              pa_statement_with_kind(context, int($3.num)), 0, nullptr)); }
    | BEGIN dialect2_block_start dialect2_statement_list dialect2_block_end END
        { $$.stmt = pa_statement(context, PA_KIND_COMPOUND,
              pa_compound(context, nullptr, nullptr, nullptr, $3.stmt, 0, nullptr)); }
    | GOTO identifier
        { $$.stmt = pa_statement(context, PA_KIND_GOTO, $2.text); }
    | execute_statement
        { $$.stmt = pa_statement(context, PA_KIND_CALL, $1.ptr); }
    | DECLARE dialect2_variable_list
        { $$.stmt = pa_declare_statement(context, $2.list); }
    | DECLARE cursor_declaration
        { $$.stmt = pa_declare_statement(context,
              pa_list_append(context, nullptr, pa_declaration(context, $2.ptr, PA_DECLARE_CURSOR))); }
    | BREAK
        { $$.stmt = pa_statement(context, PA_KIND_LEAVE, nullptr); }
    | CONTINUE
        { $$.stmt = pa_statement(context, PA_KIND_CONTINUE, nullptr); }
    | RETURN
        { $$.stmt = pa_statement(context, PA_KIND_RETURN, nullptr); }
    | RETURN simple_operand
        { $$.stmt = pa_statement(context, PA_KIND_RETURN, pa_condition_statement(context, $2.node)); }
    | EXECUTE '(' expression ')'
        { $$.stmt = pa_statement(context, PA_KIND_EXECUTE_IMMEDIATE, pa_execute_immediate(context, $3.node, nullptr)); }
    ;

dialect2_block_start
    : %empty
        { pa_mark_block(context); $$.ptr = nullptr; }
    ;

dialect2_block_end
    : %empty
        { $$.ptr = nullptr; }
    ;

dialect2_variable_list
    : dialect2_variable
        { $$.list = pa_list_append(context, nullptr, $1.ptr); }
    | dialect2_variable_list ',' dialect2_variable
        { $$.list = pa_list_extend(context, $1.list, $3.ptr); }
    ;

dialect2_variable
    : AT_IDENTIFIER data_type
        { $$.ptr = pa_declaration(context,
              pa_variable_declaration(context, $1.text, static_cast<pa_DataType *>($2.ptr)), PA_DECLARE_VARIABLE); }
    ;

/* A batch of the second dialect: items one after another, and after them
 * items separated by ';'. */
dialect2_batch
    : dialect2_batch_start dialect2_batch_statements
        { pa_mark_dialect2(context, nullptr); $$ = $2; }
    ;

dialect2_batch_start
    : %empty
        { pa_mark_block(context); $$.ptr = nullptr; }
    ;

dialect2_batch_statements
    : dialect2_statement_list
    | dialect2_batch_statements ';' dialect2_statement_item
        { $$.stmt = pa_statement_list_append(context, $1.stmt, $3.stmt); }
    ;

/* The queries of second-dialect bodies: the same set operations, but no
 * WITH and no parenthesised query, so that a query never swallows the
 * statement after it. */
dialect2_query
    : dialect2_query_expression order_by_clause for_xml_clause_opt
        { $$.node = pa_finish_query_expr(context, $1.node, static_cast<pa_OrderItem *>($2.ptr),
                                         static_cast<pa_ForClause *>($3.ptr)); }
    ;

dialect2_query_expression
    : select_block
    | dialect2_query_expression UNION set_quantifier select_block
        { $$.node = pa_union(context, int($3.num), $1.node, $4.node); }
    | dialect2_query_expression EXCEPT set_quantifier select_block
        { $$.node = pa_except(context, int($3.num), $1.node, $4.node); }
    | dialect2_query_expression INTERSECT set_quantifier select_block
        { $$.node = pa_intersect(context, int($3.num), $1.node, $4.node); }
    ;

/* ---- Administration: settings, utilities, database files, servers ----- */

/* The settings of a connection: SET OPTION, SETUSER, SET with a setting's
 * name and SET REMOTE ... OPTION. They stand at the statement level and in
 * the bodies of both dialects. */
setting_statement
    : SET OPTION option_name EQ option_value
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_SET_OPTION,
              pa_option_setting(context, static_cast<pa_OptionName *>($3.ptr), $5.node, 0, 0, 0)); }
    | SET set_option_flags OPTION option_name EQ option_value
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_SET_OPTION,
              pa_option_setting(context, static_cast<pa_OptionName *>($4.ptr), $6.node, int($2.num & 1),
                                int(($2.num >> 2) & 1), int(($2.num >> 1) & 1))); }
    | SETUSER
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_SETUSER, pa_setuser(context, nullptr, 0)); }
    | SETUSER user_name
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_SETUSER, pa_setuser(context, $2.text, 0)); }
    | SETUSER WITH OPTION user_name
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_SETUSER, pa_setuser(context, $4.text, 1)); }
    | SET SESSION AUTHORIZATION
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_SETUSER, pa_setuser(context, nullptr, 0)); }
    | SET SESSION AUTHORIZATION STRING_LITERAL
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_SETUSER, pa_setuser(context, $4.text, 0)); }
    | SET SESSION AUTHORIZATION WITH OPTION STRING_LITERAL
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_SETUSER, pa_setuser(context, $6.text, 1)); }
    | set_setting_statement
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_SET, $1.ptr); }
    | SET REMOTE identifier OPTION option_name EQ STRING_LITERAL
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_SET_REMOTE_OPTION,
              pa_set_remote_option(context, $3.text, static_cast<pa_OptionName *>($5.ptr), $7.text)); }
    ;

/* Statements of the statement level only: DROP CONNECTION, STOP ENGINE,
 * FORWARD TO and the database files. */
utility_statement
    : DROP CONNECTION unsigned_integer
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_CONNECTION, pa_drop_connection(context, int32_t($3.num))); }
    | DROP CONNECTION '-' unsigned_integer
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_CONNECTION, pa_drop_connection(context, -int32_t($4.num))); }
    | STOP ENGINE unconditionally_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_STOP_ENGINE, pa_stop_engine(context, int($3.num))); }
    | FORWARD TO
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CALL, pa_forward_to(context, nullptr, nullptr)); }
    | FORWARD TO forward_server
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CALL, pa_forward_to(context, $3.text, nullptr)); }
    | FORWARD TO forward_server forward_text
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CALL, pa_forward_to(context, $3.text, $4.text)); }
    | database_file_statement
    ;

/* Administration statements that stand at the statement level and in
 * server-dialect bodies. */
administration_statement
    : VALIDATE table_or_view object_name validate_check_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_VALIDATE,
              pa_validate_table(context, static_cast<pa_ObjectName *>($3.ptr), int($4.num), int($2.num))); }
    | VALIDATE INDEX index_reference
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_VALIDATE,
                                         pa_validate_index(context, static_cast<pa_IndexObject *>($3.ptr))); }
    | VALIDATE index_object
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_VALIDATE,
                                         pa_validate_index(context, static_cast<pa_IndexObject *>($2.ptr))); }
    | VALIDATE CHECKSUM
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_VALIDATE, pa_validate_checksum(context)); }
    | VALIDATE DATABASE
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_VALIDATE, pa_validate_database(context)); }
    | REORGANIZE table_or_view object_name reorganize_target
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_REORGANIZE,
              pa_reorganize(context, static_cast<pa_ObjectName *>($3.ptr), static_cast<pa_ReorganizeTarget *>($4.ptr),
                            int($2.num))); }
    | ALTER CACHE SET SIZE unsigned_integer
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_CACHE, pa_alter_cache(context, uint32_t($5.num), 0)); }
    | ALTER CACHE RESUME RESIZING
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_CACHE, pa_alter_cache(context, 0, 1)); }
    | DROP CACHE
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_CACHE, nullptr); }
    | ATTACH TRACING TO tracing_target
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ATTACH_TRACING, pa_attach_tracing(context, $4.text, 0, 0, 0)); }
    | ATTACH TRACING TO tracing_target LIMIT SIZE unsigned_integer size_unit_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ATTACH_TRACING,
              pa_attach_tracing(context, $4.text, int32_t($7.num), int($8.num), 0)); }
    | ATTACH TRACING TO tracing_target LIMIT HISTORY unsigned_integer time_unit
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ATTACH_TRACING,
              pa_attach_tracing(context, $4.text, int32_t($7.num), 0, int($8.num))); }
    | DETACH TRACING WITH SAVE
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DETACH_TRACING, pa_detach_tracing(context, 1)); }
    | DETACH TRACING WITHOUT SAVE
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DETACH_TRACING, pa_detach_tracing(context, 0)); }
    | REFRESH TRACING LEVEL
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_REFRESH_TRACING_LEVEL, nullptr); }
    | ALTER DATABASE CALIBRATE
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CALIBRATE, pa_calibrate(context, nullptr, 1, 0, 0)); }
    | ALTER DATABASE CALIBRATE SERVER
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CALIBRATE, pa_calibrate(context, nullptr, 1, 0, 0)); }
    | ALTER DATABASE CALIBRATE DBSPACE dbspace_name
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CALIBRATE,
              pa_calibrate(context, static_cast<pa_DbspaceName *>($5.ptr), 2, 0, 0)); }
    | ALTER DATABASE CALIBRATE DBSPACE TEMPORARY
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CALIBRATE, pa_calibrate(context, nullptr, 2, 0, 0)); }
    | ALTER DATABASE CALIBRATE DBSPACE TEMPORARY USING unsigned_integer size_unit_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CALIBRATE,
              pa_calibrate(context, nullptr, 2, uint32_t($7.num), int($8.num))); }
    | ALTER DATABASE CALIBRATE PARALLEL READ
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CALIBRATE, pa_calibrate(context, nullptr, 8, 0, 0)); }
    | ALTER DATABASE RESTORE DEFAULT CALIBRATION
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CALIBRATE, pa_calibrate(context, nullptr, 4, 0, 0)); }
    | CREATE MESSAGE unsigned_integer AS STRING_LITERAL message_user_opt message_language_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_MESSAGE,
              pa_message_definition(context, int32_t($3.num), $5.text, $6.text, $7.text)); }
    | DROP MESSAGE unsigned_integer message_language_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_MESSAGE,
              pa_message_definition(context, int32_t($3.num), nullptr, nullptr, $4.text)); }
    | DROP EVENT identifier
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_EVENT, $3.text); }
    | TRIGGER EVENT identifier
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_TRIGGER_EVENT, pa_trigger_event(context, $3.text, nullptr)); }
    | TRIGGER EVENT identifier '(' event_parameters ')'
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_TRIGGER_EVENT, pa_trigger_event(context, $3.text, $5.list)); }
    | WAIT FOR EVENT
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_WAIT_FOR_EVENT, pa_wait_for_event(context, nullptr)); }
    | WAIT FOR EVENT event_names
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_WAIT_FOR_EVENT, pa_wait_for_event(context, $4.list)); }
    | DROP SERVICE identifier
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_SERVICE, $3.text); }
    | DROP WEB SERVICE identifier
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_SERVICE, $4.text); }
    | database_statement
    | remote_server_statement
    | java_statement
    | event_statement
    | service_statement
    | replication_statement
    ;

/* SET with the setting's name (kind 105): pa_set_statement_option(value
 * form, fixed setting kind or 0, name, ON/OFF, number, second name,
 * table or host parameter). */
set_setting_statement
    : SET identifier on_off
        { $$.ptr = pa_set_statement_option(context, PA_SET_ON_OFF, 0, $2.text, int($3.num), 0, nullptr, nullptr); }
    | SET identifier unsigned_integer
        { $$.ptr = pa_set_statement_option(context, PA_SET_INTEGER, 0, $2.text, 0, int32_t($3.num), nullptr, nullptr); }
    | SET identifier identifier unsigned_integer
        { $$.ptr = pa_set_statement_option(context, PA_SET_INTEGER, 0, $2.text, 0, int32_t($4.num), $3.text, nullptr); }
    | SET identifier identifier
        { $$.ptr = pa_set_statement_option(context, PA_SET_NAME, 0, $2.text, 0, 0, $3.text, nullptr); }
    | SET identifier identifier on_off
        { $$.ptr = pa_set_statement_option(context, PA_SET_ON_OFF, 0, $2.text, int($4.num), 0, $3.text, nullptr); }
    | SET identifier set_keyword_value on_off
        { $$.ptr = pa_set_statement_option(context, PA_SET_ON_OFF, 0, $2.text, int($4.num), 0, $3.text, nullptr); }
    | SET identifier set_qualified_table on_off
        { $$.ptr = pa_set_statement_option(context, PA_SET_ON_OFF, 0, $2.text, int($4.num), 0, nullptr, $3.ptr); }
    | SET identifier STRING_LITERAL on_off
        { $$.ptr = pa_set_statement_option(context, PA_SET_STRING, 0, $2.text, int($4.num), 0, $3.text, nullptr); }
    | SET identifier set_host_parameter
        { $$.ptr = pa_set_statement_option(context, PA_SET_HOST, 0, $2.text, 0, 0, nullptr, $3.node); }
    | SET CHAR_CONVERT OFF
        { $$.ptr = pa_set_statement_option(context, PA_SET_CHARSET, PA_SETTING_CHAR_CONVERT, nullptr, 0, 0, nullptr,
                                           nullptr); }
    | SET CHAR_CONVERT ON char_convert_with
        { $$.ptr = pa_set_statement_option(context, PA_SET_CHARSET, PA_SETTING_CHAR_CONVERT, nullptr, 1, 0, $4.text,
                                           nullptr); }
    | SET CHAR_CONVERT identifier char_convert_with
        { $$.ptr = pa_set_statement_option(context, PA_SET_CHARSET, PA_SETTING_CHAR_CONVERT, $3.text, 0, 0, $4.text,
                                           nullptr); }
    | SET CURSOR ROWS unsigned_integer FOR identifier
        { $$.ptr = pa_set_statement_option(context, PA_SET_FOR, PA_SETTING_CURSOR_ROWS, nullptr, 0, int32_t($4.num),
                                           $6.text, nullptr); }
    | SET TRANSACTION ISOLATION LEVEL unsigned_integer
        { $$.ptr = pa_set_statement_option(context, PA_SET_INTEGER, PA_SETTING_ISOLATION, nullptr, 0,
                                           int32_t($5.num), nullptr, nullptr); }
    | SET TRANSACTION ISOLATION LEVEL isolation_level
        { $$.ptr = pa_set_statement_option(context, PA_SET_ISOLATION, PA_SETTING_ISOLATION, nullptr, 0,
                                           int32_t($5.num), nullptr, nullptr); }
    | SET CLOSE ON identifier on_off
        { $$.ptr = pa_set_statement_option(context, PA_SET_ON_OFF, PA_SETTING_CLOSE, nullptr, int($5.num), 0, $4.text,
                                           nullptr); }
    ;

/* The reserved words a setting may take as its second name: their text. */
set_keyword_value
    : SELECT
        { $$.text = pa_keyword_identifier(context, $1.num); }
    | FROM
        { $$.text = pa_keyword_identifier(context, $1.num); }
    | ORDER
        { $$.text = pa_keyword_identifier(context, $1.num); }
    | TABLE
        { $$.text = pa_keyword_identifier(context, $1.num); }
    | PROCEDURE
        { $$.text = pa_keyword_identifier(context, $1.num); }
    | EXECUTE
        { $$.text = pa_keyword_identifier(context, $1.num); }
    ;

/* A table with its qualifier (a bare name is the second-name form). */
set_qualified_table
    : identifier '.' identifier
        { $$.ptr = pa_object_name(context, nullptr, nullptr, $1.text, $3.text); }
    | identifier '.' identifier '.' identifier
        { $$.ptr = pa_object_name(context, nullptr, $1.text, $3.text, $5.text); }
    ;

set_host_parameter
    : HOST_VARIABLE
        { $$.node = pa_host_variable_ref(context, $1.text); }
    | PARAMETER_MARKER
        { $$.node = pa_host_variable(context, nullptr); }
    ;

/* WITH AUTO (one token from the lexer) is the conversion "auto". */
char_convert_with
    : %empty
        { $$.text = nullptr; }
    | WITH identifier
        { $$.text = $2.text; }
    | WITH_AUTO
        { $$.text = pa_constant_intern(context, E_IDENT, "auto", 4, false); }
    ;

/* name = value, ... of TRIGGER EVENT. */
event_parameters
    : identifier EQ expression
        { $$.list = pa_list_append(context, nullptr, pa_event_parameter(context, $1.text, $3.node)); }
    | event_parameters ',' identifier EQ expression
        { $$.list = pa_list_extend(context, $1.list, pa_event_parameter(context, $3.text, $5.node)); }
    ;

event_names
    : identifier
        { $$.list = pa_list_append(context, nullptr, $1.text); }
    | event_names ',' identifier
        { $$.list = pa_list_extend(context, $1.list, $3.text); }
    ;

/* FORWARD TO's server and the one statement to send there. */
forward_server
    : identifier
    | STRING_LITERAL
    ;

forward_text
    : STRING_LITERAL
    | BRACE_STRING_LITERAL
    | identifier
    ;

/* Bit 0 INTERNAL, bit 1 TEMPORARY, bit 2 EXISTING, in the order written. */
set_option_flags
    : INTERNAL
        { $$.num = 1; }
    | EXISTING
        { $$.num = 4; }
    | TEMPORARY
        { $$.num = 2; }
    | INTERNAL EXISTING
        { $$.num = 5; }
    | INTERNAL TEMPORARY
        { $$.num = 3; }
    | EXISTING TEMPORARY
        { $$.num = 6; }
    | INTERNAL EXISTING TEMPORARY
        { $$.num = 7; }
    ;

table_or_view
    : TABLE
        { $$.num = 0; }
    | MATERIALIZED VIEW
        { $$.num = 1; }
    ;

/* 0 for WITH EXPRESS CHECK, 1 otherwise. */
validate_check_opt
    : %empty
        { $$.num = 1; }
    | WITH DATA CHECK
        { $$.num = 1; }
    | WITH INDEX CHECK
        { $$.num = 1; }
    | WITH FULL CHECK
        { $$.num = 1; }
    | WITH EXPRESS CHECK
        { $$.num = 0; }
    ;

reorganize_target
    : %empty
        { $$.ptr = pa_reorganize_target(context, PA_REORG_TABLE, nullptr); }
    | INDEX identifier
        { $$.ptr = pa_reorganize_target(context, PA_REORG_INDEX, $2.text); }
    | FOREIGN KEY identifier
        { $$.ptr = pa_reorganize_target(context, PA_REORG_FOREIGN_KEY, $3.text); }
    | PRIMARY KEY
        { $$.ptr = pa_reorganize_target(context, PA_REORG_PRIMARY_KEY, nullptr); }
    ;

tracing_target
    : LOCAL DATABASE
        { $$.text = pa_constant_intern(context, E_STRING, "local", 5, false); }
    | STRING_LITERAL
    ;

time_unit
    : MINUTES
        { $$.num = 1; }
    | HOURS
        { $$.num = 2; }
    | DAYS
        { $$.num = 3; }
    ;

message_user_opt
    : %empty
        { $$.text = nullptr; }
    | USER user_name
        { $$.text = $2.text; }
    ;

message_language_opt
    : %empty
        { $$.text = nullptr; }
    | FOR STRING_LITERAL
        { $$.text = $2.text; }
    ;

unconditionally_opt
    : %empty
        { $$.num = 0; }
    | UNCONDITIONALLY
        { $$.num = 1; }
    ;

/* Upgrades, backups, restores, starting and stopping. */
database_statement
    : ALTER DATABASE UPGRADE upgrade_option_list_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_DATABASE_UPGRADE,
              pa_upgrade_database(context, static_cast<pa_DatabaseOption *>($4.ptr))); }
    | START DATABASE STRING_LITERAL start_option_list_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_START_DATABASE,
              pa_start_database(context, static_cast<pa_StartOption *>($4.ptr), $3.text)); }
    | STOP DATABASE identifier unconditionally_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_STOP_DATABASE, pa_stop_database(context, $3.text, int($4.num))); }
    | ALTER DATABASE SET PARTNER FAILOVER
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_DATABASE_PARTNER_FAILOVER, pa_stop_database(context, nullptr, 0)); }
    | ALTER DATABASE identifier FORCE START
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_DATABASE_FORCE_START, $3.text); }
    | BACKUP DATABASE backup_option_list_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_BACKUP_DATABASE,
                                         pa_backup(context, static_cast<pa_BackupOption *>($3.ptr))); }
    | RESTORE DATABASE string_or_variable restore_option_list_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_RESTORE_DATABASE,
              pa_restore(context, $3.node, static_cast<pa_BackupOption *>($4.ptr))); }
    ;

/* The database files: creating, altering, dropping and copying them. */
database_file_statement
    : CREATE DATABASE STRING_LITERAL database_option_list_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_DATABASE,
              pa_create_database(context, static_cast<pa_DatabaseOption *>($4.ptr), 0, $3.text)); }
    | ALTER DATABASE STRING_LITERAL MODIFY modify_option_list_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_DATABASE_MODIFY,
              pa_alter_database_modify(context, $3.text, static_cast<pa_DatabaseOption *>($5.ptr))); }
    | ALTER DATABASE REMOVE JAVA
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_DATABASE_REMOVE_JAVA, nullptr); }
    | ALTER DATABASE SET IDENTITY STRING_LITERAL
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_DATABASE_SET_IDENTITY, $5.text); }
    | DROP DATABASE STRING_LITERAL
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_DATABASE, pa_drop_database(context, $3.text, nullptr)); }
    | DROP DATABASE STRING_LITERAL KEY STRING_LITERAL
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_DATABASE, pa_drop_database(context, $3.text, $5.text)); }
    | CREATE DECRYPTED FILE STRING_LITERAL FROM STRING_LITERAL KEY STRING_LITERAL
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_DECRYPTED_FILE,
              pa_create_decrypted_file(context, $6.text, $4.text, $8.text)); }
    | CREATE ENCRYPTED FILE STRING_LITERAL FROM STRING_LITERAL key_spec
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_ENCRYPTED_FILE,
              pa_create_encrypted_file(context, $6.text, $4.text, static_cast<pa_DatabaseOption *>($7.ptr), nullptr)); }
    | CREATE ENCRYPTED FILE STRING_LITERAL FROM STRING_LITERAL key_spec OLD KEY STRING_LITERAL
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_ENCRYPTED_FILE,
              pa_create_encrypted_file(context, $6.text, $4.text, static_cast<pa_DatabaseOption *>($7.ptr), $10.text)); }
    ;

transaction_log_keyword
    : TRANSACTION LOG
    | LOG
    ;

log_setting
    : OFF
        { $$.ptr = pa_database_option_value(context, PA_DBOPT_LOG, 0, 0, nullptr); }
    | ON
        { $$.ptr = pa_database_option_value(context, PA_DBOPT_LOG, 1, 0, nullptr); }
    | ON STRING_LITERAL
        { $$.ptr = pa_database_option_value(context, PA_DBOPT_LOG, 1, 0,
              pa_database_option_text(context, PA_DBOPT_LOG_FILE, $2.text, 0, nullptr)); }
    | ON STRING_LITERAL MIRROR STRING_LITERAL
        { $$.ptr = pa_database_option_value(context, PA_DBOPT_LOG, 1, 0,
              pa_database_option_text(context, PA_DBOPT_LOG_FILE, $2.text, 0,
                                      pa_database_option_text(context, PA_DBOPT_MIRROR, $4.text, 0, nullptr))); }
    ;

key_spec
    : KEY STRING_LITERAL
        { $$.ptr = pa_database_option_text(context, PA_DBOPT_KEY, $2.text, 0, nullptr); }
    | KEY STRING_LITERAL ALGORITHM STRING_LITERAL
        { $$.ptr = pa_database_option_text(context, PA_DBOPT_KEY, $2.text, 0,
                                           pa_database_option_text(context, PA_DBOPT_ALGORITHM, $4.text, 0, nullptr)); }
    ;

database_option_list_opt
    : %empty
        { $$.ptr = nullptr; }
    | database_option_list_opt database_option
        { $$.ptr = pa_database_option_append(static_cast<pa_DatabaseOption *>($1.ptr),
                                             static_cast<pa_DatabaseOption *>($2.ptr)); }
    ;

database_option
    : transaction_log_keyword log_setting
        { $$.ptr = $2.ptr; }
    | CASE RESPECT
        { $$.ptr = pa_database_option_value(context, PA_DBOPT_CASE, 1, 0, nullptr); }
    | CASE IGNORE
        { $$.ptr = pa_database_option_value(context, PA_DBOPT_CASE, 0, 0, nullptr); }
    | ACCENT RESPECT
        { $$.ptr = pa_database_option_value(context, PA_DBOPT_ACCENT, 'y', 0, nullptr); }
    | ACCENT IGNORE
        { $$.ptr = pa_database_option_value(context, PA_DBOPT_ACCENT, 'n', 0, nullptr); }
    | ACCENT FRENCH
        { $$.ptr = pa_database_option_value(context, PA_DBOPT_ACCENT, 'f', 0, nullptr); }
    | PAGE SIZE unsigned_integer
        { $$.ptr = pa_database_option_value(context, PA_DBOPT_PAGE_SIZE,
                                            pa_check_page_size(context, int64_t($3.num), false), 0, nullptr); }
    | PAGE SIZE unsigned_integer KB
        { $$.ptr = pa_database_option_value(context, PA_DBOPT_PAGE_SIZE,
                                            pa_check_page_size(context, int64_t($3.num), true), 0, nullptr); }
    | COLLATION STRING_LITERAL
        { $$.ptr = pa_database_option_text(context, PA_DBOPT_COLLATION, $2.text, 0, nullptr); }
    | COLLATION STRING_LITERAL DEFINITION STRING_LITERAL
        { $$.ptr = pa_database_option_text(context, PA_DBOPT_COLLATION, $2.text, 0,
                                           pa_database_option_text(context, PA_DBOPT_DEFINITION, $4.text, 0, nullptr)); }
    | COLLATION STRING_LITERAL DEFINITION identifier
        { $$.ptr = pa_database_option_text(context, PA_DBOPT_COLLATION, $2.text, 0,
                                           pa_database_option_variable(context, PA_DBOPT_DEFINITION, $4.text)); }
    | COLLATION FILE STRING_LITERAL
        { $$.ptr = pa_database_option_text(context, PA_DBOPT_COLLATION_FILE, $3.text, 0, nullptr); }
    | NCHAR COLLATION STRING_LITERAL
        { $$.ptr = pa_database_option_text(context, PA_DBOPT_NCHAR_COLLATION, $3.text, 0, nullptr); }
    | ENCODING STRING_LITERAL
        { $$.ptr = pa_database_option_text(context, PA_DBOPT_ENCODING, $2.text, 0, nullptr); }
    | ENCRYPTED database_encryption_setting
        { $$.ptr = $2.ptr; }
    | BLANK PADDING on_off
        { $$.ptr = pa_database_option_value(context, PA_DBOPT_BLANK_PADDING, int32_t($3.num), 0, nullptr); }
    | ZMT
        { $$.ptr = pa_database_option_value(context, PA_DBOPT_ZMT, 1, 0, nullptr); }
    | ZMT COMPATIBLE
        { $$.ptr = pa_database_option_value(context, PA_DBOPT_ZMT, 1, 0, nullptr); }
    | java_option
    | CHECKSUM on_off
        { $$.ptr = pa_database_option_value(context, PA_DBOPT_CHECKSUM, int32_t($2.num), 0, nullptr); }
    | DBA USER STRING_LITERAL
        { $$.ptr = pa_database_option_text(context, PA_DBOPT_DBA_USER, $3.text, 0, nullptr); }
    | DBA PASSWORD STRING_LITERAL
        { $$.ptr = pa_database_option_text(context, PA_DBOPT_DBA_PASSWORD, $3.text, 0, nullptr); }
    | DATABASE SIZE unsigned_integer size_unit
        { $$.ptr = pa_database_option_value(context, PA_DBOPT_DATABASE_SIZE, int32_t($3.num), 0,
                                            pa_database_option_value(context, PA_DBOPT_SIZE_UNIT, int32_t($4.num), 0,
                                                                     nullptr)); }
    | CAPABILITY STRING_LITERAL
        { $$.ptr = pa_database_capability(context, $2.text); }
    ;

/* The options JAVA, JLINKRA and (for UPGRADE) PROCEDURE share. */
java_option
    : JAVA on_off
        { $$.ptr = pa_database_option_value(context, PA_DBOPT_JAVA, int32_t($2.num), 0, nullptr); }
    | JAVA FROM FILE STRING_LITERAL
        { $$.ptr = pa_database_option_text(context, PA_DBOPT_JAVA_FILE, $4.text, 0, nullptr); }
    | JAVA JDK STRING_LITERAL
        { $$.ptr = pa_database_option_text(context, PA_DBOPT_JDK, $3.text, 0, nullptr); }
    | JLINKRA on_off
        { $$.ptr = pa_database_option_value(context, PA_DBOPT_JLINKRA, int32_t($2.num), 0, nullptr); }
    ;

size_unit
    : PAGES
        { $$.num = 1; }
    | BYTES
        { $$.num = 2; }
    | KB
        { $$.num = 3; }
    | MB
        { $$.num = 4; }
    | GB
        { $$.num = 5; }
    | TB
        { $$.num = 6; }
    ;

table_word_opt
    : %empty
        { $$.num = 0; }
    | TABLE
        { $$.num = 1; }
    ;

database_encryption_setting
    : table_word_opt OFF
        { $$.ptr = pa_database_option_flag(context, 0, int($1.num), 0, nullptr); }
    | table_word_opt ON
        { $$.ptr = pa_database_option_flag(context, 1, int($1.num), 0, nullptr); }
    | table_word_opt key_spec
        { $$.ptr = pa_database_option_flag(context, 1, int($1.num), 0, static_cast<pa_DatabaseOption *>($2.ptr)); }
    | table_word_opt ON key_spec
        { $$.ptr = pa_database_option_flag(context, 1, int($1.num), 0, static_cast<pa_DatabaseOption *>($3.ptr)); }
    | table_word_opt encryption_algorithm
        { $$.ptr = pa_database_option_flag(context, 1, int($1.num), 0, static_cast<pa_DatabaseOption *>($2.ptr)); }
    | table_word_opt ON encryption_algorithm
        { $$.ptr = pa_database_option_flag(context, 1, int($1.num), 0, static_cast<pa_DatabaseOption *>($3.ptr)); }
    ;

encryption_algorithm
    : ALGORITHM STRING_LITERAL
        { $$.ptr = pa_database_option_text(context, PA_DBOPT_ALGORITHM, $2.text, 0, nullptr); }
    | ALGORITHM STRING_LITERAL KEY STRING_LITERAL
        { $$.ptr = pa_database_option_text(context, PA_DBOPT_ALGORITHM, $2.text, 0,
                                           pa_database_option_text(context, PA_DBOPT_KEY, $4.text, 0, nullptr)); }
    ;

modify_option_list_opt
    : %empty
        { $$.ptr = nullptr; }
    | modify_option_list_opt transaction_log_keyword log_setting
        { $$.ptr = pa_database_option_append(static_cast<pa_DatabaseOption *>($1.ptr),
                                             static_cast<pa_DatabaseOption *>($3.ptr)); }
    | modify_option_list_opt KEY STRING_LITERAL
        { $$.ptr = pa_database_option_append(static_cast<pa_DatabaseOption *>($1.ptr),
              pa_database_option_text(context, PA_DBOPT_KEY, $3.text, 0, nullptr)); }
    ;

upgrade_option_list_opt
    : %empty
        { $$.ptr = nullptr; }
    | upgrade_option_list_opt java_option
        { $$.ptr = pa_database_option_append(static_cast<pa_DatabaseOption *>($1.ptr),
                                             static_cast<pa_DatabaseOption *>($2.ptr)); }
    | upgrade_option_list_opt PROCEDURE on_off
        { $$.ptr = pa_database_option_append(static_cast<pa_DatabaseOption *>($1.ptr),
              pa_database_option_value(context, PA_DBOPT_PROCEDURE, int32_t($3.num), 0, nullptr)); }
    ;

backup_option_list_opt
    : %empty
        { $$.ptr = nullptr; }
    | backup_option_list_opt backup_option
        { $$.ptr = pa_backup_option_append(static_cast<pa_BackupOption *>($1.ptr),
                                           static_cast<pa_BackupOption *>($2.ptr)); }
    ;

backup_option
    : CRC on_off
        { $$.ptr = pa_backup_option_flag(context, PA_BACKUP_CRC, int32_t($2.num)); }
    | ATTENDED on_off
        { $$.ptr = pa_backup_option_flag(context, PA_BACKUP_ATTENDED, int32_t($2.num)); }
    | HISTORY on_off
        { $$.ptr = pa_backup_option_flag(context, PA_BACKUP_HISTORY, int32_t($2.num)); }
    | BLOCK FACTOR unsigned_integer
        { $$.ptr = pa_backup_option_flag(context, PA_BACKUP_BLOCK_FACTOR, int32_t($3.num)); }
    | FULL
        { $$.ptr = pa_backup_option_flag(context, PA_BACKUP_FULL, 1); }
    | INCREMENTAL
        { $$.ptr = pa_backup_option_flag(context, PA_BACKUP_INCREMENTAL, 1); }
    | INCREMENTAL SINCE FULL
        { $$.ptr = pa_backup_option_flag(context, PA_BACKUP_INCREMENTAL_SINCE_FULL, 1); }
    | DBFILE ONLY
        { $$.ptr = pa_backup_option_flag(context, PA_BACKUP_DBFILE_ONLY, 1); }
    | TRANSACTION LOG RENAME
        { $$.ptr = pa_backup_option_flag(context, PA_BACKUP_LOG_RENAME, 1); }
    | TRANSACTION LOG TRUNCATE
        { $$.ptr = pa_backup_option_flag(context, PA_BACKUP_LOG_TRUNCATE, 1); }
    | TRANSACTION LOG ONLY
        { $$.ptr = pa_backup_option_flag(context, PA_BACKUP_LOG_ONLY, 1); }
    | TRANSACTION LOG RENAME MATCH
        { $$.ptr = pa_backup_option_flag(context, PA_BACKUP_LOG_RENAME_MATCH, 1); }
    | DIRECTORY string_or_variable
        { $$.ptr = pa_backup_option_text(context, PA_BACKUP_DIRECTORY, $2.node); }
    | TO string_or_variable backup_size_opt backup_stacker_opt
        { $$.ptr = pa_backup_option_target(context, PA_BACKUP_TO, $2.node, int32_t($3.num), int32_t($4.num)); }
    | WITH COMMENT STRING_LITERAL
        { $$.ptr = pa_backup_option_text2(context, PA_BACKUP_COMMENT, $3.text); }
    | WAIT BEFORE START
        { $$.ptr = pa_backup_option_flag(context, PA_BACKUP_WAIT_BEFORE_START, 1); }
    | WAIT AFTER END
        { $$.ptr = pa_backup_option_flag(context, PA_BACKUP_WAIT_AFTER_END, 1); }
    | ON EXISTING ERROR
        { $$.ptr = pa_backup_option_flag(context, PA_BACKUP_ON_EXISTING_ERROR, 1); }
    | WITH CHECKPOINT LOG checkpoint_log_mode
        { $$.ptr = pa_backup_option_flag(context, PA_BACKUP_CHECKPOINT_LOG, int32_t($4.num)); }
    | AUTO TUNE WRITERS on_off
        { $$.ptr = pa_backup_option_flag(context, PA_BACKUP_AUTO_TUNE, int32_t($4.num)); }
    | MAX BLOCK unsigned_integer size_unit_opt
        { $$.ptr = pa_backup_option_size(context, PA_BACKUP_MAX_BLOCK, int32_t($3.num), int32_t($4.num)); }
    | MAX PARALLEL READ unsigned_integer
        { $$.ptr = pa_backup_option_flag(context, PA_BACKUP_MAX_PARALLEL, int32_t($4.num)); }
    ;

backup_size_opt
    : %empty
        { $$.num = 0; }
    | SIZE unsigned_integer
        { $$.num = $2.num; }
    ;

backup_stacker_opt
    : %empty
        { $$.num = 0; }
    | STACKER unsigned_integer
        { $$.num = $2.num; }
    ;

checkpoint_log_mode
    : AUTO
        { $$.num = 0; }
    | COPY
        { $$.num = 1; }
    | NO COPY
        { $$.num = 2; }
    | RECOVER
        { $$.num = 3; }
    ;

restore_option_list_opt
    : %empty
        { $$.ptr = nullptr; }
    | restore_option_list_opt restore_option
        { $$.ptr = pa_backup_option_append(static_cast<pa_BackupOption *>($1.ptr),
                                           static_cast<pa_BackupOption *>($2.ptr)); }
    ;

restore_option
    : FROM string_or_variable
        { $$.ptr = pa_backup_option_text(context, PA_BACKUP_FROM, $2.node); }
    | FROM string_or_variable CATALOG ONLY
        { $$.ptr = pa_backup_option_text(context, PA_BACKUP_FROM_CATALOG, $2.node); }
    | HISTORY on_off
        { $$.ptr = pa_backup_option_flag(context, PA_BACKUP_HISTORY, int32_t($2.num)); }
    | RENAME identifier TO string_or_variable
        { $$.ptr = pa_backup_option_pair(context, PA_BACKUP_RENAME, $2.text, $4.node); }
    | BLOCK FACTOR unsigned_integer
        { $$.ptr = pa_backup_option_flag(context, PA_BACKUP_BLOCK_FACTOR, int32_t($3.num)); }
    | KEY STRING_LITERAL
        { $$.ptr = pa_backup_option_text2(context, PA_BACKUP_KEY, $2.text); }
    ;

start_option_list_opt
    : %empty
        { $$.ptr = nullptr; }
    | start_option_list_opt start_option
        { $$.ptr = pa_start_option_append(static_cast<pa_StartOption *>($1.ptr),
                                          static_cast<pa_StartOption *>($2.ptr)); }
    ;

start_option
    : AS identifier
        { $$.ptr = pa_start_option_text(context, PA_START_AS, $2.text); }
    | AUTOSTOP on_off
        { $$.ptr = pa_start_option_flag(context, PA_START_AUTOSTOP, int32_t($2.num)); }
    | FOR READ ONLY
        { $$.ptr = pa_start_option_flag(context, PA_START_READ_ONLY, 1); }
    | KEY STRING_LITERAL
        { $$.ptr = pa_start_option_text(context, PA_START_KEY, $2.text); }
    | USING DISTINCT SQLSTATE
        { $$.ptr = pa_start_option_flag(context, PA_START_DISTINCT_SQLSTATE, 1); }
    | WITH SERVER NAME STRING_LITERAL
        { $$.ptr = pa_start_option_text(context, PA_START_SERVER_NAME, $4.text); }
    | DIRECTORY STRING_LITERAL
        { $$.ptr = pa_start_option_text(context, PA_START_DIRECTORY, $2.text); }
    | WITH TRUNCATE AT CHECKPOINT
        { $$.ptr = pa_start_option_flag(context, PA_START_TRUNCATE_AT_CHECKPOINT, 1); }
    ;

/* Remote servers and external logins. */
remote_server_statement
    : CREATE SERVER identifier CLASS STRING_LITERAL USING STRING_LITERAL
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_SERVER, pa_server(context, $3.text, $5.text, $7.text, 0)); }
    | CREATE SERVER identifier CLASS STRING_LITERAL USING STRING_LITERAL READ ONLY
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_SERVER, pa_server(context, $3.text, $5.text, $7.text, 1)); }
    | DROP SERVER identifier
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_SERVER, pa_server(context, $3.text, nullptr, nullptr, 0)); }
    | ALTER SERVER identifier server_capability_opt server_class_opt server_using_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_SERVER,
              pa_alter_server(context, $3.text, static_cast<pa_ServerCapability *>($4.ptr), $5.text, $6.text)); }
    | ALTER SERVER identifier CONNECTION CLOSE
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_SERVER, pa_alter_server_close(context, $3.text, 0)); }
    | ALTER SERVER identifier CONNECTION CLOSE CURRENT
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_SERVER, pa_alter_server_close(context, $3.text, 0)); }
    | ALTER SERVER identifier CONNECTION CLOSE ALL
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_SERVER, pa_alter_server_close(context, $3.text, -1)); }
    | ALTER SERVER identifier CONNECTION CLOSE unsigned_integer
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_SERVER,
                                         pa_alter_server_close(context, $3.text, int32_t($6.num))); }
    | CREATE EXTERNLOGIN identifier TO identifier
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_EXTERNLOGIN,
                                         pa_externlogin(context, $3.text, $5.text, nullptr, 0, nullptr)); }
    | CREATE EXTERNLOGIN identifier TO identifier REMOTE LOGIN identifier
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_EXTERNLOGIN,
                                         pa_externlogin(context, $3.text, $5.text, $8.text, 0, nullptr)); }
    | CREATE EXTERNLOGIN identifier TO identifier REMOTE LOGIN identifier IDENTIFIED BY password
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_EXTERNLOGIN,
                                         pa_externlogin(context, $3.text, $5.text, $8.text, 0, $11.node)); }
    | CREATE EXTERNLOGIN identifier TO identifier REMOTE LOGIN identifier IDENTIFIED BY ENCRYPTED encrypted_password
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_EXTERNLOGIN,
                                         pa_externlogin(context, $3.text, $5.text, $8.text, 1, $12.node)); }
    | DROP EXTERNLOGIN identifier TO identifier
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_EXTERNLOGIN,
                                         pa_externlogin(context, $3.text, $5.text, nullptr, 0, nullptr)); }
    | CREATE REMOTE message_word_opt TYPE identifier remote_address_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_REMOTE_TYPE, pa_remote_type(context, $5.text, $6.node)); }
    | ALTER REMOTE message_word_opt TYPE identifier remote_address_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_REMOTE_TYPE, pa_remote_type(context, $5.text, $6.node)); }
    | DROP REMOTE message_word_opt TYPE identifier
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_REMOTE_TYPE, pa_remote_type(context, $5.text, nullptr)); }
    ;

message_word_opt
    : %empty
    | MESSAGE
    ;

remote_address_opt
    : %empty
        { $$.node = nullptr; }
    | ADDRESS string_constant
        { $$.node = $2.node; }
    ;

server_capability_opt
    : %empty
        { $$.ptr = nullptr; }
    | CAPABILITY identifier on_off
        { $$.ptr = pa_server_capability(context, $2.text, int($3.num)); }
    ;

server_class_opt
    : %empty
        { $$.text = nullptr; }
    | CLASS STRING_LITERAL
        { $$.text = $2.text; }
    ;

server_using_opt
    : %empty
        { $$.text = nullptr; }
    | USING STRING_LITERAL
        { $$.text = $2.text; }
    ;

/* Java classes in the database. */
java_statement
    : INSTALL JAVA install_mode FROM FILE string_or_variable
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_INSTALL_JAVA,
              pa_install_java(context, int($3.num), nullptr, 0, nullptr, $6.node, nullptr, 0, 0)); }
    | INSTALL JAVA install_mode FROM expression
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_INSTALL_JAVA,
              pa_install_java(context, int($3.num), nullptr, 0, nullptr, nullptr, $5.node, 0, 0)); }
    | INSTALL JAVA install_mode JAR STRING_LITERAL java_only_opt FROM expression
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_INSTALL_JAVA,
              pa_install_java(context, int($3.num), $5.text, 0, $6.list, nullptr, $8.node, 0, 0)); }
    | INSTALL JAVA install_mode JAR STRING_LITERAL java_only_opt FROM FILE string_or_variable
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_INSTALL_JAVA,
              pa_install_java(context, int($3.num), $5.text, 0, $6.list, $9.node, nullptr, 0, 0)); }
    | INSTALL JAVA install_mode JAR STRING_LITERAL COMPONENT FROM expression
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_INSTALL_JAVA,
              pa_install_java(context, int($3.num), $5.text, 0, nullptr, nullptr, $8.node, 1, 0)); }
    | INSTALL JAVA install_mode JAR STRING_LITERAL COMPONENT FROM FILE string_or_variable
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_INSTALL_JAVA,
              pa_install_java(context, int($3.num), $5.text, 0, nullptr, $9.node, nullptr, 1, 0)); }
    | INSTALL JAVA install_mode EXTERNAL JAR STRING_LITERAL java_only_opt FROM FILE string_or_variable
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_INSTALL_JAVA,
              pa_install_java(context, int($3.num), $6.text, 1, $7.list, $10.node, nullptr, 0, 0)); }
    | INSTALL JAVA install_mode EJB STRING_LITERAL FROM FILE string_or_variable
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_INSTALL_JAVA,
              pa_install_java(context, int($3.num), $5.text, 0, nullptr, $8.node, nullptr, 0, 1)); }
    | REMOVE JAVA CLASS java_class_list
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_REMOVE_JAVA, pa_java_objects(context, PA_JAVA_CLASS, $4.list, 0)); }
    | REMOVE JAVA PACKAGE java_class_list
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_REMOVE_JAVA, pa_java_objects(context, PA_JAVA_PACKAGE, $4.list, 0)); }
    | REMOVE JAVA JAR java_name_list retain_classes_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_REMOVE_JAVA,
                                         pa_java_objects(context, PA_JAVA_JAR, $4.list, int($5.num))); }
    | REMOVE JAVA EJB java_name_list retain_classes_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_REMOVE_JAVA,
                                         pa_java_objects(context, PA_JAVA_EJB, $4.list, int($5.num))); }
    | START JAVA
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_START_JAVA, nullptr); }
    | STOP JAVA
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_STOP_JAVA, nullptr); }
    ;

install_mode
    : %empty
        { $$.num = 0; }
    | NEW
        { $$.num = 0; }
    | UPDATE
        { $$.num = 1; }
    ;

java_only_opt
    : %empty
        { $$.list = nullptr; }
    | ONLY java_class_list
        { $$.list = $2.list; }
    ;

java_class_list
    : java_class_name
        { $$.list = pa_list_append(context, nullptr, $1.list); }
    | java_class_list ',' java_class_name
        { $$.list = pa_list_extend(context, $1.list, $3.list); }
    ;

/* The parts of a dotted class name, built from the right. */
java_class_name
    : identifier
        { $$.list = pa_list_push(context, nullptr, $1.text); }
    | '*'
        { $$.list = pa_list_push(context, nullptr, pa_constant_intern(context, E_STRING, "*", 1, false)); }
    | identifier '.' java_class_name
        { $$.list = pa_list_push(context, $3.list, $1.text); }
    ;

java_name_list
    : STRING_LITERAL
        { $$.list = pa_list_append(context, nullptr, $1.text); }
    | java_name_list ',' STRING_LITERAL
        { $$.list = pa_list_extend(context, $1.list, $3.text); }
    ;

retain_classes_opt
    : %empty
        { $$.num = 0; }
    | RETAIN CLASSES
        { $$.num = 1; }
    ;

/* ---- Events -------------------------------------------------------------- */

event_statement
    : CREATE EVENT identifier event_type_opt event_condition_opt event_schedules_opt event_enable_opt
      event_location_opt event_handler_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_EVENT,
              pa_create_event(context, $3.text, $4.text, $5.node, $6.list, int($7.num), int($8.num),
                              static_cast<pa_EventHandler *>($9.ptr))); }
    | ALTER EVENT identifier event_alterations
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_EVENT, pa_alter_event(context, $3.text, $4.list)); }
    ;

event_type_opt
    : %empty
        { $$.text = nullptr; }
    | TYPE identifier
        { $$.text = $2.text; }
    ;

event_condition_opt
    : %empty
        { $$.node = nullptr; }
    | event_condition
    ;

/* WHERE NULL, or comparisons of a call with a number joined by AND from
 * the right. */
event_condition
    : WHERE NULL
        { $$.node = pa_special_value(context, E_NULL); }
    | WHERE event_condition_terms
        { $$ = $2; }
    ;

event_condition_terms
    : event_condition_term
    | event_condition_term AND event_condition_terms
        { $$.node = pa_binary(context, E_AND, $1.node, $3.node); }
    ;

event_condition_term
    : identifier '(' argument_list_opt ')' comparison_operator unsigned_integer_literal
        { $$.node = pa_binary(context, uint32_t($5.num),
              pa_function_call(context, pa_name(context, nullptr, nullptr, $1.text), $3.list, nullptr, nullptr, 1, 1, 0),
              $6.node); }
    ;

event_schedules_opt
    : %empty
        { $$.list = nullptr; }
    | event_schedule_list
    ;

event_schedule_list
    : schedule
        { $$.list = pa_list_append(context, nullptr, $1.ptr); }
    | event_schedule_list ',' schedule
        { $$.list = pa_list_extend(context, $1.list, $3.ptr); }
    ;

schedule
    : SCHEDULE schedule_time schedule_every_opt schedule_days_opt schedule_start_date_opt
        { $$.ptr = pa_schedule(context, nullptr, static_cast<pa_ScheduleTime *>($2.ptr), $5.node,
                               static_cast<pa_ScheduleEvery *>($3.ptr), $4.list); }
    | SCHEDULE identifier schedule_time schedule_every_opt schedule_days_opt schedule_start_date_opt
        { $$.ptr = pa_schedule(context, $2.text, static_cast<pa_ScheduleTime *>($3.ptr), $6.node,
                               static_cast<pa_ScheduleEvery *>($4.ptr), $5.list); }
    ;

schedule_time
    : START TIME string_constant
        { $$.ptr = pa_schedule_time(context, $3.node, nullptr); }
    | BETWEEN string_constant AND string_constant
        { $$.ptr = pa_schedule_time(context, $2.node, $4.node); }
    ;

schedule_every_opt
    : %empty
        { $$.ptr = nullptr; }
    | EVERY unsigned_integer_literal HOURS
        { $$.ptr = pa_schedule_every(context, $2.node, 1); }
    | EVERY unsigned_integer_literal MINUTES
        { $$.ptr = pa_schedule_every(context, $2.node, 2); }
    | EVERY unsigned_integer_literal SECONDS
        { $$.ptr = pa_schedule_every(context, $2.node, 3); }
    ;

/* The days of the week by name, or of the month by number. */
schedule_days_opt
    : %empty
        { $$.list = nullptr; }
    | ON '(' schedule_day_names ')'
        { $$ = $3; }
    | ON '(' schedule_day_numbers ')'
        { $$ = $3; }
    ;

schedule_day_names
    : string_constant
        { $$.list = pa_list_append(context, nullptr, $1.node); }
    | schedule_day_names ',' string_constant
        { $$.list = pa_list_extend(context, $1.list, $3.node); }
    ;

schedule_day_numbers
    : unsigned_integer_literal
        { $$.list = pa_list_append(context, nullptr, $1.node); }
    | schedule_day_numbers ',' unsigned_integer_literal
        { $$.list = pa_list_extend(context, $1.list, $3.node); }
    ;

schedule_start_date_opt
    : %empty
        { $$.node = nullptr; }
    | START DATE string_constant
        { $$ = $3; }
    ;

/* 0 when not written, 1 ENABLE, 2 DISABLE. */
event_enable_opt
    : %empty
        { $$.num = 0; }
    | event_enable
    ;

event_enable
    : ENABLE
        { $$.num = 1; }
    | DISABLE
        { $$.num = 2; }
    ;

/* 2 (everywhere) when not written. */
event_location_opt
    : %empty
        { $$.num = 2; }
    | event_location
    ;

event_location
    : AT CONSOLIDATED
        { $$.num = 0; }
    | AT REMOTE
        { $$.num = 1; }
    | AT ALL
        { $$.num = 2; }
    ;

event_handler_opt
    : %empty
        { $$.ptr = nullptr; }
    | event_handler
    ;

/* The handler's text is the event's kept source. */
event_handler
    : HANDLER source_copy_start line_marker2 compound_statement
        { $$.ptr = pa_event_handler(context,
              pa_set_statement_line(context, pa_statement(context, PA_KIND_COMPOUND, $4.ptr), int($3.num)), nullptr); }
    | HANDLER EXTERNAL STRING_LITERAL
        { $$.ptr = pa_event_handler(context, nullptr, $3.text); }
    ;

event_alterations
    : event_alteration
        { $$.list = pa_list_append(context, nullptr, $1.ptr); }
    | event_alterations event_alteration
        { $$.list = pa_list_extend(context, $1.list, $2.ptr); }
    ;

event_alteration
    : ADD schedule
        { $$.ptr = pa_event_alteration(context, PA_ALTER_ADD_SCHEDULE, $2.ptr); }
    | modify_word schedule
        { $$.ptr = pa_event_alteration(context, PA_ALTER_MODIFY_SCHEDULE, $2.ptr); }
    | schedule
        { $$.ptr = pa_event_alteration(context, PA_ALTER_MODIFY_SCHEDULE, $1.ptr); }
    | DELETE SCHEDULE identifier
        { $$.ptr = pa_event_alteration(context, PA_ALTER_DELETE_SCHEDULE, $3.text); }
    | modify_word event_handler
        { $$.ptr = pa_event_alteration(context, PA_ALTER_HANDLER, $2.ptr); }
    | event_handler
        { $$.ptr = pa_event_alteration(context, PA_ALTER_HANDLER, $1.ptr); }
    | DELETE HANDLER
        { $$.ptr = pa_event_alteration(context, PA_ALTER_DELETE_HANDLER, nullptr); }
    | event_enable
        { $$.ptr = pa_event_alteration(context, PA_ALTER_ENABLE, reinterpret_cast<void *>(intptr_t($1.num))); }
    | event_location
        { $$.ptr = pa_event_alteration(context, PA_ALTER_LOCATION, reinterpret_cast<void *>(intptr_t($1.num))); }
    | TYPE identifier
        { $$.ptr = pa_event_alteration(context, PA_ALTER_TYPE, $2.text); }
    | DELETE TYPE
        { $$.ptr = pa_event_alteration(context, PA_ALTER_DELETE_TYPE, nullptr); }
    | event_condition
        { $$.ptr = pa_event_alteration(context, PA_ALTER_CONDITION, $1.node); }
    ;

modify_word
    : MODIFY
    | ALTER
    ;

/* ---- Web services ------------------------------------------------------------ */

service_statement
    : CREATE SERVICE service_definition
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_SERVICE, $3.ptr); }
    | CREATE WEB SERVICE service_definition
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_SERVICE, $4.ptr); }
    | ALTER SERVICE service_definition
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_SERVICE, $3.ptr); }
    | ALTER WEB SERVICE service_definition
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_SERVICE, $4.ptr); }
    ;

service_definition
    : identifier service_attributes_opt
        { $$.ptr = pa_service_definition(context, $1.text, $2.list, nullptr); }
    | identifier service_attributes_opt AS service_body
        { $$.ptr = pa_service_definition(context, $1.text, $2.list, $4.stmt); }
    ;

service_attributes_opt
    : %empty
        { $$.list = nullptr; }
    | service_attributes_opt service_attribute
        { $$.list = pa_list_extend(context, $1.list, $2.ptr); }
    ;

/* pa_service_attribute(text, on/off, kind). */
service_attribute
    : TYPE STRING_LITERAL
        { $$.ptr = pa_service_attribute(context, $2.text, 0, 0); }
    | AUTHORIZATION on_off
        { $$.ptr = pa_service_attribute(context, nullptr, int($2.num), 1); }
    | SECURE on_off
        { $$.ptr = pa_service_attribute(context, nullptr, int($2.num), 2); }
    | USER identifier
        { $$.ptr = pa_service_attribute(context, $2.text, 0, 3); }
    | USER NULL
        { $$.ptr = pa_service_attribute(context, nullptr, 0, 3); }
    | URL url_path_opt OFF
        { $$.ptr = pa_service_attribute(context, pa_constant_intern(context, E_STRING, "N", 1, false), 0, 4); }
    | URL url_path_opt ON
        { $$.ptr = pa_service_attribute(context, pa_constant_intern(context, E_STRING, "Y", 1, false), 0, 4); }
    | URL url_path_opt ELEMENTS
        { $$.ptr = pa_service_attribute(context, pa_constant_intern(context, E_STRING, "E", 1, false), 0, 4); }
    | USING identifier
        { $$.ptr = pa_service_attribute(context, $2.text, 0, 5); }
    | USING NULL
        { $$.ptr = pa_service_attribute(context, nullptr, 0, 5); }
    | USING STRING_LITERAL
        { $$.ptr = pa_service_attribute(context, $2.text, 0, 6); }
    | GROUP identifier
        { $$.ptr = pa_service_attribute(context, $2.text, 0, 7); }
    | GROUP NULL
        { $$.ptr = pa_service_attribute(context, nullptr, 0, 7); }
    | FORMAT STRING_LITERAL
        { $$.ptr = pa_service_attribute(context, $2.text, 0, 8); }
    | FORMAT NULL
        { $$.ptr = pa_service_attribute(context, nullptr, 0, 8); }
    | DATATYPE IN
        { $$.ptr = pa_service_attribute(context, pa_constant_intern(context, E_STRING, "IN", 2, false), 0, 9); }
    | DATATYPE OUT
        { $$.ptr = pa_service_attribute(context, pa_constant_intern(context, E_STRING, "OUT", 3, false), 0, 9); }
    | DATATYPE ON
        { $$.ptr = pa_service_attribute(context, pa_constant_intern(context, E_STRING, "ON", 2, false), 0, 9); }
    | DATATYPE OFF
        { $$.ptr = pa_service_attribute(context, pa_constant_intern(context, E_STRING, "OFF", 3, false), 0, 9); }
    ;

url_path_opt
    : %empty
    | PATH
    ;

/* What the service runs: a statement of a procedure body, a query, or
 * nothing (NULL, an empty compound statement). */
service_body
    : server_statement
        { $$.stmt = pa_statement_from_context(context, $1.ptr); }
    | batch_common_statement
        { $$.stmt = pa_statement_from_context(context, $1.ptr); }
    | query_statement option_clause
        { $$.stmt = pa_query_statement(context, $1.node, 1, $2.ptr); }
    | NULL
        { $$.stmt = pa_statement(context, PA_KIND_COMPOUND, nullptr); }
    ;

/* ---- Replication: publications, subscriptions, synchronization ------------------- */

replication_statement
    : CREATE PUBLICATION object_name publication_kind_opt '(' article_list trailing_comma_opt ')'
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_PUBLICATION,
              pa_create_publication(context, static_cast<pa_ObjectName *>($3.ptr), $6.list, int($4.num))); }
    | ALTER PUBLICATION object_name publication_alterations
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_PUBLICATION,
              pa_alter_table(context, static_cast<pa_ObjectName *>($3.ptr), static_cast<pa_AlterAction *>($4.ptr), 1)); }
    | DROP PUBLICATION object_name
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_PUBLICATION,
              pa_drop_object(context, static_cast<pa_ObjectName *>($3.ptr), 0)); }
    | CREATE SUBSCRIPTION subscription_target with_synchronization_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_SUBSCRIPTION,
              pa_subscription_sync_flag(context, static_cast<pa_SyncTarget *>($3.ptr), int($4.num))); }
    | DROP SUBSCRIPTION subscription_target with_synchronization_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_SUBSCRIPTION,
              pa_subscription_sync_flag(context, static_cast<pa_SyncTarget *>($3.ptr), int($4.num))); }
    | SYNCHRONIZE SUBSCRIPTION subscription_target
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_SYNCHRONIZE_SUBSCRIPTION, $3.ptr); }
    | START SUBSCRIPTION subscription_target
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_START_SUBSCRIPTION, $3.ptr); }
    | STOP SUBSCRIPTION subscription_target
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_STOP_SUBSCRIPTION, $3.ptr); }
    | REMOTE SENT user_name remote_value_opt remote_confirm_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_REMOTE,
              pa_remote_message(context, PA_REMOTE_SENT, $3.text, $4.node, $5.node)); }
    | REMOTE RECEIVED user_name remote_value_opt remote_confirm_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_REMOTE,
              pa_remote_message(context, PA_REMOTE_RECEIVED, $3.text, $4.node, $5.node)); }
    | REMOTE RESEND user_name remote_value_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_REMOTE,
              pa_remote_message(context, PA_REMOTE_RESEND, $3.text, $4.node, nullptr)); }
    | REMOTE RERECEIVE user_name
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_REMOTE,
              pa_remote_message(context, PA_REMOTE_RERECEIVE, $3.text, nullptr, nullptr)); }
    | REMOTE RESET user_name
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_REMOTE,
              pa_remote_message(context, PA_REMOTE_RESET, $3.text, nullptr, nullptr)); }
    | REMOTE SEND user_name
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_REMOTE,
              pa_remote_message(context, PA_REMOTE_SEND, $3.text, nullptr, nullptr)); }
    | REMOTE USER user_name
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_REMOTE,
              pa_remote_message(context, PA_REMOTE_USER, $3.text, nullptr, nullptr)); }
    | PASSTHROUGH only_word_opt FOR user_list
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_PASSTHROUGH,
              pa_passthrough_only(context, pa_sync_target(context, nullptr, nullptr, $4.list, 1), int($2.num))); }
    | PASSTHROUGH only_word_opt FOR SUBSCRIPTION TO object_name subscription_value_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_PASSTHROUGH,
              pa_passthrough_only(context, pa_sync_target(context, pa_list_append(context, nullptr, $6.ptr), $7.node,
                                                          nullptr, 1), int($2.num))); }
    | PASSTHROUGH STOP
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_PASSTHROUGH, nullptr); }
    | CREATE SYNCHRONIZATION SUBSCRIPTION sync_publications_opt sync_users_opt sync_type_opt ADDRESS sync_name
      sync_options_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_SYNCHRONIZATION_SUBSCRIPTION,
              pa_create_synchronization(context, 0,
                  pa_sync_target_set(context, static_cast<pa_SyncTarget *>($5.ptr), $4.list), $6.node, $9.list, $8.node)); }
    | CREATE SYNCHRONIZATION USER sync_user_spec sync_type_opt ADDRESS sync_name sync_options_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_CREATE_SYNCHRONIZATION_SUBSCRIPTION,
              pa_create_synchronization(context, 0,
                  pa_sync_target_set(context, static_cast<pa_SyncTarget *>($4.ptr), nullptr), $5.node, $8.list, $7.node)); }
    | ALTER SYNCHRONIZATION SUBSCRIPTION TO object_name sync_alterations
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_SYNCHRONIZATION_SUBSCRIPTION,
              pa_alter_synchronization(context, static_cast<pa_ObjectName *>($5.ptr), nullptr,
                                       static_cast<pa_AlterAction *>($6.ptr))); }
    | ALTER SYNCHRONIZATION SUBSCRIPTION TO object_name FOR user_name sync_alterations
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_SYNCHRONIZATION_SUBSCRIPTION,
              pa_alter_synchronization(context, static_cast<pa_ObjectName *>($5.ptr), $7.text,
                                       static_cast<pa_AlterAction *>($8.ptr))); }
    | ALTER SYNCHRONIZATION SUBSCRIPTION FOR user_name sync_alterations
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_SYNCHRONIZATION_SUBSCRIPTION,
              pa_alter_synchronization(context, nullptr, $5.text, static_cast<pa_AlterAction *>($6.ptr))); }
    | ALTER SYNCHRONIZATION USER user_name sync_alterations
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_ALTER_SYNCHRONIZATION_SUBSCRIPTION,
              pa_alter_synchronization(context, nullptr, $4.text, static_cast<pa_AlterAction *>($5.ptr))); }
    | DROP SYNCHRONIZATION SUBSCRIPTION FOR user_list
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_SYNCHRONIZATION_SUBSCRIPTION,
              pa_sync_target(context, nullptr, nullptr, $5.list, 1)); }
    | DROP SYNCHRONIZATION USER user_list
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_SYNCHRONIZATION_SUBSCRIPTION,
              pa_sync_target(context, nullptr, nullptr, $4.list, 1)); }
    | DROP SYNCHRONIZATION SUBSCRIPTION TO publication_list unconditionally_opt
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_SYNCHRONIZATION_SUBSCRIPTION,
              pa_sync_target(context, $5.list, nullptr, nullptr, $6.num != 0 ? 0 : 1)); }
    | DROP SYNCHRONIZATION SUBSCRIPTION TO publication_list FOR user_list
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_DROP_SYNCHRONIZATION_SUBSCRIPTION,
              pa_sync_target(context, $5.list, nullptr, $7.list, 1)); }
    | START SYNCHRONIZATION DELETE
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_START_SYNCHRONIZATION_DELETE, nullptr); }
    | STOP SYNCHRONIZATION DELETE
        { $$.ptr = pa_set_statement_kind(context, PA_KIND_STOP_SYNCHRONIZATION_DELETE, nullptr); }
    ;

publication_kind_opt
    : %empty
        { $$.num = PA_PUBLICATION_LOGSCAN; }
    | FOR LOGSCAN
        { $$.num = PA_PUBLICATION_LOGSCAN; }
    | WITH SCRIPTED UPLOAD
        { $$.num = PA_PUBLICATION_SCRIPTED_UPLOAD; }
    | FOR DOWNLOAD ONLY
        { $$.num = PA_PUBLICATION_DOWNLOAD_ONLY; }
    ;

article_list
    : article
        { $$.list = pa_list_append_line(context, nullptr, $1.ptr); }
    | article_list ',' article
        { $$.list = pa_list_extend_line(context, $1.list, $3.ptr); }
    ;

article
    : TABLE object_name article_columns_opt article_alias_opt
        { $$.ptr = pa_article(context, static_cast<pa_ObjectName *>($2.ptr), $4.text, nullptr, nullptr, $3.list); }
    | TABLE object_name article_columns_opt article_alias_opt WHERE search_condition
        { $$.ptr = pa_article(context, static_cast<pa_ObjectName *>($2.ptr), $4.text, nullptr, $6.node, $3.list); }
    | TABLE object_name article_columns_opt article_alias_opt subscribe_by_clause
        { $$.ptr = pa_article(context, static_cast<pa_ObjectName *>($2.ptr), $4.text, $5.node, nullptr, $3.list); }
    | TABLE object_name article_columns_opt article_alias_opt WHERE search_condition subscribe_by_clause
        { $$.ptr = pa_article(context, static_cast<pa_ObjectName *>($2.ptr), $4.text, $7.node, $6.node, $3.list); }
    | TABLE object_name article_columns_opt article_alias_opt USING '(' upload_procedure_list trailing_comma_opt ')'
        { $$.ptr = pa_article_upload(context, static_cast<pa_ObjectName *>($2.ptr), $4.text, $3.list, $7.list); }
    ;

article_columns_opt
    : %empty
        { $$.list = nullptr; }
    | '(' column_list ')'
        { $$ = $2; }
    ;

article_alias_opt
    : %empty
        { $$.text = nullptr; }
    | AS identifier
        { $$.text = $2.text; }
    ;

upload_procedure_list
    : upload_procedure
        { $$.list = pa_list_append(context, nullptr, $1.ptr); }
    | upload_procedure_list ',' upload_procedure
        { $$.list = pa_list_extend(context, $1.list, $3.ptr); }
    ;

upload_procedure
    : object_name FOR UPLOAD upload_kind
        { $$.ptr = pa_upload_procedure(context, static_cast<pa_ObjectName *>($1.ptr), int($4.num)); }
    | PROCEDURE object_name FOR UPLOAD upload_kind
        { $$.ptr = pa_upload_procedure(context, static_cast<pa_ObjectName *>($2.ptr), int($5.num)); }
    ;

upload_kind
    : INSERT
        { $$.num = PA_UPLOAD_INSERT; }
    | DELETE
        { $$.num = PA_UPLOAD_DELETE; }
    | UPDATE
        { $$.num = PA_UPLOAD_UPDATE; }
    ;

/* Separated by ','; built in written order. */
publication_alterations
    : publication_alteration
    | publication_alterations ',' publication_alteration
        { $$.ptr = pa_alter_action_append(static_cast<pa_AlterAction *>($1.ptr), static_cast<pa_AlterAction *>($3.ptr)); }
    ;

publication_alteration
    : ADD article
        { $$.ptr = pa_alter_action(context, PA_PUBLICATION_ADD_ARTICLE, $2.ptr, nullptr); }
    | modify_word article
        { $$.ptr = pa_alter_action(context, PA_PUBLICATION_MODIFY_ARTICLE, $2.ptr, nullptr); }
    | DROP article
        { $$.ptr = pa_alter_action(context, PA_PUBLICATION_DROP_ARTICLE, $2.ptr, nullptr); }
    | DELETE article
        { $$.ptr = pa_alter_action(context, PA_PUBLICATION_DROP_ARTICLE, $2.ptr, nullptr); }
    | RENAME identifier
        { $$.ptr = pa_alter_action(context, PA_PUBLICATION_RENAME, $2.text, nullptr); }
    ;

subscription_target
    : TO object_name subscription_value_opt FOR user_list
        { $$.ptr = pa_sync_target(context, pa_list_append(context, nullptr, $2.ptr), $3.node, $5.list, 1); }
    ;

subscription_value_opt
    : %empty
        { $$.node = nullptr; }
    | '(' string_constant ')'
        { $$ = $2; }
    ;

with_synchronization_opt
    : %empty
        { $$.num = 0; }
    | WITH SYNCHRONIZATION
        { $$.num = 1; }
    ;

remote_value_opt
    : %empty
        { $$.node = nullptr; }
    | unsigned_integer_literal
    | string_constant
    ;

remote_confirm_opt
    : %empty
        { $$.node = nullptr; }
    | CONFIRM unsigned_integer_literal
        { $$ = $2; }
    ;

only_word_opt
    : %empty
        { $$.num = 0; }
    | ONLY
        { $$.num = 1; }
    ;

publication_list
    : object_name
        { $$.list = pa_list_append(context, nullptr, $1.ptr); }
    | publication_list ',' object_name
        { $$.list = pa_list_extend(context, $1.list, $3.ptr); }
    ;

sync_publications_opt
    : %empty
        { $$.list = nullptr; }
    | TO publication_list
        { $$ = $2; }
    ;

sync_users_opt
    : %empty
        { $$.ptr = nullptr; }
    | FOR sync_user_spec
        { $$ = $2; }
    ;

/* The users, active unless INACTIV is written. */
sync_user_spec
    : user_list
        { $$.ptr = pa_sync_target(context, nullptr, nullptr, $1.list, 1); }
    | user_list ACTIV
        { $$.ptr = pa_sync_target(context, nullptr, nullptr, $1.list, 1); }
    | user_list INACTIV
        { $$.ptr = pa_sync_target(context, nullptr, nullptr, $1.list, 0); }
    ;

sync_type_opt
    : %empty
        { $$.node = nullptr; }
    | TYPE sync_name
        { $$ = $2; }
    ;

/* A name (its identifier constant) or a string. */
sync_name
    : identifier
        { $$.node = pa_symbol_of($1.text); }
    | string_constant
    ;

sync_options_opt
    : %empty
        { $$.list = nullptr; }
    | OPTION sync_option_list
        { $$ = $2; }
    ;

sync_option_list
    : sync_option
        { $$.list = pa_list_append_line(context, nullptr, $1.ptr); }
    | sync_option_list ',' sync_option
        { $$.list = pa_list_extend_line(context, $1.list, $3.ptr); }
    ;

sync_option
    : identifier EQ sync_option_value
        { $$.ptr = pa_sync_option(context, $1.text, $3.node); }
    ;

sync_option_value
    : identifier
        { $$.node = pa_symbol_of($1.text); }
    | unsigned_integer_literal
    | DECIMAL_LITERAL
        { $$.node = pa_numeric_literal(context, static_cast<const uint8_t *>($1.ptr)); }
    | string_constant
    | set_host_parameter
    ;

/* One after another, without separators. */
sync_alterations
    : sync_alteration
    | sync_alterations sync_alteration
        { $$.ptr = pa_alter_action_append(static_cast<pa_AlterAction *>($1.ptr), static_cast<pa_AlterAction *>($2.ptr)); }
    ;

sync_alteration
    : TYPE sync_name
        { $$.ptr = pa_alter_action(context, PA_SYNC_ALTER_TYPE, $2.node, nullptr); }
    | ADDRESS sync_name
        { $$.ptr = pa_alter_action(context, PA_SYNC_ALTER_ADDRESS, $2.node, nullptr); }
    | ADD OPTION sync_option
        { $$.ptr = pa_alter_action(context, PA_SYNC_ALTER_ADD_OPTION, $3.ptr, nullptr); }
    | modify_word OPTION sync_option
        { $$.ptr = pa_alter_action(context, PA_SYNC_ALTER_MODIFY_OPTION, $3.ptr, nullptr); }
    | drop_word OPTION identifier
        { $$.ptr = pa_alter_action(context, PA_SYNC_ALTER_DROP_OPTION, nullptr, $3.text); }
    | drop_word ALL OPTION
        { $$.ptr = pa_alter_action(context, PA_SYNC_ALTER_DROP_OPTION, nullptr, nullptr); }
    | OPTION sync_option_list
        { $$.ptr = pa_alter_action(context, PA_SYNC_ALTER_OPTIONS, $2.list, nullptr); }
    ;
