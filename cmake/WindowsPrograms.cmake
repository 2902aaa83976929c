# The real programs: static runtime, size-optimised, stripped, ASLR and DEP.
set(TAVIK_DIST_DIR "${CMAKE_BINARY_DIR}/dist" CACHE PATH "Where the finished programs are copied")

set(TAVIK_WIN_COMPILE ${TAVIK_WARNINGS} -Os -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
    -ffunction-sections -fdata-sections -municode)
set(TAVIK_WIN_LINK -municode -mwindows -static -static-libgcc -static-libstdc++ -s
    -Wl,--gc-sections -Wl,--dynamicbase -Wl,--nxcompat)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  list(APPEND TAVIK_WIN_LINK -Wl,--high-entropy-va)
endif()
set(TAVIK_WIN_LIBS ole32 oleaut32 uuid wtsapi32 shell32 user32 advapi32 kernel32 psapi)

# The programs' shared code and each program's own code are libraries, compiled once and linked
# into the programs (and TavikLogon's into the launch probe of the Wine tests).
function(tavik_windows_code target)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/resources)
  target_compile_definitions(${target} PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601)
  target_compile_options(${target} PRIVATE ${TAVIK_WIN_COMPILE})
endfunction()

add_library(tavik_common STATIC ${COMMON_SOURCES})
tavik_windows_code(tavik_common)
target_link_libraries(tavik_common PUBLIC ${TAVIK_WIN_LIBS})

function(tavik_program name main sources rcfile)
  add_library(${name}_lib STATIC ${sources})
  tavik_windows_code(${name}_lib)
  target_link_libraries(${name}_lib PUBLIC tavik_common)
  # The entry point takes the include folders and definitions from the program's library.
  add_executable(${name} WIN32 ${main} ${rcfile})
  target_compile_options(${name} PRIVATE ${TAVIK_WIN_COMPILE})
  target_link_options(${name} PRIVATE ${TAVIK_WIN_LINK})
  target_link_libraries(${name} PRIVATE ${name}_lib)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TAVIK_DIST_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${name}> ${TAVIK_DIST_DIR}/)
endfunction()

enable_language(RC)
set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} -I${CMAKE_SOURCE_DIR}/resources")
# windres reports no dependencies, so name what the resource scripts pull in.
file(GLOB TAVIK_RC_INPUTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*.h
     ${CMAKE_SOURCE_DIR}/resources/*.ico ${CMAKE_SOURCE_DIR}/resources/*.manifest)
set_source_files_properties(${CMAKE_SOURCE_DIR}/resources/agent.rc ${CMAKE_SOURCE_DIR}/resources/logon.rc
                            ${CMAKE_SOURCE_DIR}/resources/recorder.rc ${CMAKE_SOURCE_DIR}/resources/setup.rc PROPERTIES OBJECT_DEPENDS "${TAVIK_RC_INPUTS}")
tavik_program(TavikCtrl ${CMAKE_SOURCE_DIR}/agent/Main.cpp "${AGENT_SOURCES}" ${CMAKE_SOURCE_DIR}/resources/agent.rc)
tavik_program(TavikLogon ${CMAKE_SOURCE_DIR}/logon/Main.cpp "${LOGON_SOURCES}" ${CMAKE_SOURCE_DIR}/resources/logon.rc)
tavik_program(TavikRecord ${CMAKE_SOURCE_DIR}/recorder/Main.cpp "${RECORDER_SOURCES}"
              ${CMAKE_SOURCE_DIR}/resources/recorder.rc)
tavik_program(TavikSetup ${CMAKE_SOURCE_DIR}/setup/Main.cpp "${SETUP_SOURCES}" ${CMAKE_SOURCE_DIR}/resources/setup.rc)
add_subdirectory(tests/wine)
