# The Pd hosts the real-Pd tests run on. The first is the `pd` on PATH
# (Debian 12's 0.53). The second, a current Pd, is the first found of:
#   LANAUDIO_PD_ROOT's bin/pd (the Pd the build's headers came from),
#   $LANAUDIO_PD056: a pd binary, or a Pd binary tarball holding bin/pd,
#   ../shared/pd/pd-0.56-*.tar.gz next to the project's folder,
# a tarball being unpacked into this build folder. Without one, the tests
# run on the first host alone, and configure says so on one line.
#
# Every real-Pd case is registered once per host: the first host's under
# its plain name, the second's with "@pd<version>" appended and PD_BINARY
# pointing at it (tests/pd_harness starts that binary). Each carries its
# host's label too (pd0.53, pd0.56), so `ctest -L pd0.56` runs one host.

# "0.56" from a Pd's m_pd.h, or "" when there is none.
function(lanaudio_pd_header_version header out)
  set(version "")
  if(EXISTS "${header}")
    file(STRINGS "${header}" lines REGEX "^#define PD_(MAJOR|MINOR)_VERSION [0-9]+")
    string(REGEX REPLACE ".*MAJOR_VERSION ([0-9]+).*MINOR_VERSION ([0-9]+).*" "\\1.\\2" version "${lines}")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

# The first host: its version as `pd -version` prints it ("Pd-0.53.1 ...").
find_program(LANAUDIO_PD1_BINARY pd DOC "The first Pd host of the real-Pd tests")
set(LANAUDIO_PD1_VERSION "")
if(LANAUDIO_PD1_BINARY)
  execute_process(COMMAND "${LANAUDIO_PD1_BINARY}" -version TIMEOUT 20
    OUTPUT_VARIABLE version_out ERROR_VARIABLE version_out RESULT_VARIABLE version_rc)
  if(version_out MATCHES "Pd-([0-9]+\\.[0-9]+)")
    set(LANAUDIO_PD1_VERSION "${CMAKE_MATCH_1}")
  endif()
endif()
if(NOT LANAUDIO_PD1_VERSION)
  set(LANAUDIO_PD1_VERSION "0.53")  # Debian 12's, which scripts/ensure-deps installs
endif()
set(LANAUDIO_PD1_LABEL "pd${LANAUDIO_PD1_VERSION}")

set(pd2_binary "")
set(pd2_version "")
set(pd2_tarball "")
set(pd2_from "")
if(LANAUDIO_PD_ROOT)
  set(pd2_binary "${LANAUDIO_PD_ROOT}/bin/pd")
  if(NOT EXISTS "${pd2_binary}")
    message(FATAL_ERROR "LANAUDIO_PD_ROOT=${LANAUDIO_PD_ROOT} has no bin/pd to test on")
  endif()
  set(pd2_from "LANAUDIO_PD_ROOT")
elseif(NOT "$ENV{LANAUDIO_PD056}" STREQUAL "")
  set(pd2_from "LANAUDIO_PD056")
  if("$ENV{LANAUDIO_PD056}" MATCHES "\\.(tar\\.gz|tgz|tar\\.xz|tar)$")
    set(pd2_tarball "$ENV{LANAUDIO_PD056}")
  else()
    set(pd2_binary "$ENV{LANAUDIO_PD056}")
  endif()
  if(NOT EXISTS "$ENV{LANAUDIO_PD056}")
    message(FATAL_ERROR "LANAUDIO_PD056=$ENV{LANAUDIO_PD056}: no such file")
  endif()
else()
  file(GLOB shared_tarballs "${CMAKE_SOURCE_DIR}/../shared/pd/pd-0.56-*.tar.gz")
  if(shared_tarballs)
    list(SORT shared_tarballs)
    list(GET shared_tarballs -1 pd2_tarball)
    set(pd2_from "../shared/pd")
  endif()
endif()

if(pd2_tarball)
  # Unpacked once per tarball (its path and time stamp), into a folder of its own.
  get_filename_component(pd2_tarball "${pd2_tarball}" ABSOLUTE)
  file(TIMESTAMP "${pd2_tarball}" stamp_time)
  set(unpacked "${CMAKE_BINARY_DIR}/pd-host")
  set(stamp "${pd2_tarball} ${stamp_time}")
  set(old_stamp "")
  if(EXISTS "${unpacked}/.unpacked-from")
    file(READ "${unpacked}/.unpacked-from" old_stamp)
  endif()
  if(NOT old_stamp STREQUAL stamp)
    file(REMOVE_RECURSE "${unpacked}")
    file(ARCHIVE_EXTRACT INPUT "${pd2_tarball}" DESTINATION "${unpacked}")
    file(WRITE "${unpacked}/.unpacked-from" "${stamp}")
  endif()
  file(GLOB pd2_binary "${unpacked}/bin/pd" "${unpacked}/*/bin/pd")
  if(NOT pd2_binary)
    message(FATAL_ERROR "${pd2_tarball} holds no bin/pd")
  endif()
  list(GET pd2_binary 0 pd2_binary)
