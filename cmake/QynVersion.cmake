# The version is published as it stands: the identity script gives it to the shop server's
# pages, the diagnostics report prints it and the update check puts it into the endpoint and
# compares it with the offered one. Anything but a semantic version in its canonical form
# would break the last silently, so the configure step refuses it.
#
# Included by the project, or run on its own to check one text:
#   cmake -DQYN_VERSION=2.1.0 -P cmake/QynVersion.cmake

# Numeric identifiers have no leading zero; pre-release and build identifiers are
# alphanumerics and hyphens, separated by dots (semver.org, 2.0.0).
set(_qyn_number "(0|[1-9][0-9]*)")
set(_qyn_prerelease_id "(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)")
set(_qyn_build_id "[0-9A-Za-z-]+")
set(QYN_SEMANTIC_VERSION_REGEX
    "^${_qyn_number}\\.${_qyn_number}\\.${_qyn_number}(-${_qyn_prerelease_id}(\\.${_qyn_prerelease_id})*)?(\\+${_qyn_build_id}(\\.${_qyn_build_id})*)?$")

function(qyn_require_semantic_version version)
    set(_hint "write it as MAJOR.MINOR.PATCH, optionally with -PRERELEASE and +BUILD, without a leading \"v\" (for example 2.1.0 or 2.1.0-rc.1)")
    if(NOT version MATCHES "${QYN_SEMANTIC_VERSION_REGEX}")
        message(FATAL_ERROR "QYN_VERSION \"${version}\" is not a semantic version: ${_hint}.")
    endif()
    # The shell reads each number into 64 bits; nineteen digits always fit.
    string(REGEX MATCH "^[0-9]+\\.[0-9]+\\.[0-9]+" _numbers "${version}")
    string(REPLACE "." ";" _numbers "${_numbers}")
    foreach(_number IN LISTS _numbers)
        string(LENGTH "${_number}" _digits)
        if(_digits GREATER 19)
            message(FATAL_ERROR "QYN_VERSION \"${version}\" has a number too large to compare.")
        endif()
    endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    qyn_require_semantic_version("${QYN_VERSION}")
endif()
