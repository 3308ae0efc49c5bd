# orv_parse_tables(GRAMMAR PREFIX OUT_DIR OUTS_VAR): the rules that turn a
# grammar source into PREFIX_tables_gen.h, PREFIX_actions_gen.inc and
# PREFIX_rules_gen.h (right-hand sides, for tests) in
# OUT_DIR: gen_parse_tables.py writes bison's input, bison builds the LALR(1)
# automaton (any warning, and any conflict precedence does not resolve,
# fails the build) and the script packs it. OUTS_VAR names the outputs.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(ORV_BISON bison REQUIRED)
set(ORV_PARSE_TABLES_GEN ${CMAKE_CURRENT_LIST_DIR}/gen_parse_tables.py)
set(ORV_KEYWORDS_TXT ${CMAKE_CURRENT_LIST_DIR}/keywords.txt)

function(orv_parse_tables grammar prefix out_dir outs_var)
  file(MAKE_DIRECTORY ${out_dir})
  set(_y ${out_dir}/${prefix}_bison.y)
  set(_xml ${out_dir}/${prefix}_bison.xml)
  set(_h ${out_dir}/${prefix}_tables_gen.h)
  set(_inc ${out_dir}/${prefix}_actions_gen.inc)
  set(_rules ${out_dir}/${prefix}_rules_gen.h)
  add_custom_command(OUTPUT ${_y}
    COMMAND ${Python3_EXECUTABLE} ${ORV_PARSE_TABLES_GEN} bison-input ${grammar} ${ORV_KEYWORDS_TXT} ${_y}
    DEPENDS ${ORV_PARSE_TABLES_GEN} ${grammar} ${ORV_KEYWORDS_TXT}
    COMMENT "Preparing the grammar ${prefix} for bison" VERBATIM)
  add_custom_command(OUTPUT ${_xml}
    COMMAND ${ORV_BISON} -Wall -Werror --xml=${_xml} -o ${out_dir}/${prefix}_bison_unused.c ${_y}
    DEPENDS ${_y}
    COMMENT "Building the LALR(1) automaton of ${prefix}" VERBATIM)
  add_custom_command(OUTPUT ${_h} ${_inc} ${_rules}
    COMMAND ${Python3_EXECUTABLE} ${ORV_PARSE_TABLES_GEN} tables ${grammar} ${ORV_KEYWORDS_TXT} ${_xml} ${prefix} ${out_dir}
    DEPENDS ${ORV_PARSE_TABLES_GEN} ${grammar} ${ORV_KEYWORDS_TXT} ${_xml}
    COMMENT "Packing the parse tables of ${prefix}" VERBATIM)
  set(${outs_var} ${_h} ${_inc} ${_rules} PARENT_SCOPE)
endfunction()

# orv_bison_trace_parser(GRAMMAR PREFIX OUT_DIR C_VAR): bison's own C parser
# of the grammar, whose actions report each rule number to
# pa_trace_reduction (for comparing the driver with it).
function(orv_bison_trace_parser grammar prefix out_dir c_var)
  file(MAKE_DIRECTORY ${out_dir})
  set(_y ${out_dir}/${prefix}_trace.y)
  set(_c ${out_dir}/${prefix}_trace_parser.c)
  add_custom_command(OUTPUT ${_y}
    COMMAND ${Python3_EXECUTABLE} ${ORV_PARSE_TABLES_GEN} bison-input ${grammar} ${ORV_KEYWORDS_TXT} ${_y} --trace
    DEPENDS ${ORV_PARSE_TABLES_GEN} ${grammar} ${ORV_KEYWORDS_TXT}
    COMMENT "Preparing the grammar ${prefix} for bison's own parser" VERBATIM)
  add_custom_command(OUTPUT ${_c}
    COMMAND ${ORV_BISON} -Wall -Werror -o ${_c} ${_y}
    DEPENDS ${_y}
    COMMENT "Building bison's parser of ${prefix}" VERBATIM)
  set(${c_var} ${_c} PARENT_SCOPE)
endfunction()
