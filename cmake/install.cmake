# What `cmake --install` puts under the prefix, in the layout the
# installation's file search expects (utils/messages/inst_search.cpp):
# programs in bin/, the libraries and provider modules in lib/, the message
# files in res/ (utils/messages adds it) and SQL scripts in scripts/. The
# $ORIGIN-relative RUNPATH (top CMakeLists.txt) lets the tree be moved.
#
# The `orv_server` target builds exactly what the installed server needs,
# nothing of the tests (scripts/run.sh builds only it).
set(_orv_programs orvsrv orvmkdb)
set(_orv_libraries orvengine orvtasks)
set(_orv_modules)
foreach(_module orvicu_r orvicu orvrsa_r orvecc_r ovcistub_r)
  if(TARGET ${_module})
    list(APPEND _orv_libraries ${_module})
    list(APPEND _orv_modules ${_module})
  endif()
endforeach()
install(TARGETS ${_orv_programs} RUNTIME DESTINATION bin)
install(TARGETS ${_orv_libraries} LIBRARY DESTINATION lib)
file(GLOB_RECURSE _orv_sql_scripts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/engine/*.sql)
if(_orv_sql_scripts)
  install(FILES ${_orv_sql_scripts} DESTINATION scripts)
endif()

add_custom_target(orv_server DEPENDS ${_orv_programs} ${_orv_libraries} orv_message_files orv_support_tool)

# The modules the programs load at run time and the message files: every
# test program depends on them (orv_add_gtest), so building one test target
# alone leaves nothing it loads missing.
add_custom_target(orv_runtime_files)
add_dependencies(orv_runtime_files ${_orv_modules} orv_message_files)
