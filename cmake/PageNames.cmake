# The page's command and event names stand once, in apps/shell/web/src/ipc-names.json, which
# the front end imports. This writes the same names as C++ constants at configure time, for
# the shell's command table and for whatever sends the page an event:
#   qvn::page::command::state == "state", qvn::page::event::update_none == "update-none"
# (each key of the file is the identifier, its value the name on the wire), with
# qvn::page::all_commands and all_events listing them in the file's order.
set(_page_names_json ${CMAKE_SOURCE_DIR}/apps/shell/web/src/ipc-names.json)
set(_page_names_dir ${CMAKE_BINARY_DIR}/generated/page_names)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_page_names_json})
file(READ ${_page_names_json} _page_names)

function(_qvn_page_group group out)
  set(constants "")
  set(all "")
  string(JSON count LENGTH "${_page_names}" ${group})
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON key MEMBER "${_page_names}" ${group} ${i})
    string(JSON value GET "${_page_names}" ${group} ${key})
    if(NOT key MATCHES "^[a-z][a-z0-9_]*$" OR NOT value MATCHES "^[a-z][a-z0-9_-]*$")
      message(FATAL_ERROR "${_page_names_json}: ${group}: \"${key}\": \"${value}\" is no plain name")
    endif()
    string(APPEND constants "inline constexpr char ${key}[] = \"${value}\";\n")
    string(APPEND all "    ${group}::${key},\n")
  endforeach()
  set(${out}_constants "${constants}" PARENT_SCOPE)
  set(${out}_all "${all}" PARENT_SCOPE)
  set(${out}_count ${count} PARENT_SCOPE)
endfunction()

_qvn_page_group(commands commands)
_qvn_page_group(events events)
string(CONCAT _page_names_header
  "// Written by cmake/PageNames.cmake from apps/shell/web/src/ipc-names.json: edit that file.\n"
  "#pragma once\n\n#include <array>\n#include <string_view>\n\nnamespace qvn::page {\n\n"
  "namespace command {\n${commands_constants}}  // namespace command\n\n"
  "namespace event {\n${events_constants}}  // namespace event\n\n"
  "inline constexpr std::array<std::string_view, ${commands_count}> all_commands{\n"
  "${commands_all}};\n"
  "inline constexpr std::array<std::string_view, ${events_count}> all_events{\n"
  "${events_all}};\n\n"
  "}  // namespace qvn::page\n")
string(REPLACE "    commands::" "    command::" _page_names_header "${_page_names_header}")
string(REPLACE "    events::" "    event::" _page_names_header "${_page_names_header}")
# Rewritten only when it changes, so a configure run rebuilds nothing for it.
file(CONFIGURE OUTPUT ${_page_names_dir}/qvnimbrel/page_names.hpp CONTENT "${_page_names_header}"
     @ONLY)

add_library(qvn_page_names INTERFACE)
add_library(qvn::page_names ALIAS qvn_page_names)
target_include_directories(qvn_page_names INTERFACE ${_page_names_dir})
