# The version check, run as `cmake -DSOURCE_DIR=... -DWORK_DIR=... -P version_check.cmake`:
# every text of the table on its own, then one real configure of the project with a version
# that must stop it before anything is built.
cmake_minimum_required(VERSION 3.25)

set(failures "")

function(expect version verdict)
    execute_process(
        COMMAND "${CMAKE_COMMAND}" "-DQYN_VERSION=${version}" -P "${SOURCE_DIR}/cmake/QynVersion.cmake"
        RESULT_VARIABLE status ERROR_VARIABLE error)
    if(verdict STREQUAL "accepted" AND NOT status EQUAL 0)
        string(APPEND failures "\"${version}\" was refused: ${error}\n")
    elseif(verdict STREQUAL "refused" AND (status EQUAL 0 OR NOT error MATCHES "QYN_VERSION"))
        string(APPEND failures "\"${version}\" was accepted\n")
    endif()
    set(failures "${failures}" PARENT_SCOPE)
endfunction()

foreach(version 2.0.0 0.0.0 10.20.30 2.1.0-rc.1 1.0.0-alpha.beta 1.0.0-x-y.0A 2.1.0+build.5
                2.1.0-rc.1+b5 9999999999999999999.0.0)
    expect("${version}" accepted)
endforeach()
foreach(version v2.0 v2.0.0 2.0 2 2.0.0.0 02.0.0 2.01.0 2.0.0-01 2.0.0- 2.0.0+ 2.0.0-a..b
                "2.0.0-rc 1" 2.0.x 2.0.0_1 99999999999999999999.0.0)
    expect("${version}" refused)
endforeach()
expect("" refused)

# The real project, as a packager would configure it by mistake.
set(build "${WORK_DIR}/refused-configure")
file(REMOVE_RECURSE "${build}")
execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}" -G Ninja -DQYN_VERSION=v2.0
            -DQYN_BUILD_TESTS=OFF -DQYN_BUILD_BENCH=OFF
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE error)
file(REMOVE_RECURSE "${build}")
if(status EQUAL 0)
    string(APPEND failures "configuring with QYN_VERSION=v2.0 succeeded\n")
elseif(NOT error MATCHES "QYN_VERSION \"v2.0\" is not a semantic version")
    string(APPEND failures "configuring with QYN_VERSION=v2.0 failed without saying why:\n${error}\n")
endif()

if(failures)
    message(FATAL_ERROR "${failures}")
endif()
