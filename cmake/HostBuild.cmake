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

# Product code is built as it ships: no exceptions, no RTTI.
set(TAVIK_PRODUCT_OPTIONS ${TAVIK_WARNINGS} -fno-exceptions -fno-rtti)

# What both programs share, for the unit tests.
add_library(tavik_common STATIC ${COMMON_SOURCES})
target_include_directories(tavik_common PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(tavik_common PRIVATE ${TAVIK_PRODUCT_OPTIONS})
target_link_libraries(tavik_common PUBLIC winsim)

function(tavik_host_program name main sources resources)
  # The module that simulated processes load.
  add_library(${name} MODULE ${main} ${sources} ${COMMON_SOURCES} ${resources})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/resources)
  # GCC makes some template statics unique symbols, which keep a module mapped after dlclose;
  # clang (the fuzz build) makes none. Without sibling calls every call into the platform keeps
  # its caller's return address, by which the fault sweep names the call sites it fails.
  target_compile_options(${name} PRIVATE ${TAVIK_PRODUCT_OPTIONS} -fvisibility=hidden
                         $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique> -fno-optimize-sibling-calls)
  # Clang leaves its sanitizer runtimes to the executable, so its modules link with undefined
  # sanitizer symbols.
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic $<$<CXX_COMPILER_ID:GNU>:-Wl,--no-undefined>)
  target_link_libraries(${name} PRIVATE winsim)
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
  # The same code as a library for unit tests, which call product functions directly.
  add_library(${name}_lib STATIC ${sources})
  target_include_directories(${name}_lib PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/resources)
  target_compile_options(${name}_lib PRIVATE ${TAVIK_PRODUCT_OPTIONS})
  target_link_libraries(${name}_lib PUBLIC tavik_common)
endfunction()

tavik_host_program(TavikCtrl ${CMAKE_SOURCE_DIR}/agent/Main.cpp "${AGENT_SOURCES}"
                   ${CMAKE_SOURCE_DIR}/resources/agent_host.cpp)
tavik_host_program(TavikLogon ${CMAKE_SOURCE_DIR}/logon/Main.cpp "${LOGON_SOURCES}"
                   ${CMAKE_SOURCE_DIR}/resources/logon_host.cpp)

tavik_host_program(TavikRecord ${CMAKE_SOURCE_DIR}/recorder/Main.cpp "${RECORDER_SOURCES}"
                   ${CMAKE_SOURCE_DIR}/resources/recorder_host.cpp)
tavik_host_program(TavikSetup ${CMAKE_SOURCE_DIR}/setup/Main.cpp "${SETUP_SOURCES}"
                   ${CMAKE_SOURCE_DIR}/resources/setup_host.cpp)

# Tests: one executable per folder of tests/ (winsim, agent, logon, ...), all under CTest.
enable_testing()
include(GoogleTest)
file(GLOB TEST_DIRS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
foreach(dir ${TEST_DIRS})
  get_filename_component(area ${dir} NAME)
  if(NOT IS_DIRECTORY ${dir} OR area STREQUAL "wine" OR area STREQUAL "support" OR area STREQUAL "fuzz")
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
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
  add_executable(${exe} ${sources} ${support})
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${exe} PRIVATE ${TAVIK_WARNINGS})
  target_compile_definitions(${exe} PRIVATE
    TAVIK_AGENT_MODULE="$<TARGET_FILE:TavikCtrl>"
    TAVIK_RECORDER_MODULE="$<TARGET_FILE:TavikRecord>"
    TAVIK_SETUP_MODULE="$<TARGET_FILE:TavikSetup>"
    TAVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TAVIK_FAULT_SITES_DIR="${CMAKE_BINARY_DIR}/fault-sites"
    TAVIK_LOGON_MODULE="$<TARGET_FILE:TavikLogon>")
  target_link_libraries(${exe} PRIVATE winsim tavik_common GTest::gtest GTest::gtest_main)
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
  else()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST)
  endif()
endforeach()

add_subdirectory(tools)
add_subdirectory(tests/fuzz)
add_subdirectory(bench)
