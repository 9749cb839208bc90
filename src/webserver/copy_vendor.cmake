# Copies the browser files of the npm packages into static/vendor.
set(_files
  "htmx.org/dist/htmx.min.js"
  "micromodal/dist/micromodal.min.js"
  "chart.js/dist/chart.umd.js")
file(MAKE_DIRECTORY ${SRC}/static/vendor)
foreach(_f IN LISTS _files)
  set(_from ${SRC}/node_modules/${_f})
  if(EXISTS ${_from})
    get_filename_component(_name ${_f} NAME)
    file(COPY_FILE ${_from} ${SRC}/static/vendor/${_name} ONLY_IF_DIFFERENT)
  else()
    message(WARNING "Front-end package file missing: ${_from} (run scripts/install-deps)")
  endif()
endforeach()
