# What the test suite needs beyond the build. A configure with QTDPACK_TESTS
# on stops here, naming what to install, rather than leave a test out.

set(QTD_TEST_MISSING "")
# qtd_test_needs(FOUND PACKAGE WHAT): PACKAGE (Debian) is missing unless FOUND.
function(qtd_test_needs found package what)
  if(NOT found)
    set(QTD_TEST_MISSING "${QTD_TEST_MISSING};${package} (${what})" PARENT_SCOPE)
  endif()
endfunction()

find_package(GTest QUIET)
qtd_test_needs("${GTest_FOUND}" libgtest-dev "GoogleTest")
find_package(Python3 COMPONENTS Interpreter QUIET)
qtd_test_needs("${Python3_FOUND}" python3 "python3")
# pytest from the first python3 on the PATH, or else from the system's,
# where apt-get installs it.
set(qtd_pytest_found FALSE)
foreach(python ${Python3_EXECUTABLE} /usr/bin/python3)
  if(NOT qtd_pytest_found AND EXISTS ${python})
    execute_process(COMMAND ${python} -c "import pytest" RESULT_VARIABLE qtd_pytest_status OUTPUT_QUIET ERROR_QUIET)
    if(qtd_pytest_status EQUAL 0)
      set(qtd_pytest_found TRUE)
      set(Python3_EXECUTABLE ${python})
    endif()
  endif()
endforeach()
qtd_test_needs("${qtd_pytest_found}" python3-pytest "pytest, for the Python module's tests")
# The Python package's test builds its wheel and installs it offline: a
# python3 with pytest, setuptools, wheel, pip and Dask's distributed (for
# the recipe's test), the first on the PATH or else the system's, where
# apt-get installs them.
if(QTDPACK_SHARED AND NOT QTDPACK_SANITIZE AND NOT QTDPACK_FUZZ)
  set(QTD_WHEEL_PYTHON "")
  foreach(python ${Python3_EXECUTABLE} /usr/bin/python3)
    if(NOT QTD_WHEEL_PYTHON AND EXISTS ${python})
      execute_process(COMMAND ${python} -c "import pytest, setuptools, wheel, pip, venv, distributed"
        RESULT_VARIABLE qtd_wheel_status OUTPUT_QUIET ERROR_QUIET)
      if(qtd_wheel_status EQUAL 0)
        set(QTD_WHEEL_PYTHON ${python})
      endif()
    endif()
  endforeach()
  qtd_test_needs("${QTD_WHEEL_PYTHON}" "python3-pytest python3-setuptools python3-wheel python3-pip python3-distributed"
    "for the Python package's tests, which build and install its wheel and run the Dask recipe")
endif()
find_program(PKG_CONFIG_EXECUTABLE NAMES pkg-config pkgconf)
qtd_test_needs("${PKG_CONFIG_EXECUTABLE}" pkgconf "pkg-config, for the consumer test")
find_program(QTD_GROFF groff)
qtd_test_needs("${QTD_GROFF}" groff-base "groff, for the manual pages' test")
find_program(QTD_MAN man)
qtd_test_needs("${QTD_MAN}" man-db "man, for the manual pages' test")
find_program(QTD_FILE file)
qtd_test_needs("${QTD_FILE}" file "file, for the magic entry's test")
set(qtd_bash_completion FALSE)
if(EXISTS /usr/share/bash-completion/bash_completion)
  set(qtd_bash_completion TRUE)
endif()
qtd_test_needs("${qtd_bash_completion}" bash-completion "for the completion's test")

# The viewer's browser tests (unless QTDPACK_VIEWER is off): headless
# Chromium and Node; the viewer's own configure stops on a missing
# WebAssembly toolchain.
if(QTDPACK_VIEWER)
  find_program(QTD_CHROMIUM chromium PATHS /usr/bin NO_DEFAULT_PATH)
  qtd_test_needs("${QTD_CHROMIUM}" chromium "headless Chromium, for the viewer's tests")
  find_program(QTD_NODE node)
  qtd_test_needs("${QTD_NODE}" nodejs "Node, for the viewer's tests")
endif()

if(QTD_TEST_MISSING)
  list(REMOVE_ITEM QTD_TEST_MISSING "")
  list(JOIN QTD_TEST_MISSING "\n  " qtd_missing_lines)
  message(FATAL_ERROR "The tests need what this machine lacks:\n  ${qtd_missing_lines}\n"
    "Run scripts/install-deps.sh tests (apt-get installs what is missing), "
    "or configure with -DQTDPACK_TESTS=OFF to build the programs alone.")
endif()
