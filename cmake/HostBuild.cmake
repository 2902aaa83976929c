# Host build: winsim as a shared library, each program as a loadable module that winsim maps
# once per simulated process (so every simulated process has its own globals), the product
# sources again as static libraries for unit tests, and the test executables.
set(TAVIK_SANITIZE "" CACHE STRING "address (with undefined) | thread | empty")
if(TAVIK_SANITIZE STREQUAL "address")
  # Product code has no RTTI, so the vptr check could not know the types of its classes when a
  # test (built with RTTI) uses them directly; it is left out.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TAVIK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

file(GLOB_RECURSE WINSIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/winsim/src/*.cpp)
add_library(winsim SHARED ${WINSIM_SOURCES})
target_include_directories(winsim PUBLIC ${CMAKE_SOURCE_DIR}/winsim/include)
# Calls inside the library go straight to its own functions (M(), Self() and the like run on
# every simulated call) instead of through the procedure linkage table.
target_compile_options(winsim PRIVATE ${TAVIK_WARNINGS} -fno-semantic-interposition)
target_link_libraries(winsim PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
# Under ThreadSanitizer winsim's own code is not instrumented: its simulated threads are fibers
# that hand over without ordering anything, and its bookkeeping (scheduler, queues, handle tables)
# is not the programs' to race on. It tells the runtime of the orderings that Windows gives
# (winsim/src/tsan.h), and every executable that runs it has the libc calls it makes ignored too
# (winsim/tsan_defaults.cpp).
if(TAVIK_SANITIZE STREQUAL "thread")
  target_compile_options(winsim PRIVATE -fno-sanitize=thread)
  target_compile_definitions(winsim PRIVATE WINSIM_TSAN=1)
  target_link_options(winsim PRIVATE -Wl,-Bsymbolic-functions)
  target_sources(winsim INTERFACE ${CMAKE_SOURCE_DIR}/winsim/tsan_defaults.cpp)
endif()

# Product code is built as it ships: no exceptions, no RTTI. Each source is compiled once, as the
# program modules need it, and the same objects serve the unit tests: position-independent,
# functions hidden from the dynamic symbol table, GCC's unique symbols off (they keep a module
# mapped after dlclose; clang, the fuzz build, makes none) and no sibling calls, so that every call
# into the platform keeps its caller's return address, by which the fault sweep names the call
# sites it fails.
set(TAVIK_PRODUCT_OPTIONS ${TAVIK_WARNINGS} -fno-exceptions -fno-rtti -fvisibility=hidden
    $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique> -fno-optimize-sibling-calls)

# What the programs share. A module takes from it only what its program uses.
add_library(tavik_common STATIC ${COMMON_SOURCES})
set_target_properties(tavik_common PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(tavik_common PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(tavik_common PRIVATE ${TAVIK_PRODUCT_OPTIONS})
target_link_libraries(tavik_common PUBLIC winsim)

function(tavik_host_program name main sources resources)
  # The program's code, linked into its module and into the unit tests that call it directly.
  add_library(${name}_lib STATIC ${sources})
  set_target_properties(${name}_lib PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${name}_lib PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/resources)
  target_compile_options(${name}_lib PRIVATE ${TAVIK_PRODUCT_OPTIONS})
  target_link_libraries(${name}_lib PUBLIC tavik_common)
  # The module that simulated processes load: the entry point and the resources, and from the
  # libraries what they reach. Clang leaves its sanitizer runtimes to the executable, so its
  # modules link with undefined sanitizer symbols.
  add_library(${name} MODULE ${main} ${resources})
  target_compile_options(${name} PRIVATE ${TAVIK_PRODUCT_OPTIONS})
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic $<$<CXX_COMPILER_ID:GNU>:-Wl,--no-undefined>)
  target_link_libraries(${name} PRIVATE ${name}_lib winsim)
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
endfunction()

tavik_host_program(TavikCtrl ${CMAKE_SOURCE_DIR}/agent/Main.cpp "${AGENT_SOURCES}"
                   ${CMAKE_SOURCE_DIR}/resources/agent_host.cpp)
tavik_host_program(TavikLogon ${CMAKE_SOURCE_DIR}/logon/Main.cpp "${LOGON_SOURCES}"
                   ${CMAKE_SOURCE_DIR}/resources/logon_host.cpp)
tavik_host_program(TavikRecord ${CMAKE_SOURCE_DIR}/recorder/Main.cpp "${RECORDER_SOURCES}"
                   ${CMAKE_SOURCE_DIR}/resources/recorder_host.cpp)
tavik_host_program(TavikSetup ${CMAKE_SOURCE_DIR}/setup/Main.cpp "${SETUP_SOURCES}"
                   ${CMAKE_SOURCE_DIR}/resources/setup_host.cpp)

# Where this build folder's modules and programs are, and the source tree: written for each build
# folder into a source of its own, so that no other object names a folder and a clone in another
# folder compiles to the same objects (which the compiler cache then shares).
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/generated/BuildPaths.cpp CONTENT
"// Written by CMake for this build folder.
#include \"BuildPaths.h\"

namespace tavik::build {
const char AGENT_MODULE[] = \"$<TARGET_FILE:TavikCtrl>\";
const char LOGON_MODULE[] = \"$<TARGET_FILE:TavikLogon>\";
const char RECORDER_MODULE[] = \"$<TARGET_FILE:TavikRecord>\";
const char SETUP_MODULE[] = \"$<TARGET_FILE:TavikSetup>\";
const char REPLAY_PROGRAM[] = \"$<TARGET_FILE:tavik-replay>\";
const char SOURCE_DIR[] = \"${CMAKE_SOURCE_DIR}\";
const char FAULT_SITES_DIR[] = \"${CMAKE_BINARY_DIR}/fault-sites\";
}  // namespace tavik::build
")
add_library(tavik_build_paths STATIC ${CMAKE_BINARY_DIR}/generated/BuildPaths.cpp)
target_include_directories(tavik_build_paths PUBLIC ${CMAKE_SOURCE_DIR}/tools)
target_compile_options(tavik_build_paths PRIVATE ${TAVIK_WARNINGS})

# The tests' support code, compiled once for every executable that drives simulated programs.
file(GLOB TAVIK_TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(tavik_test_support STATIC ${TAVIK_TEST_SUPPORT_SOURCES})
target_include_directories(tavik_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(tavik_test_support PRIVATE ${TAVIK_WARNINGS})
target_link_libraries(tavik_test_support PUBLIC winsim tavik_common tavik_build_paths GTest::gtest)

# The seeds of the schedule explorer's scenarios (tests/explore), as first-last.
set(TAVIK_EXPLORE_SEEDS "1-1000" CACHE STRING "seeds of the explorer's scenarios in the plain build")
set(TAVIK_EXPLORE_SANITIZER_SEEDS "1-50" CACHE STRING "seeds of the explorer's scenarios in the sanitizer builds")

# Tests: one executable per folder of tests/ (winsim, agent, logon, ...), all under CTest.
enable_testing()
include(GoogleTest)
file(GLOB TEST_DIRS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
foreach(dir ${TEST_DIRS})
  get_filename_component(area ${dir} NAME)
  if(NOT IS_DIRECTORY ${dir} OR area STREQUAL "wine" OR area STREQUAL "support" OR area STREQUAL "fuzz"
     OR area STREQUAL "sanitizer")
    continue()
  endif()
  # The fault sweep runs thousands of program runs; the plain build runs it, under the label
  # "faults", and the sanitizer builds run the focused tests of the faults it found instead.
  if(area STREQUAL "faults" AND NOT TAVIK_SANITIZE STREQUAL "")
    continue()
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    continue()
  endif()
  set(exe tests_${area})
  add_executable(${exe} ${sources})
  target_compile_options(${exe} PRIVATE ${TAVIK_WARNINGS})
  target_link_libraries(${exe} PRIVATE tavik_test_support GTest::gtest_main)
  if(area STREQUAL "agent")
    target_link_libraries(${exe} PRIVATE TavikCtrl_lib)
  elseif(area STREQUAL "logon")
    target_link_libraries(${exe} PRIVATE TavikLogon_lib)
  elseif(area STREQUAL "recorder")
    target_link_libraries(${exe} PRIVATE TavikRecord_lib)
  endif()
  add_dependencies(${exe} TavikCtrl TavikLogon TavikRecord TavikSetup)
  if(area STREQUAL "faults")
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS faults)
  elseif(area STREQUAL "explore")
    # The multi-thread scenarios under the schedule explorer, each for every seed of the range:
    # fewer under the sanitizers, which take several times as long per run.
    if(TAVIK_SANITIZE STREQUAL "")
      set(seeds ${TAVIK_EXPLORE_SEEDS})
    else()
      set(seeds ${TAVIK_EXPLORE_SANITIZER_SEEDS})
    endif()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS explore ENVIRONMENT WINSIM_EXPLORE_SEEDS=${seeds})
  else()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST)
  endif()
endforeach()

# What the ThreadSanitizer build reports (tests/sanitizer): a race between two simulated threads
# that nothing orders must be reported, with the name of the global they race on (not just any
# failure, which WILL_FAIL would accept); one that Windows' synchronisation orders must not be.
if(TAVIK_SANITIZE STREQUAL "thread")
  add_executable(race_fixture ${CMAKE_SOURCE_DIR}/tests/sanitizer/RaceFixture.cpp)
  target_compile_options(race_fixture PRIVATE ${TAVIK_WARNINGS})
  target_link_libraries(race_fixture PRIVATE winsim)
  foreach(case unordered timed-out-wait earlier-message)
    add_test(NAME RaceFixture.Reported.${case} COMMAND race_fixture ${case})
    set_tests_properties(RaceFixture.Reported.${case} PROPERTIES LABELS sanitizer
      PASS_REGULAR_EXPRESSION "WARNING: ThreadSanitizer: data race.*Location is global 'raceFixtureCounter'")
  endforeach()
  foreach(case event critical-section thread-end posted-message)
    add_test(NAME RaceFixture.Ordered.${case} COMMAND race_fixture ${case})
    set_tests_properties(RaceFixture.Ordered.${case} PROPERTIES LABELS sanitizer
      FAIL_REGULAR_EXPRESSION "ThreadSanitizer")
  endforeach()
endif()

add_subdirectory(tools)
add_subdirectory(tests/fuzz)
add_subdirectory(bench)
