# Fails when an executable imports, at load time, a library that is not a KnownDLL.
# The loader resolves load-time imports before the entry runs, and looks for a library
# that is not a KnownDLL in the executable's folder first: the game folder, which the
# player can write to. Every other system library must be loaded from the system folder
# at first use.
#
#   cmake -DOBJDUMP=<objdump> -DFILES=<exe;...> -P check_imports.cmake

cmake_minimum_required(VERSION 3.25)

# The KnownDLLs of Windows 10 and 11 (ntdll is always loaded first).
set(known
  advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32
  msctf msvcrt normaliz nsi ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32
  shlwapi user32 wldap32 ws2_32 ntdll)

if(NOT OBJDUMP OR NOT FILES)
  message(FATAL_ERROR "usage: cmake -DOBJDUMP=<objdump> -DFILES=<exe;...> -P check_imports.cmake")
endif()

set(failed FALSE)
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "${file}: objdump failed (${rc})")
    set(failed TRUE)
    continue()
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
  if(NOT lines)
    message(SEND_ERROR "${file}: lists no imported libraries")
    set(failed TRUE)
    continue()
  endif()
  set(names)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^DLL Name: *" "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" dll)
    string(REGEX REPLACE "\\.dll$" "" stem "${dll}")
    list(APPEND names ${dll})
    if(NOT stem IN_LIST known)
      message(SEND_ERROR "${file} imports ${dll}, which is not a KnownDLL: load it from the system folder at first use")
      set(failed TRUE)
    endif()
  endforeach()
  message(STATUS "${file}: ${names}")
endforeach()
if(failed)
  message(FATAL_ERROR "load-time imports outside the KnownDLLs")
endif()
