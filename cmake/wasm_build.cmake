# qtd_wasm_build(TARGET SOURCE_DIR BINARY_DIR BYPRODUCT): the WebAssembly
# build of SOURCE_DIR, a project of its own configured with the wasm32
# toolchain (Release, -Werror as this build has it), rebuilt with every
# build; BYPRODUCT is the file it makes.
include(ExternalProject)
function(qtd_wasm_build target source_dir binary_dir byproduct)
  ExternalProject_Add(${target}
    SOURCE_DIR ${source_dir}
    BINARY_DIR ${binary_dir}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/wasm32-wasi.cmake -DCMAKE_BUILD_TYPE=Release
               -DQTDPACK_WERROR=${QTDPACK_WERROR}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${byproduct})
endfunction()
