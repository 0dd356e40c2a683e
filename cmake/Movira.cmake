# movira_library(<name> [DEPS <targets>...])
# A static library of the sources in the calling directory (globbed, so a new
# file needs no edit here). It is linked into libMovira.so and into the tests.
function(movira_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    # Headers only, so far.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# movira_test(<name> SOURCES <files>... [LIBS <targets>...] [LABELS <labels>...]
#             [ENVIRONMENT <VAR=value>...] [TIMEOUT <seconds>] [RUN_SERIAL])
# Every test case runs in a process of its own, because the log, SDL, FFmpeg
# and the throttle counters are process-wide.
function(movira_test name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} movira_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  # The environment goes through `env` in front of the test: an ENVIRONMENT list
  # would be flattened into separate properties by gtest_discover_tests.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "env;MOVIRA_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR};MOVIRA_TEST_BINARY_DIR=${CMAKE_BINARY_DIR};${ARG_ENVIRONMENT}")
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  # Tests whose timing checks need the machine to themselves.
  if(ARG_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
endfunction()
