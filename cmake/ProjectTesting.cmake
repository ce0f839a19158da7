# Test and fuzzer helpers shared by every module folder.
#
#   project_gtest(NAME SOURCES a.cc b.cc LIBS lib1 lib2 [LABELS l1 l2] [SANITIZE])
#     One GoogleTest program; every case becomes its own CTest test.
#     SANITIZE adds the label "sanitize": the sanitizer build runs those.
#   project_fuzzer(NAME SOURCES f.cc LIBS lib1 [CORPUS dir])
#     One libFuzzer target, built only with TORVIK_FUZZ=ON; the target
#     all_fuzzers builds every one of them and only what they need.

enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

function(project_gtest name)
  cmake_parse_arguments(A "SANITIZE" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(TORVIK_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(labels ${A_LABELS})
  if(A_SANITIZE)
    list(APPEND labels sanitize)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}")
endfunction()

function(project_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT TORVIK_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  if(NOT TARGET all_fuzzers)
    add_custom_target(all_fuzzers)
  endif()
  add_dependencies(all_fuzzers ${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_property(GLOBAL APPEND PROPERTY PROJECT_FUZZERS "${name}=${A_CORPUS}")
  # The list of fuzzers and their corpora, read by scripts/test.sh.
  get_property(all GLOBAL PROPERTY PROJECT_FUZZERS)
  string(REPLACE ";" "\n" text "${all}")
  file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "${text}\n")
endfunction()
