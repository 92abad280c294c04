# Whether this tree builds the tests, decided before include(CTest).
#
# BUILD_TESTING=AUTO, what a plain configure gets, builds them when every
# library they link is found and otherwise the programs alone, saying which
# Debian packages are missing: a machine with only the programs' libraries
# builds the programs. ON requires the libraries and stops, naming the
# packages, without them (scripts/test configures so); OFF never builds the
# tests. Afterwards BUILD_TESTING is ON or OFF for the rest of the project.
set(BUILD_TESTING AUTO CACHE STRING "Build the tests: AUTO (when their libraries are found), ON or OFF")
set_property(CACHE BUILD_TESTING PROPERTY STRINGS AUTO ON OFF)
string(TOUPPER "${BUILD_TESTING}" tests_wanted)

if(tests_wanted STREQUAL "AUTO" OR BUILD_TESTING)
  # What tests/CMakeLists.txt links beside the programs' libraries, each
  # with the Debian package that brings it (libgtk-3-dev already brings
  # libX11's and libXtst's, and libssl-dev OpenSSL's).
  set(tests_missing "")
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    list(APPEND tests_missing libgtest-dev)
  endif()
  foreach(module_package IN ITEMS cpp-httplib:libcpp-httplib-dev x11:libx11-dev xtst:libxtst-dev
                                  openssl:libssl-dev atspi-2:libatspi2.0-dev)
    string(REPLACE ":" ";" module_package "${module_package}")
    list(GET module_package 0 module)
    list(GET module_package 1 package)
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --exists ${module} RESULT_VARIABLE absent)
    if(NOT absent EQUAL 0)
      list(APPEND tests_missing ${package})
    endif()
  endforeach()
  list(JOIN tests_missing " " tests_missing)

  if(tests_missing STREQUAL "")
    message(STATUS "Tests: built, their libraries are found (-DBUILD_TESTING=OFF builds the programs alone)")
    set(BUILD_TESTING ON)
  elseif(tests_wanted STREQUAL "AUTO")
    message(STATUS "Tests: not built, missing the Debian packages ${tests_missing}; building the "
                   "programs alone (install those to build the tests; -DBUILD_TESTING=ON requires them)")
    set(BUILD_TESTING OFF)
  else()
    message(FATAL_ERROR "BUILD_TESTING is ON, but the tests need the Debian packages ${tests_missing}: "
                        "apt-get install ${tests_missing}, or configure with -DBUILD_TESTING=OFF "
                        "to build the programs alone")
  endif()
else()
  message(STATUS "Tests: not built (BUILD_TESTING=${BUILD_TESTING})")
  set(BUILD_TESTING OFF)
endif()
