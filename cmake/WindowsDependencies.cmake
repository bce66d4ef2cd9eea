# What the Windows build takes from the Linux machine that builds it: header-only nlohmann-json
# and GoogleTest's sources, compiled with mingw-w64. Only their own folders are put on the
# include path, never /usr/include, whose C library headers are Linux's.
set(_qyn_json_include "${CMAKE_BINARY_DIR}/third-party/include")
file(MAKE_DIRECTORY "${_qyn_json_include}")
file(CREATE_LINK /usr/include/nlohmann "${_qyn_json_include}/nlohmann" SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${_qyn_json_include}")

if(QYN_BUILD_TESTS)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/third-party/googletest"
                     EXCLUDE_FROM_ALL SYSTEM)
endif()
