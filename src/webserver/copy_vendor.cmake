# Copies the browser files of the npm packages into static/vendor (a package's own folder where
# its files refer to each other by relative addresses: the icon font, the API viewer).
cmake_policy(SET CMP0007 NEW)
set(_files
  "htmx.org/dist/htmx.min.js|"
  "micromodal/dist/micromodal.min.js|"
  "chart.js/dist/chart.umd.js|"
  "@tabler/core/dist/css/tabler.min.css|tabler"
  "@tabler/core/dist/js/tabler.min.js|tabler"
  "bootstrap-icons/font/bootstrap-icons.min.css|bootstrap-icons"
  "bootstrap-icons/font/fonts/bootstrap-icons.woff|bootstrap-icons/fonts"
  "bootstrap-icons/font/fonts/bootstrap-icons.woff2|bootstrap-icons/fonts"
  "swagger-ui-dist/swagger-ui.css|swagger-ui"
  "swagger-ui-dist/swagger-ui-bundle.js|swagger-ui")
foreach(_entry IN LISTS _files)
  string(REPLACE "|" ";" _parts "${_entry}")
  list(GET _parts 0 _f)
  list(LENGTH _parts _n)
  set(_dir "")
  if(_n GREATER 1)
    list(GET _parts 1 _dir)
  endif()
  set(_to_dir ${SRC}/static/vendor/${_dir})
  file(MAKE_DIRECTORY ${_to_dir})
  set(_from ${SRC}/node_modules/${_f})
  if(EXISTS ${_from})
    get_filename_component(_name ${_f} NAME)
    file(COPY_FILE ${_from} ${_to_dir}/${_name} ONLY_IF_DIFFERENT)
  else()
    message(WARNING "Front-end package file missing: ${_from} (run scripts/install-deps)")
  endif()
endforeach()
