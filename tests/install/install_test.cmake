file(REMOVE_RECURSE ${PREFIX} ${WORK})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
foreach(f include/conduo/conduo.h include/conduo/response_loop.h lib/libconduo.so.1 dat/conduo_msgs
          lib/libattribhub.so lib/libsekwire.so lib/libwebauthz.so
          lib/cmake/conduo/conduoConfig.cmake lib/pkgconfig/conduo.pc)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "the installation lacks ${f}")
  endif()
endforeach()

# A library built with sanitizers wants their runtime first in the program.
set(sanitize "")
if(SANITIZE)
  set(sanitize -fsanitize=${SANITIZE})
endif()

# find_package(conduo)
run(${CMAKE_COMMAND} -S ${CONSUMER} -B ${WORK}/cmake -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${PREFIX}
    "-DCMAKE_C_FLAGS=${sanitize}" "-DCMAKE_EXE_LINKER_FLAGS=${sanitize}")
run(${CMAKE_COMMAND} --build ${WORK}/cmake)
run(${WORK}/cmake/consumer)

# pkg-config
set(ENV{PKG_CONFIG_PATH} ${PREFIX}/lib/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs conduo OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know conduo")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(cc ${sanitize} ${CONSUMER}/consumer.c -o ${WORK}/pkg-consumer ${flags} -Wl,-rpath,${PREFIX}/lib)
run(${WORK}/pkg-consumer)

# The README's shell block for a private prefix (the one that sets
# PKG_CONFIG_PATH), run as it stands from a top folder of its own that holds
# build/ and examples/first.c, with HOME inside the work folder; then the
# program once more without the rpath, found through LD_LIBRARY_PATH. A
# sanitized library wants its runtime first in the program: there a cc of
# the same name adds the flags.
file(READ ${SOURCE_DIR}/README.md rest)
set(commands "")
while(commands STREQUAL "")
  string(FIND "${rest}" "```sh\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "the README has no shell block that sets PKG_CONFIG_PATH")
  endif()
  math(EXPR start "${start} + 6")
  string(SUBSTRING "${rest}" ${start} -1 rest)
  string(FIND "${rest}" "```\n" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "the README has a shell block without its end")
  endif()
  string(SUBSTRING "${rest}" 0 ${end} block)
  string(SUBSTRING "${rest}" ${end} -1 rest)
  if(block MATCHES "PKG_CONFIG_PATH")
    set(commands "${block}")
  endif()
endwhile()

set(top ${WORK}/readme)
file(MAKE_DIRECTORY ${top}/home ${top}/examples ${top}/bin)
file(CREATE_LINK ${BUILD_DIR} ${top}/build SYMBOLIC)
file(COPY ${SOURCE_DIR}/examples/first.c DESTINATION ${top}/examples)
set(path "$ENV{PATH}")
if(SANITIZE)
  file(WRITE ${top}/bin/cc "#!/bin/sh\nexec /usr/bin/cc ${sanitize} \"$@\"\n")
  file(CHMOD ${top}/bin/cc PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(path "${top}/bin:${path}")
endif()
set(script "set -e\n${commands}cc examples/first.c -o first-plain $(pkg-config --cflags --libs conduo)
LD_LIBRARY_PATH=\"$prefix/lib\" ./first-plain\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_PATH --unset=LD_LIBRARY_PATH
                        HOME=${top}/home PATH=${path} sh -c "${script}"
                WORKING_DIRECTORY ${top} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "received \"hello, conduo\"\n" runs "${out}")
list(LENGTH runs count)
if(NOT rc EQUAL 0 OR NOT count EQUAL 2)
  message(FATAL_ERROR "the README's commands for a private prefix failed:\n${script}\n${out}\n${err}")
endif()
