# Writes nuvix-runtime.pc into the build directory with the absolute install directories of
# GNUInstallDirs (include it first). The paths are fixed at configure time, so they are right for
# any prefix and libdir the build was configured with, a multiarch lib/<triplet> under /usr
# included; an install to another prefix needs its own configure (DESTDIR staging keeps them).
function(nuvix_write_pkgconfig template output)
  configure_file(${template} ${output} @ONLY)
endfunction()
