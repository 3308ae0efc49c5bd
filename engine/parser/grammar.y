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

/* ---- Expressions ------------------------------------------------------ */

expression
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
    | '(' expression ')'
        { $$.node = pa_unary(context, E_PAREN, $2.node); }
    | primary '(' argument_list_opt ')'
        { $$.node = pa_function_call(context, $1.node, $3.list, nullptr, nullptr, 1, 1, 0); }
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

in_value_list
    : expression
        { $$.list = pa_list_append_arg(context, nullptr, $1.node); }
    | in_value_list ',' expression
        { $$.list = pa_list_append_arg(context, $1.list, $3.node); }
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
