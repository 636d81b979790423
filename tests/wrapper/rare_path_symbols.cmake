# Fails when an object file of code that runs in a signal handler or between fork and exec
# calls a function outside the async-signal-safe allow-list below (nm -u of each object).
# Run by CTest: cmake -DNM=... -DOBJECTS="a.o;b.o" -DFILES="keeper;task_child;..." -P this file.
cmake_minimum_required(VERSION 3.25)
set(allowed
  # system calls and the POSIX list of async-signal-safe functions
  _exit chdir clock_gettime clone close close_range dup2 execv execve fcntl fstat getdents64
  getpid getppid kill lseek nanosleep open openat pipe poll pread prctl pthread_sigmask raise
  read readlink setpgid setpriority sigaction sigaddset sigdelset sigemptyset sigfillset sigismember
  sigprocmask sigtimedwait stat syscall unlink wait4 waitpid write
  memchr memcmp memcpy memmove memset strchr strcmp strlen strncmp strnlen strrchr
  # what the compiler and the sanitizers add
  __errno_location __stack_chk_fail _GLOBAL_OFFSET_TABLE_
  # the registry's plain getter, of a file that is otherwise no handler's
  _Z13slot_claim_fdv SLOT_CLAIM_FILE
  # the runtime's lock-free flag that the channel file was cut short
  _ZN8nuvix_rt12channel_lostE)
set(checked_prefixes "^_Z[0-9]+ss_" "^__asan_" "^__ubsan_" "^__sanitizer_" "^__gcov_")

set(objects)
foreach(obj ${OBJECTS})
  get_filename_component(name ${obj} NAME)
  foreach(f ${FILES})
    if(name STREQUAL "${f}.cpp.o" OR name STREQUAL "${f}.cpp.obj")
      list(APPEND objects ${obj})
    endif()
  endforeach()
endforeach()
list(LENGTH FILES wanted)
list(LENGTH objects found)
if(NOT found EQUAL wanted)
  message(FATAL_ERROR "found ${found} of the ${wanted} rare-path objects: ${objects}")
endif()

# Symbols the checked objects define among themselves may be called from one another.
set(defined)
foreach(obj ${objects})
  execute_process(COMMAND ${NM} --defined-only -P ${obj} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${obj}")
  endif()
  string(REGEX MATCHALL "(^|\n)[^ \n]+" names "${out}")
  foreach(n ${names})
    string(STRIP "${n}" n)
    list(APPEND defined ${n})
  endforeach()
endforeach()

set(bad)
foreach(obj ${objects})
  execute_process(COMMAND ${NM} -u -P ${obj} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${obj}")
  endif()
  string(REGEX MATCHALL "(^|\n)[^ \n]+" names "${out}")
  foreach(n ${names})
    string(STRIP "${n}" n)
    string(REGEX REPLACE "@.*" "" n "${n}")
    if(n IN_LIST allowed OR n IN_LIST defined)
      continue()
    endif()
    set(ok FALSE)
    foreach(p ${checked_prefixes})
      if(n MATCHES "${p}")
        set(ok TRUE)
      endif()
    endforeach()
    if(NOT ok)
      get_filename_component(name ${obj} NAME)
      list(APPEND bad "${name}: ${n}")
    endif()
  endforeach()
endforeach()
if(bad)
  string(REPLACE ";" "\n  " text "${bad}")
  message(FATAL_ERROR "calls outside the async-signal-safe allow-list:\n  ${text}")
endif()
message(STATUS "${found} rare-path objects call only async-signal-safe functions")