endif()

set(LANAUDIO_PD2_BINARY "")
set(LANAUDIO_PD2_LABEL "")
if(pd2_binary)
  get_filename_component(pd2_binary "${pd2_binary}" ABSOLUTE)
  get_filename_component(pd2_bin_dir "${pd2_binary}" DIRECTORY)
  lanaudio_pd_header_version("${pd2_bin_dir}/../include/pd/m_pd.h" pd2_version)
  if(NOT pd2_version)
    lanaudio_pd_header_version("${pd2_bin_dir}/../include/m_pd.h" pd2_version)
  endif()
  if(NOT pd2_version)
    set(pd2_version "0.56")  # a bare binary: the version LANAUDIO_PD056 names
  endif()
  set(LANAUDIO_PD2_BINARY "${pd2_binary}")
  set(LANAUDIO_PD2_LABEL "pd${pd2_version}")
  message(STATUS "Real-Pd tests: on Pd ${LANAUDIO_PD1_VERSION} (${LANAUDIO_PD1_BINARY}) "
                 "and Pd ${pd2_version} (${pd2_binary}, from ${pd2_from})")
else()
  message(STATUS "Real-Pd tests: on Pd ${LANAUDIO_PD1_VERSION} only; no Pd 0.56 found "
                 "(set LANAUDIO_PD056 to a pd binary or Pd tarball, or -DLANAUDIO_PD_ROOT=...)")
endif()
# Read by scripts/test for its one line per host.
file(WRITE "${CMAKE_BINARY_DIR}/pd-hosts.txt"
  "${LANAUDIO_PD1_LABEL} ${LANAUDIO_PD1_BINARY}\n")
if(LANAUDIO_PD2_BINARY)
  file(APPEND "${CMAKE_BINARY_DIR}/pd-hosts.txt" "${LANAUDIO_PD2_LABEL} ${LANAUDIO_PD2_BINARY}\n")
else()
  file(APPEND "${CMAKE_BINARY_DIR}/pd-hosts.txt"
    "# no Pd 0.56 found: set LANAUDIO_PD056 to a pd binary or Pd tarball, or -DLANAUDIO_PD_ROOT=...\n")
endif()

# Registers the cases of a test executable that starts real Pds, once per
# host. Each host has a lock of its own: the cases of one host run one at a
# time (real-time Pd on a crowded machine misses its deadlines), beside
# those of the other. The labels are set by a file of our own that ctest
# reads after the discovered cases: gtest_discover_tests flattens a list
# given as one property's value.
#
# A case that holds a thousand ports while its Pd starts takes both locks,
# lest its twin on the other host pick some of the same ports.
set(LANAUDIO_PD_TESTS_ALONE test_e2e_many)
function(lanaudio_discover_pd_tests target label timeout)
  set(locks "")
  if(target IN_LIST LANAUDIO_PD_TESTS_ALONE)
    set(locks "realtime_pd;realtime_pd2")
  endif()
  set(hosts 1)
  if(LANAUDIO_PD2_BINARY)
    list(APPEND hosts 2)
  endif()
  foreach(n ${hosts})
    set(list_var "${target}_pd${n}_TESTS")
    if(n EQUAL 1)
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 TEST_LIST ${list_var}
        PROPERTIES TIMEOUT ${timeout} RESOURCE_LOCK realtime_pd)
    else()
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 TEST_LIST ${list_var}
        TEST_SUFFIX "@${LANAUDIO_PD2_LABEL}"
        PROPERTIES TIMEOUT ${timeout} RESOURCE_LOCK realtime_pd2
                   ENVIRONMENT "PD_BINARY=${LANAUDIO_PD2_BINARY}")
    endif()
    set(properties "LABELS \"${label};${LANAUDIO_PD${n}_LABEL}\"")
    if(locks)
      string(APPEND properties " RESOURCE_LOCK \"${locks}\"")
    endif()
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_pd${n}_labels.cmake")
    file(WRITE "${labels_file}"
      "if(${list_var})\n"
      "  set_tests_properties(\${${list_var}} PROPERTIES ${properties})\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endforeach()
endfunction()

# Pd loads a plug-in only when every symbol it takes from the host is
# there: one built against newer headers must not link to what an older
# host lacks. Checked against each host's binary.
foreach(n 1 2)
  if(LANAUDIO_PD${n}_BINARY)
    foreach(plugin lanout_tilde lanin_tilde)
      set(test_name ${plugin}_needs_only_symbols_of_${LANAUDIO_PD${n}_LABEL})
      add_test(NAME ${test_name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-host-symbols
        $<TARGET_FILE:${plugin}> ${LANAUDIO_PD${n}_BINARY})
      set_tests_properties(${test_name} PROPERTIES LABELS "unit;${LANAUDIO_PD${n}_LABEL}")
    endforeach()
  endif()
endforeach()
