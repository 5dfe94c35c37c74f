# What the Windows program needs beside fenbridge.exe, installed into the installer's one
# folder: the Qt and QCoro DLLs it links, the Qt plugins it loads (the Windows platform, the
# Schannel TLS backend, the native style) and MinGW-w64's C++ runtime. Qt finds plugins in
# the program's own folder. No image format plugin: the icons are drawn in code.
function(fenbridge_deploy_windows target)
  install(TARGETS ${target} RUNTIME DESTINATION .)
  foreach(_lib Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Network Qt6::Concurrent QCoro6::Core
               QCoro6::Network)
    get_target_property(_type ${_lib} TYPE)
    if(_type STREQUAL "SHARED_LIBRARY")
      install(FILES $<TARGET_FILE:${_lib}> DESTINATION .)
    endif()
  endforeach()
  set(_plugins
    platforms Qt6::QWindowsIntegrationPlugin
    tls Qt6::QSchannelBackendPlugin
    tls Qt6::QTlsBackendCertOnlyPlugin
    styles Qt6::QWindowsVistaStylePlugin)
  while(_plugins)
    list(POP_FRONT _plugins _folder _plugin)
    if(TARGET ${_plugin})
      install(FILES $<TARGET_FILE:${_plugin}> DESTINATION ${_folder})
    else()
      message(WARNING "No Qt plugin ${_plugin} to install")
    endif()
  endwhile()
  foreach(_dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_dll}
                    OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${_path}" OR NOT EXISTS "${_path}")
      message(FATAL_ERROR "The MinGW runtime ${_dll} was not found")
    endif()
    install(FILES ${_path} DESTINATION .)
  endforeach()
endfunction()
