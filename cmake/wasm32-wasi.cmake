# Cross-compiling for WebAssembly (wasm32-wasi) with clang, lld and
# Debian's wasi-libc and libc++ for wasm32; no SDK needed:
#   cmake -S . -B build-wasm -DCMAKE_TOOLCHAIN_FILE=cmake/wasm32-wasi.cmake
# builds libqtd without threads or exceptions, and the viewer.
set(CMAKE_SYSTEM_NAME WASI)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})
find_program(QTD_WASM_CLANG NAMES clang clang-14 REQUIRED)
find_program(QTD_WASM_CLANGXX NAMES clang++ clang++-14 REQUIRED)
# The archiver must index wasm objects, which binutils' ar cannot read.
find_program(QTD_WASM_AR NAMES llvm-ar llvm-ar-14 REQUIRED)
find_program(QTD_WASM_RANLIB NAMES llvm-ranlib llvm-ranlib-14 REQUIRED)
set(CMAKE_C_COMPILER ${QTD_WASM_CLANG})
set(CMAKE_CXX_COMPILER ${QTD_WASM_CLANGXX})
set(CMAKE_AR ${QTD_WASM_AR} CACHE FILEPATH "")
set(CMAKE_RANLIB ${QTD_WASM_RANLIB} CACHE FILEPATH "")
set(CMAKE_C_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_FLAGS_INIT "-fno-exceptions")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
