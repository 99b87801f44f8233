# Installs the build tree BUILD_DIR into WORK_DIR/prefix, checks what landed
# there, builds the example program of EXAMPLE_DIR against the installed core
# twice (find_package, then pkg-config) and runs each build on IMAGE,
# comparing standard output with EXPECTED.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command}\nexited with ${status}\n${out}${err}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The programs (PROGRAMS, separated by commas), each with its manual page;
# the library, its header, the CMake package and the pkg-config file.
set(expected_files include/lfs/lfs.h ${LIBDIR}/libflashfs-core.a
    ${LIBDIR}/cmake/flashfs-core/flashfs-core-config.cmake ${LIBDIR}/pkgconfig/flashfs-core.pc)
string(REPLACE "," ";" programs "${PROGRAMS}")
foreach(program ${programs})
  list(APPEND expected_files bin/${program} share/man/man1/${program}.1)
endforeach()
foreach(path ${expected_files})
  if(NOT EXISTS ${prefix}/${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

file(READ ${EXPECTED} expected)
function(expect_listing program)
  run(${program} ${IMAGE} 4096)
  if(NOT run_out STREQUAL expected)
    message(FATAL_ERROR "${program} printed:\n${run_out}\nexpected:\n${expected}")
  endif()
endfunction()

# find_package(flashfs-core) and the imported target flashfs::core.
run(${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_FLAGS=${FLAGS} -DCMAKE_EXE_LINKER_FLAGS=${FLAGS})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
expect_listing(${WORK_DIR}/cmake-build/list_root)

# pkg-config flashfs-core, with the installed tree found through its own path.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(${PKG_CONFIG} --cflags --libs flashfs-core)
separate_arguments(pc_flags UNIX_COMMAND "${run_out}")
separate_arguments(extra_flags UNIX_COMMAND "${FLAGS}")
run(${CXX} -std=c++20 ${extra_flags} ${EXAMPLE_DIR}/list_root.cpp ${pc_flags}
    -o ${WORK_DIR}/list_root_pc)
expect_listing(${WORK_DIR}/list_root_pc)
