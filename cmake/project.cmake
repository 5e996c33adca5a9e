# Project-wide settings, third-party targets and test helpers.

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra -Wno-unused-parameter)
endif()

if(WIN32)
  add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(KV_WIN_ARCH i686)
  else()
    set(KV_WIN_ARCH x86_64)
  endif()
endif()

if(KV_SANITIZE AND NOT WIN32)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# Header-only libraries from Debian's packages reach the cross build through a folder of symlinks to
# just their trees: adding /usr/include itself to a MinGW build breaks it.
set(KV_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${KV_THIRD_PARTY_INCLUDE})
foreach(entry asio asio.hpp nlohmann spdlog fmt)
  if(EXISTS /usr/include/${entry} AND NOT EXISTS ${KV_THIRD_PARTY_INCLUDE}/${entry})
    file(CREATE_LINK /usr/include/${entry} ${KV_THIRD_PARTY_INCLUDE}/${entry} SYMBOLIC)
  endif()
endforeach()

add_library(thirdparty_asio INTERFACE)
target_include_directories(thirdparty_asio SYSTEM INTERFACE ${KV_THIRD_PARTY_INCLUDE})
target_compile_definitions(thirdparty_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(WIN32)
  target_link_libraries(thirdparty_asio INTERFACE ws2_32 mswsock)
endif()
add_library(thirdparty::asio ALIAS thirdparty_asio)

add_library(thirdparty_json INTERFACE)
target_include_directories(thirdparty_json SYSTEM INTERFACE ${KV_THIRD_PARTY_INCLUDE})
add_library(thirdparty::json ALIAS thirdparty_json)

# Debian's spdlog hard-codes SPDLOG_FMT_EXTERNAL: header-only needs both definitions. Costly to
# compile (~13 s a translation unit), so only one .cc file of the project includes it.
add_library(thirdparty_spdlog INTERFACE)
target_include_directories(thirdparty_spdlog SYSTEM INTERFACE ${KV_THIRD_PARTY_INCLUDE})
target_compile_definitions(thirdparty_spdlog INTERFACE SPDLOG_HEADER_ONLY FMT_HEADER_ONLY)
add_library(thirdparty::spdlog ALIAS thirdparty_spdlog)

# GoogleTest from Debian's source package, built with the project's own compiler.
if(KV_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# ---- Tests ---------------------------------------------------------------------------------------
# Windows tests run under Wine through the cross-compiling emulator: the x86_64 build under wine64,
# the i686 build (the one that ships) under 32-bit Wine. One Xvfb and one warm wineserver serve the
# whole ctest run: the fixture "wine" starts them and stops them afterwards. Not every kernel runs
# 32-bit programs: where it does not, the fixture says so and every i686 Windows test reports itself
# skipped (status KV_WINE_SKIP_STATUS), never passed.
set(KV_WINE_SKIP_STATUS 77)
if(WIN32 AND KV_TESTS)
  set(KV_WINE_DIR ${CMAKE_BINARY_DIR}/wine)
  configure_file(${PROJECT_SOURCE_DIR}/testing/wine/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
                 @ONLY)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
  add_test(NAME wine_session_start
           COMMAND ${PROJECT_SOURCE_DIR}/testing/wine/wine-session.sh start ${KV_WINE_DIR} ${KV_WIN_ARCH})
  add_test(NAME wine_session_stop
           COMMAND ${PROJECT_SOURCE_DIR}/testing/wine/wine-session.sh stop ${KV_WINE_DIR} ${KV_WIN_ARCH})
  set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 180
                       SKIP_RETURN_CODE ${KV_WINE_SKIP_STATUS})
  set_tests_properties(wine_session_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)
endif()

# kv_add_test(NAME <name> COMMAND <target> [args...] [SERIAL] [TIMEOUT <s>] [LABELS ...])
# Registers a test. A Windows test runs under Wine (wine64 or 32-bit Wine, after the build) and needs
# the wine fixture. SERIAL: the test injects input into the shared desktop, so it never runs beside
# another such test.
function(kv_add_test)
  cmake_parse_arguments(T "SERIAL" "NAME;TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_ENVIRONMENT)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(WIN32)
    set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED wine SKIP_RETURN_CODE ${KV_WINE_SKIP_STATUS})
    if(T_SERIAL)
      set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK desktop_input)
    endif()
  endif()
endfunction()

# kv_deliverable(<target>): a module that ships. Its release link is stripped (the symbol table is
# most of an unstripped file) and carries no time stamp, so that the same objects always link to the
# same bytes: the files in dist/ are the ones the tests ran against.
function(kv_deliverable target)
  target_link_options(${target} PRIVATE $<$<CONFIG:Release>:-s> -Wl,--no-insert-timestamp)
endfunction()
