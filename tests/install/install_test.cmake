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
