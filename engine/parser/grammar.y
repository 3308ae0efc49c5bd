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
    | START_SEARCH_CONDITION search_condition
        { $$.stmt = pa_set_statement(context, PA_KIND_CREATE_DBSPACE, $2.ptr); }
    | START_EXPRESSION expression
        { $$.stmt = pa_set_statement(context, PA_KIND_CREATE_DBSPACE, $2.ptr); }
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
    | UPDATE '(' identifier ')'
        { $$.node = pa_update_test(context, pa_name(context, nullptr, nullptr, $3.text)); }
    | CONFLICT '(' identifier ')'
        { $$.node = pa_conflict_test(context, pa_name(context, nullptr, nullptr, $3.text)); }
    | TSEQUAL '(' argument_list ')'
        { $$.node = pa_unary(context, E_TSEQUAL,
                             pa_function_call(context, pa_name(context, nullptr, nullptr,
                                                               pa_constant_intern(context, E_IDENT, "tsequal", 7, false)),
                                              $3.list, nullptr, nullptr, 1, 1, 0)); }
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
        { $$.list = pa_list_append_line(context, $1.list, $3.ptr); }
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
        { $$.list = pa_list_append_line(context, $1.list, $3.text); }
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
        { $$.list = pa_list_append(context, $1.list, $3.node); }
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
        { $$.list = pa_list_append_line(context, $1.list, pa_variable_ref(context, $3.text)); }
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
        { $$.ptr = pa_call_argument_append(static_cast<pa_FromCallArg *>($1.ptr), static_cast<pa_FromCallArg *>($3.ptr)); }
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
        { $$.ptr = pa_order_list_append(static_cast<pa_OrderItem *>($1.ptr), static_cast<pa_OrderItem *>($3.ptr)); }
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
        { $$.list = pa_list_append(context, $1.list, $3.node); }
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
        { $$.list = pa_list_append(context, $1.list, $3.node); }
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
        { $$.list = pa_list_append_line(context, $1.list, $3.node); }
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
        { $$.list = pa_list_append(context, $1.list, $3.node); }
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
