# Turns the page's files into a C++ source that holds them as byte arrays, so the server needs no
# files beside its binary. Each "@SRI:name@" in an HTML file becomes the Subresource Integrity
# value (sha384, base64) of the asset of that name, so a changed script never runs unnoticed.
#
# cmake -DOUTPUT=web_assets.cpp -DASSETS="a.js;b.css" -DPAGES="index.html" -P EmbedWeb.cmake

function(hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" length)
  set(text "")
  set(at 0)
  while(at LESS length)
    string(SUBSTRING "${hex}" ${at} 6 group)
    string(LENGTH "${group}" groupLength)
    set(padding 0)
    while(groupLength LESS 6)
      string(APPEND group "00")
      math(EXPR groupLength "${groupLength} + 2")
      math(EXPR padding "${padding} + 1")
    endwhile()
    math(EXPR value "0x${group}")
    foreach(shift 18 12 6 0)
      math(EXPR index "(${value} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${index} 1 letter)
      string(APPEND text "${letter}")
    endforeach()
    if(padding GREATER 0)
      string(LENGTH "${text}" textLength)
      math(EXPR keep "${textLength} - ${padding}")
      string(SUBSTRING "${text}" 0 ${keep} text)
      foreach(i RANGE 1 ${padding})
        string(APPEND text "=")
      endforeach()
    endif()
    math(EXPR at "${at} + 6")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(content_type name out)
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  else()
    message(FATAL_ERROR "no content type for ${name}")
  endif()
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

set(arrays "")
set(table "")
set(number 0)
function(embed name contents)
  string(HEX "${contents}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  content_type("${name}" type)
  set(arrays "${arrays}const unsigned char kFile${number}[] = {${bytes}0};\n" PARENT_SCOPE)
  set(table "${table}    {\"${name}\", \"${type}\", {reinterpret_cast<const char*>(kFile${number}), ${size}}},\n"
      PARENT_SCOPE)
  math(EXPR next "${number} + 1")
  set(number ${next} PARENT_SCOPE)
endfunction()

foreach(path IN LISTS ASSETS)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" contents)
  file(SHA384 "${path}" digest)
  hex_to_base64("${digest}" integrity)
  set(sri_${name} "sha384-${integrity}")
  embed("assets/${name}" "${contents}")
endforeach()
foreach(path IN LISTS PAGES)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" contents)
  string(REGEX MATCHALL "@SRI:[^@]+@" wanted "${contents}")
  foreach(placeholder IN LISTS wanted)
    string(REGEX REPLACE "@SRI:([^@]+)@" "\\1" asset "${placeholder}")
    if(NOT DEFINED sri_${asset})
      message(FATAL_ERROR "${name} wants ${asset}, which is not embedded")
    endif()
    string(REPLACE "${placeholder}" "${sri_${asset}}" contents "${contents}")
  endforeach()
  embed("${name}" "${contents}")
endforeach()

file(WRITE "${OUTPUT}.new" "// Generated from server/drop/web by cmake/EmbedWeb.cmake; do not edit.
#include \"server/drop/web_assets.hpp\"

namespace korvel::server {
namespace {

${arrays}
const WebAsset kAssets[] = {
${table}};

}  // namespace

std::span<const WebAsset> WebAssets() { return kAssets; }

}  // namespace korvel::server
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
