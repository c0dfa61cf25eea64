# One library per subsystem folder: every .cc file in the folder belongs to it,
# so adding a component needs no edit here.
function(gnss_subsystem_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT sources)
    # A subsystem without components yet still links like the others.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${GNSS_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# One test program per subsystem, from every *_test.cc of its tests/ folder.
# The program is one CTest entry (SHARDS > 1: that many entries, each running
# its share of the cases by gtest's sharding), not one process per case: the
# suite fixtures (a database, a server, WebSocket peers) then start once per
# entry, which is most of a test run's time. The cases named in ALONE (gtest
# filters) read process-wide state as a fresh process has it (the write
# queues right after start, every log line of the process) and run in an
# entry of their own each. --gtest_brief keeps the output of a failing entry
# to its failures. COST orders the long entries first.
function(gnss_subsystem_tests name library)
  cmake_parse_arguments(ARG "" "SHARDS;COST" "DEPS;ALONE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc
       ${CMAKE_CURRENT_SOURCE_DIR}/*_fixture.cc)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources} ${PROJECT_SOURCE_DIR}/tests/crypto_setup.cc)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${GNSS_WARNINGS})
  target_link_libraries(${name} PRIVATE ${library} ${ARG_DEPS} gnss_test_support GTest::gtest GTest::gtest_main
                                        GTest::gmock)
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  if(NOT ARG_COST)
    set(ARG_COST 1)
  endif()
  # Tests pin the zone so dates and local times read the same on any machine.
  set(environment "TZ=Asia/Shanghai;GNSS_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/data")
  set(rest_filter "")
  foreach(filter IN LISTS ARG_ALONE)
    add_test(NAME ${name}/${filter} COMMAND ${name} --gtest_brief=1 --gtest_filter=${filter}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name}/${filter} PROPERTIES ENVIRONMENT "${environment}")
    string(APPEND rest_filter ":${filter}")
  endforeach()
  if(rest_filter)
    set(rest_filter "--gtest_filter=-${rest_filter}")
    string(REPLACE "=-:" "=-" rest_filter "${rest_filter}")
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(index RANGE ${last})
    set(entry_environment ${environment})
    if(ARG_SHARDS EQUAL 1)
      set(entry ${name})
    else()
      set(entry ${name}/${index})
      list(APPEND entry_environment GTEST_TOTAL_SHARDS=${ARG_SHARDS} GTEST_SHARD_INDEX=${index})
    endif()
    # A whole program under the sanitizers on a small machine takes minutes;
    # the run's --timeout stays for the entries of one case.
    add_test(NAME ${entry} COMMAND ${name} --gtest_brief=1 ${rest_filter} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${entry} PROPERTIES ENVIRONMENT "${entry_environment}" TIMEOUT 1500 COST ${ARG_COST})
  endforeach()
endfunction()
